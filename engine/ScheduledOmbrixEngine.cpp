#include "ScheduledOmbrixEngine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>

namespace ombrix
{

namespace
{
constexpr std::uint64_t highestPowerOfTwo = std::uint64_t{1} << 63;
constexpr std::uint64_t largestCount = std::numeric_limits<std::uint64_t>::max();
constexpr double pi = 3.14159265358979323846;

// Counts too large for 64 bits are held at the largest count rather than wrapped or cut short: each
// of them feeds the ring target, whose capacity test then refuses it, so no prepare succeeds with one.
std::uint64_t countFrom(double wholeSamples)
{
    // 2^64, exactly; every smaller non-negative double converts without overflow.
    constexpr double beyondLargestCount = 18446744073709551616.0;
    return wholeSamples < beyondLargestCount ? static_cast<std::uint64_t>(wholeSamples) : largestCount;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b)
{
    return a > largestCount - b ? largestCount : a + b;
}

std::uint64_t saturatingMultiply(std::uint64_t a, std::uint64_t b)
{
    return b != 0 && a > largestCount / b ? largestCount : a * b;
}

// More entries than a vector can hold is an allocation that cannot succeed: std::bad_alloc, before
// anything is allocated, rather than the vector's length error.
template <typename T>
void requireRoom(const std::vector<T>& v, std::uint64_t count)
{
    if (count > v.max_size())
        throw std::bad_alloc();
}

std::uint64_t powerOfTwoAtLeast(std::uint64_t target)
{
    std::uint64_t n = 1;
    while (n < target)
    {
        if (n == highestPowerOfTwo)
            throw std::overflow_error("Scheduled engine capacity overflow");
        n *= 2;
    }
    return n;
}
} // namespace

ScheduledOmbrixEngine::Task::Task(const SpadeReconstruction::Config& frameConfig)
    : workspace(frameConfig)
{
}

ScheduledOmbrixEngine::ScheduledOmbrixEngine() = default;
ScheduledOmbrixEngine::~ScheduledOmbrixEngine() = default;
ScheduledOmbrixEngine::ScheduledOmbrixEngine(ScheduledOmbrixEngine&&) noexcept = default;
ScheduledOmbrixEngine& ScheduledOmbrixEngine::operator=(ScheduledOmbrixEngine&&) noexcept = default;

void ScheduledOmbrixEngine::prepare(double newSampleRate, double repairSeconds, std::uint64_t iterationsPerFrame,
                                    double phase, std::uint64_t fftOversampling)
{
    if (!std::isfinite(repairSeconds) || repairSeconds <= 0.0 || !std::isfinite(phase) || phase < 0.0 || phase >= 1.0)
        throw std::invalid_argument("Invalid scheduled Ombrix settings");

    sampleRate = (std::isfinite(newSampleRate) && newSampleRate > 0.0) ? newSampleRate : 44100.0;
    detectionEnabled = sampleRate >= 8000.0 && sampleRate <= 384000.0;
    repairBudget = std::max<std::uint64_t>(1, countFrom(std::ceil(std::min(sampleRate, 384000.0) * repairSeconds)));

    if (!detectionEnabled)
    {
        frameLength = 32;
        hopSize = 8;
        centreOffset = 12;
        analysisLatency = std::max<std::uint64_t>(1, countFrom(std::ceil(std::min(sampleRate, 2000000.0) * 0.0395)));
        totalLatency = saturatingAdd(analysisLatency, repairBudget);
        allocateBuffers();
        tasks.clear();
        window.assign(frameLength, 1.0);
        frameBuffer.assign(frameLength, 0.0);
        frameMask.assign(frameLength, 0);
        reset();
        return;
    }

    const auto quarter = countFrom(std::floor(sampleRate * 0.02 * 0.25));
    if (4 * quarter < 32)
    {
        frameLength = 32;
        hopSize = 8;
    }
    else
    {
        frameLength = 4 * quarter;
        hopSize = quarter;
    }
    centreOffset = (frameLength - hopSize) / 2;

    if (fftOversampling == 0 || frameLength > std::numeric_limits<std::uint64_t>::max() / fftOversampling)
        throw std::invalid_argument("Invalid scheduled FFT oversampling");
    const std::uint64_t fftSize = powerOfTwoAtLeast(frameLength * fftOversampling);

    config = SpadeReconstruction::Config{};
    config.frameLength = frameLength;
    config.hopSize = hopSize;
    config.fftSize = fftSize;
    config.sparsityStep = sparsityStepFor(fftSize / 2 + 1, frameLength);
    config.maxIterations = iterationsPerFrame;
    config.useTolerance = false;

    detector.prepare(sampleRate, hopSize);

    analysisLatency = hopSize + frameLength + detector.maxPlateauLength + detector.contextRadius - centreOffset;
    totalLatency = saturatingAdd(analysisLatency, repairBudget);
    urgencyWindow = std::min(countFrom(std::ceil(sampleRate * 0.02)), repairBudget);
    creditPerSample = config.maxIterations;
    staggerDelay = countFrom(std::floor(static_cast<double>(hopSize) * phase));

    allocateBuffers();

    tasks.clear();
    const std::uint64_t taskCount = std::max<std::uint64_t>(4, saturatingAdd(repairBudget / hopSize, 8));
    requireRoom(tasks, taskCount);
    tasks.reserve(taskCount);
    for (std::uint64_t t = 0; t < taskCount; ++t)
        tasks.push_back(std::make_unique<Task>(config));

    window.assign(frameLength, 0.0);
    frameBuffer.assign(frameLength, 0.0);
    frameMask.assign(frameLength, 0);
    for (std::uint64_t i = 0; i < frameLength; ++i)
        window[i] = std::sin(((static_cast<double>(i) + 0.5) * pi) / static_cast<double>(frameLength));

    reset();
}

std::uint64_t ScheduledOmbrixEngine::sparsityStepFor(std::uint64_t bins, std::uint64_t frameLength)
{
    // A frame longer than 960 samples (20 ms at 48 kHz) has narrower bins: the first keep sets
    // would then already describe the clipped frame itself, and the reconstruction settles at the
    // clipped level. Its step keeps the width in hertz that it has at 48 kHz.
    using Wide = unsigned __int128; // bins x 60 x 960 and 1025 x frameLength fit, whatever they are
    constexpr std::uint64_t longestFrame = 960;
    Wide numerator = Wide{bins} * 60;
    Wide denominator = 1025;
    if (frameLength > longestFrame)
    {
        numerator *= longestFrame;
        denominator *= frameLength;
    }
    // At most bins x 60 / 1025, so it fits.
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>((numerator + denominator - 1) / denominator));
}

