#include "HostFixture.h"
#include "ScheduledOmbrixEngine.h"
#include "Signals.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <type_traits>

namespace
{

using ombrix::ScheduledOmbrixEngine;
using ombrix::test::Channels;

constexpr int blockSize = 512;
constexpr double seconds = 10.0;

// The cores this process may run on (a CI runner or taskset may allow fewer than the machine has).
unsigned usableCores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Threads that keep every core busy while they live, as a parallel build or other renders do.
class BusyCores
{
public:
    BusyCores()
    {
        const unsigned count = usableCores();
        for (unsigned i = 0; i < count; ++i)
            threads.emplace_back(
                [this]
                {
                    double x = 1.0;
                    while (!stop.load(std::memory_order_relaxed))
                        x = x * 1.0000001 + 1e-9;
                    sink.store(x, std::memory_order_relaxed);
                });
    }

    ~BusyCores()
    {
        stop.store(true);
        for (auto& thread : threads)
            thread.join();
    }

    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::atomic<bool> stop{false};
    std::atomic<double> sink{0.0};
    std::vector<std::thread> threads;
};

// A stereo music-like mix, hard-clipped at 22 dB SDR, exact in the sample type the host hands over,
// followed by one latency of silence so that every input sample comes back out.
template <typename Sample>
Channels clippedMusic(double sampleRate, std::size_t latency)
{
    const auto length = static_cast<std::size_t>(sampleRate * seconds);
    Channels input;
    for (std::uint32_t seed : {11u, 12u})
    {
        const auto music = ombrix::test::musicLike(sampleRate, seed, 0.9, length);
        auto channel = ombrix::test::hardClip(music, ombrix::test::ceilingForSdr(music, 22.0));
        for (auto& x : channel)
            x = static_cast<Sample>(x);
        channel.resize(length + latency, 0.0);
        input.push_back(std::move(channel));
    }
    return input;
}

struct Reference
{
    Channels output;
    std::size_t lateSamples = 0; // results after the warm-up that were not ready in time
    std::size_t repairedSamples = 0;
};

// What the plug-in must play in offline mode at 0 dB without bypass: the engines alone, prepared as the
// processor prepares them, with no repair thread: the audio thread's own iterations then serve every
// task. A sample whose repair is not ready is the delayed input, as the processor's dry path gives it.
template <typename Sample>
Reference referenceRender(double sampleRate, const Channels& input)
{
    std::array<ScheduledOmbrixEngine, 2> engines;
    const std::uint64_t oversampling = sampleRate >= 80000.0 ? 1 : 2;
    engines[0].prepare(sampleRate, 0.06, 32, 0.0, oversampling);
    engines[1].prepare(sampleRate, 0.06, 32, 0.5, oversampling);
    const auto latency = static_cast<std::size_t>(engines[0].totalLatency);

    Reference reference;
    const std::size_t length = input[0].size();
    reference.output.assign(2, std::vector<double>(length, 0.0));
    for (std::size_t k = 0; k < length; ++k)
    {
        for (std::size_t ch = 0; ch < 2; ++ch)
        {
            const auto result = engines[ch].processSample(input[ch][k]);
            const double dry = k >= latency ? input[ch][k - latency] : 0.0;
            reference.output[ch][k] = static_cast<Sample>(result.valid ? result.outputSample : dry);
            reference.lateSamples += k >= latency && !result.valid ? 1 : 0;
            reference.repairedSamples += result.repaired ? 1 : 0;
        }
    }
    return reference;
}

// Index of the first differing sample, or -1.
long firstDifference(const Channels& a, const Channels& b, std::size_t& channel)
{
    for (channel = 0; channel < a.size(); ++channel)
        for (std::size_t k = 0; k < a[channel].size(); ++k)
            if (a[channel][k] != b[channel][k])
                return static_cast<long>(k);
    return -1;
}

struct Case
{
    double rate;
    bool doublePrecision;
};

template <typename Sample>
void checkOfflineRendersAreTheReference(const Case& row)
{
    auto plugin = ombrix::test::loadPlugin();
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->setLayout(juce::AudioChannelSet::stereo()));
    plugin->instance().setNonRealtime(true);
    plugin->prepare(row.rate, blockSize, row.doublePrecision);
    const auto latency = static_cast<std::size_t>(plugin->moduleLatencySamples());

