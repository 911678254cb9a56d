/*
 * Plays clipped and unclipped chords through the hosted plug-in and checks the output sample by
 * sample, one module latency later. Unclipped samples must come back bit-identical, and clipped
 * ones may only be pushed outward past their ceiling. On the clipped samples, the
 * signal-to-distortion ratio must rise by set margins. The material is rounded to float, so the
 * host's float buffers carry it exactly. One test paces its blocks against the clock, one
 * processes unpaced, and one renders offline at several rates and compares each rate's gain with
 * the 48 kHz result.
 */
#include "HostFixture.h"
#include "Signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{

using ombrix::test::Channels;

constexpr double sampleRate = 44100.0;
constexpr int blockSize = 256;

// The hosted plug-in in blocks, paced to a few times real time: the repair thread then has the head
// start over the audio thread that it has in a real host, whatever else the machine is doing.
Channels playPaced(ombrix::host::HostedPlugin& plugin, const Channels& input, double speedUp)
{
    const std::size_t length = input[0].size();
    Channels output(input.size(), std::vector<double>(length));
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t first = 0; first < length; first += blockSize)
    {
        const auto count = std::min<std::size_t>(blockSize, length - first);
        juce::AudioBuffer<float> buffer(static_cast<int>(input.size()), static_cast<int>(count));
        for (std::size_t ch = 0; ch < input.size(); ++ch)
            for (std::size_t i = 0; i < count; ++i)
                buffer.setSample(static_cast<int>(ch), static_cast<int>(i), static_cast<float>(input[ch][first + i]));
        plugin.process(buffer);
        for (std::size_t ch = 0; ch < input.size(); ++ch)
            for (std::size_t i = 0; i < count; ++i)
                output[ch][first + i] = buffer.getSample(static_cast<int>(ch), static_cast<int>(i));
        // The loop sleeps until the wall-clock time at which the samples so far are due at speedUp
        // times real time. At 4x and 44.1 kHz, the first 256-sample block is due 256 / 44100 / 4 ≈
        // 1.45 ms after start. Aiming at an absolute time keeps processing time from adding up
        // across blocks.
        std::this_thread::sleep_until(
            start + std::chrono::duration<double>(static_cast<double>(first + count) / sampleRate / speedUp));
    }
    return output;
}

struct Material
{
    Channels clean;
    Channels clipped;
    // These are the levels hardClip flattens each channel to, and they tell clipped samples from
    // unclipped ones.
    double ceiling[2];
};

// Float-exact material: every value is a float, so the host's float buffers carry it unchanged.
Material chordsClippedAt(double leftCeiling, double rightCeiling, double seconds, double rate = sampleRate)
{
    const auto length = static_cast<std::size_t>(rate * seconds);
    Material m;
    m.clean = {ombrix::test::chord(rate, {220.0, 277.18, 329.63, 440.0}, 0.95, length),
               ombrix::test::chord(rate, {246.94, 311.13, 369.99, 493.88}, 0.95, length)};
    for (auto& channel : m.clean)
        for (auto& x : channel)
            x = static_cast<float>(x);
    // Rounding the ceilings to float keeps the test |x| < ceiling consistent with the float-valued
    // clipped samples.
    m.ceiling[0] = static_cast<float>(leftCeiling);
    m.ceiling[1] = static_cast<float>(rightCeiling);
    m.clipped = {ombrix::test::hardClip(m.clean[0], m.ceiling[0]), ombrix::test::hardClip(m.clean[1], m.ceiling[1])};
    return m;
}

} // namespace

TEST(RepairEndToEnd, AClippedChordComesBackRebuiltBeyondItsCeiling)
{
    auto plugin = ombrix::test::loadPlugin();
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->setLayout(juce::AudioChannelSet::stereo()));
    plugin->prepare(sampleRate, blockSize);
    const auto latency = static_cast<std::size_t>(plugin->moduleLatencySamples());
    // 4385 samples at 44.1 kHz; every comparison below reads the output at k + latency.
    ASSERT_EQ(latency, 4385u);

    const auto material = chordsClippedAt(0.8, 0.75, 6.0);
    auto input = material.clipped;
    // One latency of trailing silence lets every input sample reach the output.
    for (auto& channel : input)
        channel.resize(channel.size() + latency, 0.0);
    const auto output = playPaced(*plugin, input, 4.0);

    // The detector confirms its ceilings within the first second; judge the rest.
    const auto first = static_cast<std::size_t>(sampleRate * 1.5);
    const std::size_t length = material.clean[0].size();
    for (std::size_t ch = 0; ch < 2; ++ch)
    {
        SCOPED_TRACE("channel " + std::to_string(ch));
        const double ceiling = material.ceiling[ch];
        std::vector<std::size_t> clippedIndices;
        std::size_t beyond = 0;
        for (std::size_t k = first; k < length; ++k)
        {
            const double x = material.clipped[ch][k];
            const double y = output[ch][k + latency];
            // Samples below the ceiling were never clipped and must pass through unchanged, bit
            // for bit.
            if (std::abs(x) < ceiling)
            {
                ASSERT_EQ(y, x) << "unclipped sample " << k;
                continue;
            }
            clippedIndices.push_back(k);
            // Rebuilt only outwards: never below the ceiling, on the clip's own side.
            ASSERT_GE(y * (x > 0 ? 1.0 : -1.0), ceiling) << "clipped sample " << k;
            // This counts only the samples pushed past the ceiling, not those left exactly on it.
            beyond += std::abs(y) > ceiling ? 1 : 0;
        }
        ASSERT_FALSE(clippedIndices.empty());
        std::vector<double> repaired(length);
        for (std::size_t k = 0; k < length; ++k)
            repaired[k] = output[ch][k + latency];
        // SDR is measured against the clean chord, only over the clipped samples from 1.5 s on,
        // once for the clipped input and once for the output.
        const double before = ombrix::test::sdrDb(material.clean[ch], material.clipped[ch], clippedIndices);
        const double after = ombrix::test::sdrDb(material.clean[ch], repaired, clippedIndices);
        RecordProperty("sdr_gain_db_channel_" + std::to_string(ch), std::to_string(after - before));
        std::printf(
            "channel %zu: SDR on the clipped samples %.2f dB -> %.2f dB; %zu of %zu rebuilt beyond the ceiling\n", ch,
            before, after, beyond, clippedIndices.size());
        EXPECT_GE(after - before, 5.0);
        // More than three quarters of the judged clipped samples must end up above the ceiling.
        EXPECT_GT(beyond, clippedIndices.size() * 3 / 4);
    }
    plugin->release();
}

