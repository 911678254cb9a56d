/*
 * Runs eight hosted instances at once and checks that none disturbs another. Each instance is
 * loaded, given its layout and prepared, and gets its input and a CountedProcessor before any
 * thread starts. All eight repair threads must exist before playing begins. After the threads
 * join, each output is compared with its own delayed input. Processors are released before their
 * plug-ins, and the plug-ins are then destroyed one at a time while the repair thread count is
 * watched.
 */
#include "ValidationFixture.h"

#include <algorithm>
#include <random>
#include <thread>

using namespace ombrix::validation;
using ombrix::test::loadPlugin;

namespace
{

struct Instance
{
    const char* name;
    double rate;
    // Expected delay in samples at this rate, used as given to build the expected output.
    std::size_t latency;
    int channels;
    bool doublePrecision;
    bool clipped;
};

// Each thread writes only its own entry, so the vector is sized before any thread starts and is
// never resized while they run.
struct Played
{
    Channels input;
    Channels output;
    std::unique_ptr<CountedProcessor> processor;
};

} // namespace

// Eight instances, each with its own repair thread, processing at once on eight threads of the host
// (three seconds each, in seeded random block sizes), then destroyed in a seeded random order. Nothing
// may pass between instances: each returns its own input exactly (unclipped) or delayed and repaired
// beyond its ceiling (clipped), and each destruction takes exactly one repair thread with it.
TEST(ValidationParallelInstances, EightInstancesProcessAtOnceAndGoInRandomOrder)
{
    const Instance instances[] = {
        {"44.1 kHz stereo float, clipped", 44100, 4385, 2, false, true},
        {"44.1 kHz stereo double, clipped", 44100, 4385, 2, true, true},
        {"48 kHz mono float, clipped", 48000, 4776, 1, false, true},
        {"96 kHz stereo float, clipped", 96000, 9552, 2, false, true},
        {"44.1 kHz stereo float, unclipped", 44100, 4385, 2, false, false},
        {"48 kHz stereo double, unclipped", 48000, 4776, 2, true, false},
        {"22.05 kHz mono double, unclipped", 22050, 2193, 1, true, false},
        {"192 kHz stereo float, unclipped", 192000, 19104, 2, false, false},
    };
    constexpr std::size_t count = std::size(instances);

    // Plug-ins are kept apart from the processors so that they outlive processing and can be
    // destroyed in a chosen order.
    std::vector<std::unique_ptr<ombrix::host::HostedPlugin>> plugins;
    std::vector<Played> played(count);
    for (std::size_t k = 0; k < count; ++k)
    {
        const auto& instance = instances[k];
        plugins.push_back(loadPlugin());
        ASSERT_NE(plugins.back(), nullptr);
        ASSERT_TRUE(plugins.back()->setLayout(channelSet(instance.channels)));
        plugins.back()->prepare(instance.rate, 4096, instance.doublePrecision);
        // Three seconds at the instance's rate, e.g. 44100 × 3.0 = 132300 samples.
        const auto length = static_cast<std::size_t>(instance.rate * 3.0);
        played[k].input = instance.clipped
                              ? clippedChord(instance.channels, length)
                              : unclippedNoise(instance.channels, 0.4, length, 300 + static_cast<std::uint32_t>(k));
        played[k].processor = std::make_unique<CountedProcessor>(*plugins.back(), instance.channels);
    }
    ASSERT_TRUE(waitForRepairThreads(static_cast<int>(count))) << repairThreadCount() << " repair threads";

    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < count; ++k)
        threads.emplace_back(
            [&, k]
            {
                // A generator per thread, seeded by k, so the block sizes repeat from run to run;
                // sizes run from 1 to 4096 and never pass the prepared maximum.
                std::mt19937 random(static_cast<std::uint32_t>(k));
                std::uniform_int_distribution<int> size(1, 4096);
                auto& run = played[k];
                run.output = instances[k].doublePrecision
                                 ? run.processor->play<double>(run.input, 4096, [&] { return size(random); })
                                 : run.processor->play<float>(run.input, 4096, [&] { return size(random); });
            });
    // Every thread is joined before any output is read.
    for (auto& thread : threads)
        thread.join();

    for (std::size_t k = 0; k < count; ++k)
    {
        const auto& instance = instances[k];
        SCOPED_TRACE(instance.name);
        played[k].processor->expectCleanCalls();
        const auto expected = instance.doublePrecision ? delayed<double>(played[k].input, instance.latency)
                                                       : delayed<float>(played[k].input, instance.latency);
        // Clipped outputs may differ from the delayed input where repaired; at least one repaired
        // sample is required.
        if (instance.clipped)
            EXPECT_GT(expectDelayedOrRepairedBeyond(played[k].output, expected, instance.name), 0u)
                << "nothing was repaired";
        else
            expectIdentical(played[k].output, expected, instance.name);
        // The processor goes before its plug-in, while the plug-in still exists.
        played[k].processor.reset();
    }

    std::vector<std::size_t> order(count);
    for (std::size_t k = 0; k < count; ++k)
        order[k] = k;
    // The fixed seed keeps the destruction order the same on every run.
    std::shuffle(order.begin(), order.end(), std::mt19937(99));
    int remaining = static_cast<int>(count);
    for (const auto k : order)
    {
        SCOPED_TRACE(instances[k].name);
        plugins[k].reset();
        --remaining;
        // Each destruction must bring the count down to exactly `remaining`.
        EXPECT_TRUE(waitForRepairThreads(remaining)) << repairThreadCount() << " repair threads";
    }
}