    const auto input = clippedMusic<Sample>(row.rate, latency);
    const auto reference = referenceRender<Sample>(row.rate, input);
    EXPECT_EQ(reference.lateSamples, 0u) << "without a repair thread some tasks missed their deadline";
    EXPECT_GT(reference.repairedSamples, input[0].size() / 200);

    const BusyCores load;
    for (int render = 0; render < 5; ++render)
    {
        SCOPED_TRACE("render " + std::to_string(render));
        if (render > 0)
            plugin->prepare(row.rate, blockSize, row.doublePrecision);
        const auto output = ombrix::test::process<Sample>(*plugin, input, {blockSize});
        std::size_t channel = 0;
        const long k = firstDifference(output, reference.output, channel);
        ASSERT_EQ(k, -1) << "channel " << channel << " sample " << k << ": " << output[channel][k] << " instead of "
                         << reference.output[channel][k];
    }
    plugin->release();
}

} // namespace

// An export must not depend on what else the machine is doing: however the repair thread is held up,
// every repair is finished before its samples leave, and the render is the same every time.
TEST(OfflineRender, EveryRenderUnderFullLoadIsTheEnginesReference)
{
    const Case cases[] = {{44100.0, false}, {48000.0, false}, {96000.0, false}, {44100.0, true}};
    for (const auto& row : cases)
    {
        SCOPED_TRACE("rate " + std::to_string(row.rate) + (row.doublePrecision ? ", double" : ", float"));
        if (row.doublePrecision)
            checkOfflineRendersAreTheReference<double>(row);
        else
            checkOfflineRendersAreTheReference<float>(row);
    }
}

// Hosts switch to offline for an export and back without preparing again. Whatever the mode, every
// output sample is either the engines' reference or the delayed input (a hop that was not repaired in
// time): a lost or repeated sample would shift everything after it. Once offline, all of it is the
// reference.
TEST(OfflineRender, SwitchingModesBetweenBlocksLosesNoSample)
{
    constexpr double rate = 44100.0;
    auto plugin = ombrix::test::loadPlugin();
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->setLayout(juce::AudioChannelSet::stereo()));
    plugin->prepare(rate, blockSize);
    const auto latency = static_cast<std::size_t>(plugin->moduleLatencySamples());
    const auto input = clippedMusic<float>(rate, latency);
    const auto reference = referenceRender<float>(rate, input);

    // Real time, offline, real time again, then offline to the end.
    const std::size_t length = input[0].size();
    const std::size_t switches[] = {length / 5 / blockSize * blockSize, 2 * length / 5 / blockSize * blockSize,
                                    3 * length / 5 / blockSize * blockSize};
    Channels output(2, std::vector<double>(length));
    const BusyCores load;
    for (std::size_t start = 0; start < length; start += blockSize)
    {
        const bool offline = (start >= switches[0] && start < switches[1]) || start >= switches[2];
        plugin->instance().setNonRealtime(offline);
        const auto count = std::min<std::size_t>(blockSize, length - start);
        const auto block = ombrix::test::process<float>(*plugin, ombrix::test::slice(input, start, count), {blockSize});
        for (std::size_t ch = 0; ch < 2; ++ch)
            std::copy(block[ch].begin(), block[ch].end(), output[ch].begin() + static_cast<std::ptrdiff_t>(start));
    }

    for (std::size_t ch = 0; ch < 2; ++ch)
    {
        for (std::size_t k = 0; k < length; ++k)
        {
            const double dry = k >= latency ? input[ch][k - latency] : 0.0;
            const double y = output[ch][k];
            ASSERT_TRUE(y == reference.output[ch][k] || y == dry) << "channel " << ch << " sample " << k;
            // Hops scheduled after the last switch are repaired exactly as in the reference.
            if (k >= switches[2] + latency)
            {
                ASSERT_EQ(y, reference.output[ch][k]) << "channel " << ch << " sample " << k;
            }
        }
    }
    plugin->release();
}