TEST(RepairEndToEnd, AnUnclippedChordComesBackIdentical)
{
    auto plugin = ombrix::test::loadPlugin();
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->setLayout(juce::AudioChannelSet::stereo()));
    plugin->prepare(sampleRate, blockSize);
    const auto latency = static_cast<std::size_t>(plugin->moduleLatencySamples());

    // Only the clean chords are used here; the ceilings given play no part in this test.
    auto input = chordsClippedAt(0.75, 0.7, 4.0).clean;
    const std::size_t length = input[0].size();
    for (auto& channel : input)
        channel.resize(length + latency, 0.0);
    const auto output = ombrix::test::process<float>(*plugin, input, {blockSize});
    for (std::size_t ch = 0; ch < 2; ++ch)
        for (std::size_t k = 0; k < length; ++k)
            ASSERT_EQ(output[ch][k + latency], input[ch][k]) << "channel " << ch << " sample " << k;
    plugin->release();
}

// From 80 kHz the plug-in finds and rebuilds flat clipping as it does at 48 kHz. Offline, so that
// every repair is finished in time whatever else the machine is doing.
TEST(RepairEndToEnd, AClippedChordIsRebuiltAtHighRatesAsAt48kHz)
{
    const double rates[] = {48000.0, 88200.0, 96000.0, 192000.0};
    const auto material = [](double rate) { return chordsClippedAt(0.8, 0.75, 3.0, rate); };
    // 48 kHz comes first in rates, so its gains are recorded before any higher rate is compared
    // with them.
    double gainAt48k[2] = {0.0, 0.0};
    for (double rate : rates)
    {
        SCOPED_TRACE("rate " + std::to_string(rate));
        auto plugin = ombrix::test::loadPlugin();
        ASSERT_NE(plugin, nullptr);
        ASSERT_TRUE(plugin->setLayout(juce::AudioChannelSet::stereo()));
        // Non-realtime mode is set before prepare.
        plugin->instance().setNonRealtime(true);
        plugin->prepare(rate, blockSize);
        const auto latency = static_cast<std::size_t>(plugin->moduleLatencySamples());

        const auto m = material(rate);
        auto input = m.clipped;
        for (auto& channel : input)
            channel.resize(channel.size() + latency, 0.0);
        const auto output = ombrix::test::process<float>(*plugin, input, {blockSize});
        plugin->release();

        // Both ceilings are confirmed within the first crests; judge the gain after them.
        const auto judgedFrom = static_cast<std::size_t>(rate * 0.5);
        const std::size_t length = m.clean[0].size();
        for (std::size_t ch = 0; ch < 2; ++ch)
        {
            SCOPED_TRACE("channel " + std::to_string(ch));
            const double ceiling = m.ceiling[ch];
            std::vector<std::size_t> clippedIndices;
            std::vector<double> repaired(length);
            for (std::size_t k = 0; k < length; ++k)
            {
                const double x = m.clipped[ch][k];
                const double y = output[ch][k + latency];
                repaired[k] = y;
                if (std::abs(x) < ceiling)
                {
                    ASSERT_EQ(y, x) << "unclipped sample " << k;
                    continue;
                }
                // The outward-only rule holds from sample 0, while the gain counts only clipped
                // samples from judgedFrom on.
                ASSERT_GE(y * (x > 0 ? 1.0 : -1.0), ceiling) << "clipped sample " << k;
                if (k >= judgedFrom)
                    clippedIndices.push_back(k);
            }
            // Requiring more than 1000 judged clipped samples keeps the SDR figure from resting on
            // a handful of samples.
            ASSERT_GT(clippedIndices.size(), 1000u);
            const double gain = ombrix::test::sdrDb(m.clean[ch], repaired, clippedIndices) -
                                ombrix::test::sdrDb(m.clean[ch], m.clipped[ch], clippedIndices);
            RecordProperty("sdr_gain_db_" + std::to_string(static_cast<int>(rate)) + "_channel_" + std::to_string(ch),
                           std::to_string(gain));
            std::printf("%.0f Hz, channel %zu: SDR gain on the clipped samples %.2f dB\n", rate, ch, gain);
            if (rate == 48000.0)
            {
                gainAt48k[ch] = gain;
                EXPECT_GE(gain, 5.0);
            }
            else
            {
                // A higher rate may gain up to 3 dB less than the same channel did at 48 kHz.
                EXPECT_GE(gain, gainAt48k[ch] - 3.0) << "48 kHz gained " << gainAt48k[ch] << " dB";
            }
        }
    }
}