void ScheduledOmbrixEngine::allocateBuffers()
{
    const std::uint64_t target = std::max<std::uint64_t>(
        8192, saturatingMultiply(4, saturatingAdd(frameLength, saturatingMultiply(2, totalLatency))));
    const std::uint64_t capacity = powerOfTwoAtLeast(target);
    // Refused before the mask changes: no mask may reach beyond rings that keep their old length.
    requireRoom(sourceRing, capacity);
    requireRoom(outputRing, capacity);
    requireRoom(readyRing, capacity);
    requireRoom(repairedFlags, capacity);
    ringCapacity = capacity;
    ringMask = ringCapacity - 1;
    sourceRing.assign(ringCapacity, 0.0);
    outputRing.assign(ringCapacity, 0.0);
    readyRing.assign(ringCapacity, 0);
    repairedFlags.assign(ringCapacity, 0);
}

void ScheduledOmbrixEngine::reset()
{
    if (detectionEnabled)
        detector.reset();
    std::fill(sourceRing.begin(), sourceRing.end(), 0.0);
    std::fill(outputRing.begin(), outputRing.end(), 0.0);
    std::fill(readyRing.begin(), readyRing.end(), std::uint64_t{0});
    std::fill(repairedFlags.begin(), repairedFlags.end(), std::uint8_t{0});
    written = 0;
    nextFrameStart = 0;
    activeTasks = 0;
    iterationCredits = 0;
    staggerCountdown = 0;
    workerCursor = 0;
    for (auto& task : tasks)
        task->state.store(TaskState::free, std::memory_order_release);
}

void ScheduledOmbrixEngine::checkSource(std::uint64_t index) const
{
    if (!isSourceHeld(index))
        throw std::out_of_range("Scheduled engine source is no longer available");
}

double ScheduledOmbrixEngine::sourceAt(std::uint64_t index) const
{
    checkSource(index);
    return sourceRing[index & ringMask];
}

void ScheduledOmbrixEngine::passThroughHop(std::uint64_t frameStart)
{
    const std::uint64_t count = std::min(hopSize, written - frameStart);
    for (std::uint64_t s = frameStart; s < frameStart + count; ++s)
    {
        checkSource(s);
        const std::uint64_t slot = s & ringMask;
        outputRing[slot] = sourceRing[slot];
        repairedFlags[slot] = 0;
        readyRing[slot] = s + 1;
    }
}

