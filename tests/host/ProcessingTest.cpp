/*
 * Plays known signals through freshly loaded instances in uneven blocks and checks every output
 * sample against the input delayed by the latency and scaled by the output gain, at both
 * precisions, in mono and stereo and at several rates. Further tests check that a single
 * non-finite sample comes out as silence, that bypass at rest passes the delayed input bit for
 * bit, NaN included, and that the bypass cross-fade and the gain ramp each last their set number
 * of samples, read back sample by sample from double-precision output.
 */
#include "HostFixture.h"
#include "Signals.h"

#include <limits>

using namespace ombrix::test;

namespace
{

// process cycles through these sizes, so block edges fall at many different points, including
// single-sample blocks and a full 4096.
const std::vector<int> unevenBlocks = {512, 1, 7, 4096, 64, 333};

// Nothing in these signals reaches a clipping ceiling, so the engines pass every sample through.
Channels knownSignal(int channels, double rate, std::size_t length)
{
    Channels signal{chord(rate, {220.0, 330.0, 550.0}, 0.5, length)};
    // Stereo adds a second, different signal, so mixed-up or swapped channels would show.
    if (channels == 2)
        signal.push_back(noise(7, 0.3, length));
    return signal;
}

juce::AudioChannelSet channelSet(int channels)
{
    return channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
}

void setParameter(ombrix::host::HostedPlugin& plugin, const char* name, float normalised)
{
    auto* parameter = plugin.parameter(name);
    // An ASSERT in a void helper returns only from the helper; the test itself goes on.
    ASSERT_NE(parameter, nullptr) << name;
    parameter->setValueNotifyingHost(normalised);
}

// Fails once, at the first sample that is off by more than `tolerance`, so a wrong delay reads as
// one message and not thousands.
void expectNear(const Channels& actual, const Channels& expected, double tolerance)
{
    for (std::size_t ch = 0; ch < expected.size(); ++ch)
        for (std::size_t i = 0; i < expected[ch].size(); ++i)
            if (!(std::abs(actual[ch][i] - expected[ch][i]) <= tolerance))
            {
                ADD_FAILURE() << "channel " << ch << ", sample " << i << ": " << actual[ch][i] << " where "
                              << expected[ch][i] << " was expected";
                return;
            }
}

// The input, rounded to the processing precision, `latency` samples later and scaled by `gain`.
template <typename Sample>
Channels delayedAndScaled(const Channels& input, std::size_t latency, double gain)
{
    Channels expected;
    for (const auto& channel : input)
    {
        std::vector<double> out(channel.size(), 0.0);
        for (std::size_t i = latency; i < channel.size(); ++i)
            out[i] = static_cast<double>(static_cast<Sample>(gain * static_cast<Sample>(channel[i - latency])));
        expected.push_back(std::move(out));
    }
    return expected;
}

} // namespace

TEST(HostedProcessing, ComesOutDelayedByTheLatencyWithTheGainApplied)
{
    struct Case
    {
        const char* name;
        bool doublePrecision;
        int channels;
        double rate;
        double outputDb;
        int latency;
    };
    const Case cases[] = {
        {"float, stereo, 44.1 kHz, 0 dB", false, 2, 44100, 0.0, 4385},
        {"float, stereo, 44.1 kHz, -6 dB", false, 2, 44100, -6.0, 4385},
        {"double, stereo, 44.1 kHz, -6 dB", true, 2, 44100, -6.0, 4385},
        {"float, mono, 48 kHz, -24 dB", false, 1, 48000, -24.0, 4776},
        {"double, mono, 96 kHz, -12.5 dB", true, 1, 96000, -12.5, 9552},
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        auto plugin = loadPlugin();
        ASSERT_NE(plugin, nullptr);
        // A mono row needs the mono layout set before prepare.
        ASSERT_TRUE(plugin->setLayout(channelSet(row.channels)));
        plugin->prepare(row.rate, 4096, row.doublePrecision);
        // Arrives with the first block and ramps in well within the silent first latency.
        setParameter(*plugin, "Output", outputNormalised(row.outputDb));

        const auto latency = static_cast<std::size_t>(row.latency);
        // Latency plus 8000 samples, so 8000 delayed samples are compared after the silent start.
        const auto input = knownSignal(row.channels, row.rate, latency + 8000);
        const auto gain = gainOf(row.outputDb);
        if (row.doublePrecision)
            expectNear(process<double>(*plugin, input, unevenBlocks), delayedAndScaled<double>(input, latency, gain),
                       1e-12);
        else
            expectNear(process<float>(*plugin, input, unevenBlocks), delayedAndScaled<float>(input, latency, gain),
                       1e-7);
    }
}

