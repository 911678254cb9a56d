/*
 * Tests the repair side of the plug-in: one engine's sweep, which advances ready tasks one
 * iteration at a time from a rotating cursor, and the processor's repair thread, which runs those
 * sweeps over both channel engines. ProcessorProbe reaches into the processor for its per-channel
 * engines and its worker. makeReady leaves a task in the state the audio thread would, and waitFor
 * polls against a deadline so that a stalled thread fails a check instead of hanging the run. The
 * worker tests rely on prepareToPlay starting the thread and on releaseResources stopping and
 * discarding it.
 */
#include "RepairWorker.h"
#include "VumoPluginAudioProcessor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using ombrix::ScheduledOmbrixEngine;
using TaskState = ScheduledOmbrixEngine::TaskState;

class ProcessorProbe
{
public:
    // Returns a reference into the processor, so it is valid only while that processor lives; the
    // tests use channel 0 as left and 1 as right.
    static ScheduledOmbrixEngine& engine(VumoPluginAudioProcessor& processor, std::size_t channel)
    {
        return processor.engines[channel];
    }
    // Non-owning pointer, which becomes null once releaseResources has discarded the worker.
    static VumoPluginAudioProcessor::RepairWorker* worker(VumoPluginAudioProcessor& processor)
    {
        return processor.repairWorker.get();
    }
};

namespace
{

// Loads a silent, unclipped frame into the task and makes it ready, as the audio thread would.
void makeReady(ScheduledOmbrixEngine& engine, std::size_t index)
{
    auto& task = *engine.tasks[index];
    const std::vector<double> frame(engine.frameLength, 0.0);
    const std::vector<std::int8_t> mask(engine.frameLength, 0);
    ombrix::SpadeReconstruction::startFrame(frame, mask, engine.config, task.workspace);
    task.state.store(TaskState::ready);
}

bool waitFor(const std::function<bool()>& condition)
{
    // The deadline bounds every wait; on timeout the caller's EXPECT_TRUE fails instead of the
    // test blocking forever.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        // A 1 ms sleep between checks keeps the poll from spinning against the repair thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

TEST(RepairSweep, ReadyTasksAreServedInTurnFromTheCursor)
{
    ScheduledOmbrixEngine engine;
    engine.prepare(44100.0, 0.06, 32, 0.0, 2);
    for (std::size_t index : {2u, 5u, 7u})
        makeReady(engine, index);

    // Each advance serves the first ready task at or after the cursor and leaves the cursor one
    // past it, wrapping at the end: after task 7 the search finds 2 again, so the cursor runs 3,
    // 6, 8, 3, 6, 8.
    const std::size_t expectedTask[] = {2, 5, 7, 2, 5, 7};
    const std::uint64_t expectedCursor[] = {3, 6, 8, 3, 6, 8};
    for (std::size_t sweep = 0; sweep < 6; ++sweep)
    {
        SCOPED_TRACE("sweep " + std::to_string(sweep));
        ASSERT_TRUE(engine.advanceNextReadyTask());
        EXPECT_EQ(engine.workerCursor, expectedCursor[sweep]);
        // sweep / 3 + 1: the first round of three gives each task its first iteration, and the
        // second round gives each its second.
        EXPECT_EQ(engine.tasks[expectedTask[sweep]]->workspace.iteration, sweep / 3 + 1);
        // After a single iteration the task goes back to ready, not to finished.
        EXPECT_EQ(engine.tasks[expectedTask[sweep]]->state.load(), TaskState::ready);
    }

    // Nothing ready: nothing changes, the cursor included.
    ScheduledOmbrixEngine idle;
    idle.prepare(44100.0, 0.06, 32, 0.0, 2);
    EXPECT_FALSE(idle.advanceNextReadyTask());
    EXPECT_EQ(idle.workerCursor, 0u);
    // An engine without tasks (a rate it only delays) is skipped.
    idle.prepare(7999.0, 0.06, 32, 0.0, 2);
    EXPECT_FALSE(idle.advanceNextReadyTask());
}

TEST(RepairWorker, ServesBothEnginesAndStopsWhenAskedEvenTwice)
{
    VumoPluginAudioProcessor processor;
    // Stereo at 44.1 kHz, so both engines probed below are prepared; the worker has to exist and
    // be running right after prepareToPlay.
    processor.setPlayConfigDetails(2, 2, 44100.0, 512);
    processor.prepareToPlay(44100.0, 512);
    ASSERT_NE(ProcessorProbe::worker(processor), nullptr);
    EXPECT_TRUE(ProcessorProbe::worker(processor)->isThreadRunning());

    auto& left = ProcessorProbe::engine(processor, 0);
    auto& right = ProcessorProbe::engine(processor, 1);
    // Different task indices in the two engines show that the worker sweeps both, not only the
    // first.
    makeReady(left, 4);
    makeReady(right, 9);
    // The repair thread alone finishes both frames: every claim is one iteration.
    EXPECT_TRUE(waitFor(
        [&] {
            return left.tasks[4]->state.load() == TaskState::finished &&
                   right.tasks[9]->state.load() == TaskState::finished;
        }));
    EXPECT_EQ(left.tasks[4]->workspace.iteration, 32u);
    EXPECT_EQ(right.tasks[9]->workspace.iteration, 32u);

    // Idle now, in its 1 ms wait: the stop ends it at once; a second stop finds nothing to do.
    const auto before = std::chrono::steady_clock::now();
    // The five-second bound catches a stop that waits out a long sleep or a stuck join instead of
    // waking the idle thread.
    processor.releaseResources();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(ProcessorProbe::worker(processor), nullptr);
    // Called with the worker already null; it must neither crash nor set repairFailed.
    processor.releaseResources();
    EXPECT_FALSE(processor.repairFailed.load());
}

TEST(RepairWorker, AReadyTaskThatWasNeverStartedEndsRepairAndStaysClaimed)
{
    VumoPluginAudioProcessor processor;
    processor.setPlayConfigDetails(2, 2, 44100.0, 512);
    processor.prepareToPlay(44100.0, 512);
    auto& engine = ProcessorProbe::engine(processor, 1);
    // Precondition: task 6 has no frame started, so marking it ready without startFrame hands the
    // worker a task it cannot advance.
    ASSERT_FALSE(engine.tasks[6]->workspace.started);
    engine.tasks[6]->state.store(TaskState::ready);

    // The worker reports the unstarted task through repairFailed and then leaves its loop instead
    // of skipping the task.
    EXPECT_TRUE(waitFor([&] { return processor.repairFailed.load(); }));
    EXPECT_TRUE(waitFor([&] { return !ProcessorProbe::worker(processor)->isThreadRunning(); }));
    EXPECT_EQ(engine.tasks[6]->state.load(), TaskState::claimed);

    // The next preparation starts over: fresh tasks, flag cleared, a new repair thread.
    processor.prepareToPlay(44100.0, 512);
    EXPECT_FALSE(processor.repairFailed.load());
    EXPECT_EQ(engine.tasks[6]->state.load(), TaskState::free);
    EXPECT_TRUE(ProcessorProbe::worker(processor)->isThreadRunning());
}