// Fills frameBuffer and frameMask for the frame whose centre hop starts at hopStart; returns
// whether the centre hop holds a clipped sample.
bool ScheduledOmbrixEngine::assembleFrame(std::uint64_t hopStart)
{
    bool centreClipped = false;
    for (std::uint64_t i = 0; i < frameLength; ++i)
    {
        // The first frames reach before index 0: hopStart + i < centreOffset.
        if (hopStart + i < centreOffset)
        {
            frameBuffer[i] = 0.0;
            frameMask[i] = 0;
            continue;
        }
        const std::uint64_t s = hopStart + i - centreOffset;
        frameBuffer[i] = sourceAt(s) * window[i];
        frameMask[i] = detector.maskAt(s);
        if (frameMask[i] != 0 && i >= centreOffset && i < centreOffset + hopSize)
            centreClipped = true;
    }
    return centreClipped;
}

void ScheduledOmbrixEngine::scheduleReadyFrames()
{
    while (nextFrameStart < written)
    {
        const std::uint64_t hopStart = nextFrameStart;
        // finalizedUntil >= base + frameLength, with base = hopStart - centreOffset possibly negative.
        if (detector.finalizedUntil + centreOffset < hopStart + frameLength)
            return;

        Task* task = assembleFrame(hopStart) ? firstFreeTask() : nullptr;
        if (task != nullptr)
            startTask(*task, hopStart);
        else
            passThroughHop(hopStart); // clean hop, or no task free: the hop leaves unrepaired
        nextFrameStart += hopSize;
    }
}

ScheduledOmbrixEngine::Task* ScheduledOmbrixEngine::firstFreeTask() noexcept
{
    if (activeTasks == tasks.size())
        return nullptr;
    for (auto& task : tasks)
        if (task->state.load(std::memory_order_acquire) == TaskState::free)
            return task.get();
    return nullptr;
}

void ScheduledOmbrixEngine::startTask(Task& task, std::uint64_t hopStart)
{
    task.frameStart = hopStart;
    task.deadline = hopStart + totalLatency;
    SpadeReconstruction::validateFrame(frameBuffer, frameMask, config, task.workspace);
    SpadeReconstruction::startFrame(frameBuffer, frameMask, config, task.workspace);
    if (activeTasks == 0)
        staggerCountdown = staggerDelay;
    ++activeTasks;
    // Publishes the loaded workspace: from here on the repair thread may claim the task.
    task.state.store(TaskState::ready, std::memory_order_release);
}

bool ScheduledOmbrixEngine::tryClaim(Task& task) noexcept
{
    auto expected = TaskState::ready;
    return task.state.compare_exchange_strong(expected, TaskState::claimed, std::memory_order_acquire,
                                              std::memory_order_relaxed);
}

bool ScheduledOmbrixEngine::stepClaimedTask(Task& task, std::uint64_t iterations)
{
    auto& workspace = task.workspace;
    if (!workspace.started)
        throw std::logic_error("SPADE frame has not been started");
    if (!workspace.finished)
        SpadeReconstruction::advanceFrameInPlace(workspace, iterations);
    // Read before the release: afterwards another thread may own the workspace.
    const bool finished = workspace.finished;
    // Publishes the stepped workspace to its next holder or to the commit.
    task.state.store(finished ? TaskState::finished : TaskState::ready, std::memory_order_release);
    return finished;
}

bool ScheduledOmbrixEngine::advanceNextReadyTask()
{
    const std::uint64_t count = tasks.size();
    for (std::uint64_t k = 0; k < count; ++k)
    {
        const std::uint64_t index = (workerCursor + k) % count;
        Task& task = *tasks[index];
        if (!tryClaim(task))
            continue;
        stepClaimedTask(task);
        workerCursor = (index + 1) % tasks.size();
        return true;
    }
    return false;
}