TEST(HostedProcessing, NonFiniteInputLeavesTheProcessedOutputFinite)
{
    struct Case
    {
        const char* name;
        double value;
    };
    const Case cases[] = {
        {"NaN", std::numeric_limits<double>::quiet_NaN()},
        {"+inf", std::numeric_limits<double>::infinity()},
        {"-inf", -std::numeric_limits<double>::infinity()},
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        auto plugin = loadPlugin();
        ASSERT_NE(plugin, nullptr);
        plugin->prepare(44100, 4096);
        setParameter(*plugin, "Output", outputNormalised(-6.0));

        constexpr std::size_t position = 2000;
        auto input = knownSignal(2, 44100, latencyAt44100 + 4000);
        // A single non-finite sample in the left channel; every other sample is still expected
        // delayed and scaled, so it must not spread to its neighbours.
        input[0][position] = row.value;
        auto expected = delayedAndScaled<float>(input, latencyAt44100, gainOf(-6.0));
        // The engine takes a non-finite sample as silence.
        expected[0][position + latencyAt44100] = 0.0;

        expectNear(process<float>(*plugin, input, unevenBlocks), expected, 1e-7);
    }
}

// Bypass ignores the -6 dB output setting, and a NaN passes through unchanged, unlike the
// processed path.
TEST(HostedBypass, AtRestPassesTheDelayedInputAsReceived)
{
    struct Case
    {
        const char* name;
        bool hostSwitch;
    };
    const Case cases[] = {
        {"bypass parameter", false},
        {"host's bypass switch", true},
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        auto plugin = loadPlugin();
        ASSERT_NE(plugin, nullptr);
        plugin->prepare(44100, 4096);
        setParameter(*plugin, "Output", outputNormalised(-6.0));
        if (!row.hostSwitch)
            setParameter(*plugin, "Bypass", 1.0f);

        // The cross-fade into bypass runs within the silent first latency.
        constexpr std::size_t position = 3000;
        auto input = knownSignal(2, 44100, latencyAt44100 + 6000);
        input[1][position] = std::numeric_limits<double>::quiet_NaN();
        auto output = process<float>(*plugin, input, unevenBlocks, row.hostSwitch);
        auto expected = delayedAndScaled<float>(input, latencyAt44100, 1.0);

        EXPECT_TRUE(std::isnan(output[1][position + latencyAt44100]));
        // NaN never equals itself, so both sides are zeroed at that sample before the exact
        // comparison.
        output[1][position + latencyAt44100] = expected[1][position + latencyAt44100] = 0.0;
        // Tolerance 0: in bypass the output must equal the delayed input exactly.
        expectNear(output, expected, 0.0);
        // Even the host's switch shows up as the bypass parameter at 1.
        EXPECT_EQ(plugin->instance().getBypassParameter()->getValue(), 1.0f);
    }
}

