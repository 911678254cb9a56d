#include "ScheduledOmbrixEngine.h"
#include "Signals.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

using ombrix::ScheduledOmbrixEngine;

namespace
{

constexpr double sampleRate = 44100.0;
constexpr std::size_t latencySamples = 4385;
// Clipped runs stay shorter than the detector's longest plateau (2 ms), so every hop is repairable.
constexpr double positiveCeilings[2] = {0.6, 0.65};
constexpr double negativeCeilings[2] = {0.6, 0.55};

std::array<std::vector<double>, 2> clippedStereo(double seconds)
{
    const auto length = static_cast<std::size_t>(sampleRate * seconds);
    const auto left = ombrix::test::chord(sampleRate, {220.0, 277.18, 329.63, 440.0}, 1.0, length);
    const auto right = ombrix::test::chord(sampleRate, {246.94, 311.13, 369.99, 493.88}, 1.0, length);
    return {ombrix::test::hardClip(left, positiveCeilings[0], negativeCeilings[0]),
            ombrix::test::hardClip(right, positiveCeilings[1], negativeCeilings[1])};
}

struct StereoRun
{
    std::array<std::vector<ScheduledOmbrixEngine::SampleResult>, 2> results;
};

enum class RepairThread
{
    none,
    // Sweeps both engines exactly as the plug-in's worker does.
    asThePluginHasIt,
    // Also stalls while it holds a task, now and then, as a thread that the machine preempts does.
    stalling
};

// A sweep of the plug-in's worker, with the stalling thread's pause between its claim and its step.
bool stallingSweep(std::array<ScheduledOmbrixEngine, 2>& engines, std::uint64_t& sweeps)
{
    bool claimedAny = false;
    for (auto& engine : engines)
    {
        for (auto& task : engine.tasks)
        {
            if (!ScheduledOmbrixEngine::tryClaim(*task))
                continue;
            if (++sweeps % 7 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200 + 100 * (sweeps % 5)));
            ScheduledOmbrixEngine::stepClaimedTask(*task);
            claimedAny = true;
            break;
        }
    }
    return claimedAny;
}

