#pragma once

#include "SpadeReconstruction.h"
#include "StreamingCeilingDetector.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace ombrix
{

// One channel's declipper: takes one sample per call and returns the sample that entered
// totalLatency calls earlier, with its clipped stretches rebuilt where the repair was in time.
class ScheduledOmbrixEngine
{
public:
    struct SampleResult
    {
        double outputSample = 0.0;
        bool repaired = false;
        bool valid = false;
    };

    enum class TaskState : std::uint8_t
    {
        free = 0,
        ready = 1,
        claimed = 2,
        finished = 3
    };

    // One frame under repair. The state byte hands the workspace between the audio thread and the
    // repair thread: the audio thread loads a free task and commits a finished one; whoever wins the
    // claim of a ready task steps it and releases it with a release store.
    struct Task
    {
        explicit Task(const SpadeReconstruction::Config& frameConfig);

        SpadeReconstruction::FrameWorkspace workspace;
        std::uint64_t frameStart = 0; // first sample of the frame's centre hop; audio thread only
        std::uint64_t deadline = 0;   // audio thread only
        std::atomic<TaskState> state{TaskState::free};
    };

    ScheduledOmbrixEngine();
    ~ScheduledOmbrixEngine();
    ScheduledOmbrixEngine(ScheduledOmbrixEngine&&) noexcept;
    ScheduledOmbrixEngine& operator=(ScheduledOmbrixEngine&&) noexcept;
    ScheduledOmbrixEngine(const ScheduledOmbrixEngine&) = delete;
    ScheduledOmbrixEngine& operator=(const ScheduledOmbrixEngine&) = delete;

    // Message thread, while no repair thread uses the engine.
    void prepare(double sampleRate, double repairSeconds, std::uint64_t iterationsPerFrame, double phase,
                 std::uint64_t fftOversampling);

    // Audio thread; allocates nothing.
    SampleResult processSample(double input);

    // Offline (non-realtime) processing, where waiting is allowed and the output must not depend on
    // timing: a task that reaches its deadline unfinished is finished by the audio thread itself,
    // which waits while the repair thread holds it. `workerStopped`, once true, means the repair
    // thread releases nothing more: the wait ends and the task is left as it is. Audio thread,
    // between two processSample calls; prepare keeps the setting.
    void setFinishTasksAtDeadline(bool enabled, const std::atomic<bool>* workerStopped = nullptr) noexcept;

    // Bins that each step of the reconstruction's keep count adds: max(1, ceil(bins x 60 x
    // min(frameLength, 960) / (1025 x frameLength))), exact for any 64-bit arguments.
    static std::uint64_t sparsityStepFor(std::uint64_t bins, std::uint64_t frameLength);

    void allocateBuffers();
    void reset();
    double sourceAt(std::uint64_t index) const;
    void passThroughHop(std::uint64_t frameStart);
    void scheduleReadyFrames();
    void runAudioThreadIterations();
    void collectCompletedTasks();

    // Repair thread: claims the next ready task from workerCursor on, gives it one SPADE iteration
    // and releases it. Returns whether a task was claimed.
    bool advanceNextReadyTask();

    // Either thread: ready -> claimed by compare-and-swap; only the winner may touch the workspace.
    static bool tryClaim(Task& task) noexcept;
    // The holder's step: up to `iterations` iterations unless already finished, then the release
    // store. Returns whether the task was released as finished.
    static bool stepClaimedTask(Task& task, std::uint64_t iterations = 1);

    double sampleRate = 44100.0;
    bool detectionEnabled = true;
    SpadeReconstruction::Config config;
    StreamingCeilingDetector detector;
    std::uint64_t frameLength = 880;
    std::uint64_t hopSize = 220;
    std::uint64_t centreOffset = 330;
    std::uint64_t analysisLatency = 1739;
    std::uint64_t repairBudget = 2646;
    std::uint64_t totalLatency = 4385;
    std::uint64_t urgencyWindow = 882;
    std::uint64_t creditPerSample = 32;
    std::uint64_t staggerDelay = 0;
    std::uint64_t staggerCountdown = 0;
    std::uint64_t ringCapacity = 0;
    std::uint64_t ringMask = 0;
    std::uint64_t written = 0;
    std::uint64_t nextFrameStart = 0;
    std::vector<double> sourceRing;
    std::vector<double> outputRing;
    std::vector<double> window;
    std::vector<double> frameBuffer;    // audio thread scratch
    std::vector<std::int8_t> frameMask; // audio thread scratch
    std::vector<std::uint8_t> repairedFlags;
    std::vector<std::uint64_t> readyRing; // i + 1 once slot holds the final output of index i
    // Fixed between two prepare calls, so the repair thread reads it without a lock.
    std::vector<std::unique_ptr<Task>> tasks;
    std::uint64_t activeTasks = 0;      // tasks not free; audio thread only
    std::uint64_t iterationCredits = 0; // audio thread only
    std::uint64_t workerCursor = 0;     // repair thread only (reset by prepare while none runs)
    bool finishTasksAtDeadline = false; // audio thread only
    const std::atomic<bool>* workerStopped = nullptr;

private:
    bool isSourceHeld(std::uint64_t index) const noexcept
    {
        return index < written && written - index <= ringCapacity;
    }
    void checkSource(std::uint64_t index) const;
    bool assembleFrame(std::uint64_t hopStart);
    Task* firstFreeTask() noexcept;
    void startTask(Task& task, std::uint64_t hopStart);
    void finishDueTasks();
    void commitTask(Task& task);
};

} // namespace ombrix