// Double precision, so that the mix and the gain can be read back from every sample.
TEST(HostedRamps, BypassCrossFadeAndGainRampLastTheirLengths)
{
    struct Case
    {
        double rate;
        int latency;
        int crossFadeSamples;
        int gainSteps;
    };
    // At 44.1 kHz, 441 samples is 10 ms of cross-fade and 882 is 20 ms of gain ramp; at 48 kHz,
    // 480 and 960 are the same lengths.
    const Case cases[] = {
        {44100, 4385, 441, 882},
        {48000, 4776, 480, 960},
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE("rate " + std::to_string(row.rate));
        auto plugin = loadPlugin();
        ASSERT_NE(plugin, nullptr);
        plugin->prepare(row.rate, 4096, true);
        setParameter(*plugin, "Output", outputNormalised(-6.0));

        constexpr std::size_t segment = 2048;
        const auto latency = static_cast<std::size_t>(row.latency);
        const auto warmUp = latency + segment;
        const auto input = knownSignal(2, row.rate, warmUp + 3 * segment);
        // Latency plus one segment, so the next output carries delayed real input rather than the
        // silent start, and the ramp into -6 dB has already finished.
        process<double>(*plugin, slice(input, 0, warmUp), {512});

        const double g = gainOf(-6.0);
        // Reads the mix M (0 processed, 1 bypassed) or the gain G of each sample of the segment that
        // starts at `start`, where the delayed input is large enough to read it from.
        const auto check =
            [&](std::size_t start, const Channels& output, int rampLength, double from, double to, bool readsGain)
        {
            for (std::size_t ch = 0; ch < 2; ++ch)
                for (std::size_t j = 0; j < segment; ++j)
                {
                    // The delayed input under output sample j; start is at least warmUp, so the
                    // index never goes below zero.
                    const double d = input[ch][start + j - latency];
                    const double y = output[ch][j];
                    const auto step = static_cast<double>(j + 1);
                    // Linear ramp reaching the fraction (j + 1) / rampLength at sample j: with 441
                    // samples, j = 0 gives from + (to - from) / 441 and j = 440 reaches to.
                    const double expected =
                        j + 1 < static_cast<std::size_t>(rampLength) ? from + (to - from) * step / rampLength : to;
                    if (j + 1 >= static_cast<std::size_t>(rampLength))
                    {
                        // At rest the gain reads to times d; the mix reads d when fully bypassed
                        // and g times d when fully processed.
                        const double atRest = readsGain ? to * d : (to == 1.0 ? d : g * d);
                        if (y != atRest)
                        {
                            ADD_FAILURE() << "channel " << ch << ", sample " << j << " of the segment: " << y
                                          << " where " << atRest << " was expected at rest";
                            return;
                        }
                        continue;
                    }
                    // Small samples are skipped because dividing by them would blow up rounding
                    // error.
                    if (std::abs(d) < 0.05)
                        continue;
                    // From y = (1 - M) g d + M d follows M = (y - g d) / (d - g d); for the gain,
                    // G = y / d.
                    const double value = readsGain ? y / d : (y - g * d) / (d - g * d);
                    if (!(std::abs(value - expected) <= 1e-9))
                    {
                        ADD_FAILURE() << "channel " << ch << ", sample " << j << " of the ramp: " << value << " where "
                                      << expected << " was expected";
                        return;
                    }
                }
        };

        setParameter(*plugin, "Bypass", 1.0f);
        check(warmUp, process<double>(*plugin, slice(input, warmUp, segment), {512}), row.crossFadeSamples, 0.0, 1.0,
              false);
        setParameter(*plugin, "Bypass", 0.0f);
        check(warmUp + segment, process<double>(*plugin, slice(input, warmUp + segment, segment), {512}),
              row.crossFadeSamples, 1.0, 0.0, false);
        // Runs after bypass is off again, so the ramp from g up to 1 is read on the processed path
        // alone.
        setParameter(*plugin, "Output", outputNormalised(0.0));
        check(warmUp + 2 * segment, process<double>(*plugin, slice(input, warmUp + 2 * segment, segment), {512}),
              row.gainSteps, g, 1.0, true);
    }
}