// The audio thread's side: one sample per call, channel 0 first, with or without a repair thread
// beside it, in real-time or offline mode.
StereoRun run(const std::array<std::vector<double>, 2>& input, RepairThread repairThreadKind, bool offline = false)
{
    std::array<ScheduledOmbrixEngine, 2> engines;
    engines[0].prepare(sampleRate, 0.06, 32, 0.0, 2);
    engines[1].prepare(sampleRate, 0.06, 32, 0.5, 2);
    std::atomic<bool> stop{false};
    for (auto& engine : engines)
        engine.setFinishTasksAtDeadline(offline, &stop);

    std::thread repairThread;
    if (repairThreadKind != RepairThread::none)
    {
        repairThread = std::thread(
            [&]
            {
                std::uint64_t sweeps = 0;
                while (!stop.load())
                {
                    bool claimedAny = false;
                    if (repairThreadKind == RepairThread::stalling)
                        claimedAny = stallingSweep(engines, sweeps);
                    else
                        for (auto& engine : engines)
                            claimedAny = engine.advanceNextReadyTask() || claimedAny;
                    if (!claimedAny)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
    }

    StereoRun out;
    for (std::size_t ch = 0; ch < 2; ++ch)
        out.results[ch].reserve(input[ch].size());
    for (std::size_t k = 0; k < input[0].size(); ++k)
        for (std::size_t ch = 0; ch < 2; ++ch)
            out.results[ch].push_back(engines[ch].processSample(input[ch][k]));

    stop.store(true);
    if (repairThread.joinable())
        repairThread.join();
    return out;
}

double secondsFromEnvironment(const char* name, double fallback)
{
    if (const char* value = std::getenv(name))
        return std::atof(value);
    return fallback;
}

} // namespace

// The task hand-over is the only state the two threads share. Whoever runs a frame's iterations, the
// arithmetic is the same, so every sample that is valid in both runs must be bit-identical.
TEST(ConcurrentRepair, RepairThreadHandOverGivesTheSameSamples)
{
    const auto input = clippedStereo(secondsFromEnvironment("OMBRIX_COMPARE_SECONDS", 10.0));
    const auto alone = run(input, RepairThread::none);
    const auto shared = run(input, RepairThread::asThePluginHasIt);

    std::size_t repaired = 0;
    std::size_t compared = 0;
    for (std::size_t ch = 0; ch < 2; ++ch)
    {
        for (std::size_t k = 0; k < input[ch].size(); ++k)
        {
            const auto& a = alone.results[ch][k];
            const auto& b = shared.results[ch][k];
            if (!a.valid || !b.valid)
                continue;
            ++compared;
            ASSERT_EQ(a.outputSample, b.outputSample) << "channel " << ch << " sample " << k;
            ASSERT_EQ(a.repaired, b.repaired) << "channel " << ch << " sample " << k;
            repaired += b.repaired ? 1 : 0;
        }
    }
    EXPECT_GT(compared, input[0].size());
    EXPECT_GT(repaired, input[0].size() / 20);
}

// A minute of heavily clipped stereo with the repair thread running: under ThreadSanitizer this is
// the hand-over soak. The audio thread runs much faster than real time here, and a repair thread that
// the machine preempts while it holds a task can make that task miss its deadline; such samples come
// back not valid and are left out. Of the clipped samples that came back valid, nearly all must be
// repaired.
TEST(ConcurrentRepair, AMinuteOfClippedStereoWithARepairThread)
{
    const auto input = clippedStereo(secondsFromEnvironment("OMBRIX_CONCURRENT_SECONDS", 60.0));
    const auto shared = run(input, RepairThread::asThePluginHasIt);
    for (std::size_t ch = 0; ch < 2; ++ch)
    {
        std::size_t clipped = 0;
        std::size_t validClipped = 0;
        std::size_t repaired = 0;
        // Past the first second, so that the detector has confirmed its ceilings. Result k carries
        // input sample k - latency.
        for (std::size_t k = static_cast<std::size_t>(sampleRate); k + latencySamples < input[ch].size(); ++k)
        {
            const double x = input[ch][k];
            if (x < positiveCeilings[ch] && x > -negativeCeilings[ch])
                continue;
            ++clipped;
            const auto& result = shared.results[ch][k + latencySamples];
            if (!result.valid)
                continue;
            ++validClipped;
            repaired += result.repaired ? 1 : 0;
        }
        EXPECT_GT(clipped, input[ch].size() / 50) << "channel " << ch;
        EXPECT_GT(validClipped, clipped / 2) << "channel " << ch;
        EXPECT_GT(static_cast<double>(repaired), 0.9 * static_cast<double>(validClipped)) << "channel " << ch;
    }
}

// Offline the audio thread runs far ahead of real time and the repair thread stalls while it holds
// tasks; every task must still be finished at its deadline. So every result after the first latency is
// valid, and the whole output is that of the engines alone, which give every task its iterations in
// time here.
TEST(ConcurrentRepair, OfflineEveryTaskIsFinishedAtItsDeadlineWhateverTheRepairThreadDoes)
{
    const auto input = clippedStereo(secondsFromEnvironment("OMBRIX_COMPARE_SECONDS", 10.0));
    const auto alone = run(input, RepairThread::none);
    for (const auto kind : {RepairThread::asThePluginHasIt, RepairThread::stalling})
    {
        SCOPED_TRACE(kind == RepairThread::stalling ? "stalling repair thread" : "repair thread");
        const auto offline = run(input, kind, true);
        std::size_t repaired = 0;
        for (std::size_t ch = 0; ch < 2; ++ch)
        {
            for (std::size_t k = latencySamples; k < input[ch].size(); ++k)
            {
                const auto& a = alone.results[ch][k];
                const auto& b = offline.results[ch][k];
                ASSERT_TRUE(a.valid) << "alone, channel " << ch << " sample " << k;
                ASSERT_TRUE(b.valid) << "channel " << ch << " sample " << k;
                ASSERT_EQ(a.outputSample, b.outputSample) << "channel " << ch << " sample " << k;
                ASSERT_EQ(a.repaired, b.repaired) << "channel " << ch << " sample " << k;
                repaired += b.repaired ? 1 : 0;
            }
        }
        EXPECT_GT(repaired, input[0].size() / 20);
    }
}