void ScheduledOmbrixEngine::runAudioThreadIterations()
{
    if (activeTasks == 0)
    {
        iterationCredits = 0;
        staggerCountdown = 0;
        return;
    }
    if (staggerCountdown > 0)
    {
        --staggerCountdown;
        return;
    }

    // Earliest deadline among the urgent ready tasks; ties go to the lower index.
    Task* candidate = nullptr;
    for (auto& task : tasks)
    {
        if (task->state.load(std::memory_order_acquire) != TaskState::ready)
            continue;
        if (task->deadline > written + urgencyWindow)
            continue;
        if (candidate == nullptr || task->deadline < candidate->deadline)
            candidate = task.get();
    }
    if (candidate == nullptr)
    {
        iterationCredits = 0;
        return;
    }

    iterationCredits += creditPerSample;
    while (iterationCredits >= hopSize)
    {
        const bool claimed = tryClaim(*candidate);
        iterationCredits -= hopSize;
        if (!claimed)
            break; // the repair thread holds it: never wait for it
        if (stepClaimedTask(*candidate))
        {
            collectCompletedTasks();
            break;
        }
    }

    if (activeTasks == 0)
    {
        iterationCredits = 0;
        staggerCountdown = 0;
    }
}

void ScheduledOmbrixEngine::setFinishTasksAtDeadline(bool enabled, const std::atomic<bool>* stopped) noexcept
{
    finishTasksAtDeadline = enabled;
    workerStopped = stopped;
}

// A task whose deadline is this call is committed now, so that its whole hop is read repaired: the
// call in which written passes the deadline already reads the hop's first sample.
void ScheduledOmbrixEngine::finishDueTasks()
{
    if (activeTasks == 0)
        return;
    for (auto& task : tasks)
    {
        auto state = task->state.load(std::memory_order_acquire);
        if (state == TaskState::free || task->deadline > written)
            continue;
        while (state != TaskState::finished)
        {
            if (tryClaim(*task))
            {
                // As many iterations as it takes: released as finished.
                stepClaimedTask(*task, std::numeric_limits<std::uint64_t>::max());
                break;
            }
            // The repair thread holds the task for one iteration at most, unless it has stopped.
            if (workerStopped != nullptr && workerStopped->load())
                return;
            std::this_thread::yield();
            state = task->state.load(std::memory_order_acquire);
        }
    }
    collectCompletedTasks();
}

void ScheduledOmbrixEngine::collectCompletedTasks()
{
    for (auto& task : tasks)
        if (task->state.load(std::memory_order_acquire) == TaskState::finished)
            commitTask(*task);
}

void ScheduledOmbrixEngine::commitTask(Task& task)
{
    const auto& workspace = task.workspace;
    if (!workspace.started || !workspace.finished)
        throw std::logic_error("SPADE frame is not complete");

    const std::uint64_t count = std::min(hopSize, written - task.frameStart);
    for (std::uint64_t i = 0; i < count; ++i)
    {
        const std::uint64_t s = task.frameStart + i;
        // Already read (or being read in this call) as not valid: leave its slot alone.
        if (written > totalLatency && s < written - totalLatency)
            continue;
        const double source = sourceAt(s);
        double value = source;
        const std::int8_t sign = workspace.mask[centreOffset + i];
        if (sign != 0)
        {
            const double rebuilt = workspace.estimate[centreOffset + i] / window[centreOffset + i];
            // Only a reconstruction beyond the clipped value replaces it.
            if (sign > 0)
                value = source > rebuilt ? source : rebuilt;
            else
                value = source < rebuilt ? source : rebuilt;
        }
        if (!std::isfinite(value))
            value = source;
        const std::uint64_t slot = s & ringMask;
        outputRing[slot] = value;
        repairedFlags[slot] = sign != 0 ? 1 : 0;
        readyRing[slot] = s + 1;
    }
    task.state.store(TaskState::free, std::memory_order_release);
    --activeTasks;
}

ScheduledOmbrixEngine::SampleResult ScheduledOmbrixEngine::processSample(double input)
{
    if (!std::isfinite(input))
        input = 0.0;
    sourceRing[written & ringMask] = input;
    ++written;

    if (detectionEnabled)
    {
        detector.pushSample(input);
        collectCompletedTasks();
        scheduleReadyFrames();
        collectCompletedTasks();
        runAudioThreadIterations();
        collectCompletedTasks();
        if (finishTasksAtDeadline)
            finishDueTasks();
    }

    if (written <= totalLatency)
        return {};

    const std::uint64_t i = written - totalLatency - 1;
    const double delayed = sourceAt(i);
    if (!detectionEnabled)
        return {delayed, false, true};

    const std::uint64_t slot = i & ringMask;
    SampleResult result{delayed, false, false};
    if (readyRing[slot] == i + 1)
        result = {outputRing[slot], repairedFlags[slot] != 0, true};
    readyRing[slot] = 0;
    repairedFlags[slot] = 0;
    return result;
}

} // namespace ombrix
