#include "ValidationFixture.h"

using namespace ombrix::validation;
using ombrix::test::latencyAt44100;
using ombrix::test::loadPlugin;

namespace
{

Channels concatenated(const Channels& first, const Channels& second)
{
    Channels out = first;
    for (std::size_t ch = 0; ch < out.size(); ++ch)
        out[ch].insert(out[ch].end(), second[ch].begin(), second[ch].end());
    return out;
}

// Unclipped noise, then a clipped chord that leaves repair tasks in flight when processing stops. The
// noise must come back exactly (nothing left over from an earlier cycle); the chord only delayed or
// repaired beyond its ceiling.
template <typename Sample>
void processOneStretch(CountedProcessor& processor, std::size_t latency, std::uint32_t seed, const std::string& what)
{
    const auto noiseLength = latency + 3000;
    const auto input = concatenated(unclippedNoise(processor.channels(), 0.3, noiseLength, seed),
                                    clippedChord(processor.channels(), latency + 11025));
    const auto output = processor.play<Sample>(input, 512, [] { return 512; });
    const auto expected = delayed<Sample>(input, latency);
    expectIdentical(ombrix::test::slice(output, 0, noiseLength), ombrix::test::slice(expected, 0, noiseLength), what);
    EXPECT_GT(expectDelayedOrRepairedBeyond(output, expected, what), 0u) << what << ": nothing was repaired";
}

} // namespace

// Setup, activate, process, deactivate, four times on one instance. Every cycle must start afresh:
// silent for the latency, then the input exactly, with one repair thread while active and none after.
TEST(ValidationStateTransitions, FourCyclesOfSetupActivateProcessDeactivate)
{
    struct Case
    {
        const char* name;
        bool doublePrecision[4];
    };
    const Case cases[] = {
        {"float", {false, false, false, false}},
        {"double", {true, true, true, true}},
        {"float and double in turn", {false, true, false, true}},
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        auto plugin = loadPlugin();
        ASSERT_NE(plugin, nullptr);
        for (int cycle = 0; cycle < 4; ++cycle)
        {
            const auto what = std::string(row.name) + ", cycle " + std::to_string(cycle + 1);
            const bool doublePrecision = row.doublePrecision[cycle];
            plugin->prepare(44100, 512, doublePrecision);
            ASSERT_TRUE(waitForRepairThreads(1)) << what << ": " << repairThreadCount() << " repair threads";
            ASSERT_EQ(plugin->moduleLatencySamples(), latencyAt44100) << what;

            CountedProcessor processor(*plugin, 2);
            const auto seed = static_cast<std::uint32_t>(100 + cycle);
            if (doublePrecision)
                processOneStretch<double>(processor, latencyAt44100, seed, what);
            else
                processOneStretch<float>(processor, latencyAt44100, seed, what);
            processor.expectCleanCalls();

            plugin->release();
            ASSERT_TRUE(waitForRepairThreads(0)) << what << ": " << repairThreadCount() << " repair threads";
        }
    }
}

// A host that changes the rate prepares again. Through JUCE's hosting the component is deactivated in
// between; a host that skips that makes the plug-in prepare while its repair thread runs.
TEST(ValidationStateTransitions, PreparesAtEveryRateInTurnWithoutRelease)
{
    struct Rate
    {
        double rate;
        std::size_t latency;
    };
    const Rate rates[] = {
        {8000, 796},   {22050, 2193}, {44100, 4385},   {48000, 4776},
        {88200, 8777}, {96000, 9552}, {192000, 19104}, {384000, 38208},
    };
    struct Case
    {
        const char* name;
        bool deactivatesInBetween;
        bool doublePrecision;
    };
    const Case cases[] = {
        {"JUCE's hosting, float", true, false},
        {"activated again without deactivating, float", false, false},
        {"activated again without deactivating, double", false, true},
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        auto plugin = loadPlugin();
        ASSERT_NE(plugin, nullptr);
        plugin->prepare(44100, 512, row.doublePrecision);
        for (const auto& rate : rates)
        {
            const auto what = std::string(row.name) + ", " + std::to_string(static_cast<int>(rate.rate)) + " Hz";
            if (row.deactivatesInBetween)
                plugin->instance().prepareToPlay(rate.rate, 512);
            else
                ASSERT_TRUE(plugin->activateWithoutDeactivating(rate.rate, 512, row.doublePrecision)) << what;
            ASSERT_EQ(plugin->moduleLatencySamples(), static_cast<int>(rate.latency)) << what;
            ASSERT_TRUE(waitForRepairThreads(1)) << what << ": " << repairThreadCount() << " repair threads";

            CountedProcessor processor(*plugin, 2);
            const auto seed = static_cast<std::uint32_t>(rate.rate);
            if (row.doublePrecision)
                processOneStretch<double>(processor, rate.latency, seed, what);
            else
                processOneStretch<float>(processor, rate.latency, seed, what);
            processor.expectCleanCalls();
        }
        plugin.reset();
        EXPECT_TRUE(waitForRepairThreads(0)) << repairThreadCount() << " repair threads";
    }
}

// The instance goes with its repair thread busy on clipped audio; the thread must end before the
// engines it works on are destroyed.
TEST(ValidationStateTransitions, DestroyedWhileProcessingWasActive)
{
    struct Case
    {
        const char* name;
        bool prepare;
        bool deactivatedByTheHost;
        std::size_t seconds;
    };
    const Case cases[] = {
        {"never prepared", false, true, 0},
        {"prepared, never processed, not deactivated", true, false, 0},
        {"processing, deactivated by the host first", true, true, 2},
        {"processing, never deactivated", true, false, 2},
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        auto plugin = loadPlugin();
        ASSERT_NE(plugin, nullptr);
        if (row.prepare)
        {
            if (row.deactivatedByTheHost)
                plugin->prepare(44100, 512);
            else
                ASSERT_TRUE(plugin->activateWithoutDeactivating(44100, 512));
            ASSERT_TRUE(waitForRepairThreads(1)) << repairThreadCount() << " repair threads";
        }
        if (row.seconds > 0)
        {
            CountedProcessor processor(*plugin, 2);
            processor.play<float>(clippedChord(2, row.seconds * 44100), 512, [] { return 512; });
            processor.expectCleanCalls();
        }
        plugin.reset();
        EXPECT_TRUE(waitForRepairThreads(0)) << repairThreadCount() << " repair threads";
    }
}
