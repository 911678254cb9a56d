/*
 * Drives VumoPluginAudioProcessor directly through cases a host rarely or never produces: refused
 * bus layouts, buffers with more channels than prepared, blocks with no channels, a block before
 * any prepare, an engine that fails mid-stream, and state blobs that leave out a parameter. The
 * helpers build seeded noise per channel, play it through processBlock in float blocks of up to
 * 512 samples, and compare every output sample exactly against the input delayed by the fixed
 * latency and scaled by the expected gain. ProcessorProbe reaches into the processor's engines to
 * force a failure that no input can cause. Each test builds its own processor, so no state carries
 * over between tests.
 */
#include "Signals.h"
#include "VumoPluginAudioProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

// Reaches into the processor for what no host can make it do.
class ProcessorProbe
{
public:
    // Engine `channel` then holds less of its input than it must read back, so its next sample throws.
    static void breakEngine(VumoPluginAudioProcessor& processor, std::size_t channel)
    {
        // Only the ring capacity changes; the rest of the engine stays as prepareToPlay left it.
        // The lifecycle test expects the processor to survive the failure with repairFailed set
        // and its dry path still running.
        processor.engines[channel].ringCapacity = 1;
    }
};

namespace
{

// Every exact comparison below shifts the input by this many samples, so each test that prepares
// the processor does so at 44.1 kHz.
constexpr std::size_t latency = 4385; // at 44.1 kHz

using Channels = std::vector<std::vector<double>>;

// Seed 11 + ch gives each channel different noise, so a sample that lands on the wrong channel
// fails the comparison.
Channels signalOf(int channels, std::size_t length)
{
    Channels signal;
    for (int ch = 0; ch < channels; ++ch)
        signal.push_back(ombrix::test::noise(static_cast<std::uint32_t>(11 + ch), 0.4, length));
    return signal;
}

// Plays `input` from `start` on, `count` samples, in blocks of 512; returns the output.
Channels play(VumoPluginAudioProcessor& processor, const Channels& input, std::size_t start, std::size_t count)
{
    const auto channels = static_cast<int>(input.size());
    Channels output(input.size(), std::vector<double>(count));
    juce::MidiBuffer midi;
    for (std::size_t done = 0; done < count;)
    {
        // The last block takes the remainder: for a count of 5385 that is ten blocks of 512 and
        // one of 265.
        const auto block = std::min<std::size_t>(512, count - done);
        // A fresh buffer per block has exactly the input's channel count, which is the count under
        // test. Writing the samples into it rounds them to float, and delayed() repeats that
        // rounding.
        juce::AudioBuffer<float> buffer(channels, static_cast<int>(block));
        for (int ch = 0; ch < channels; ++ch)
            for (std::size_t i = 0; i < block; ++i)
                buffer.setSample(ch, static_cast<int>(i), static_cast<float>(input[ch][start + done + i]));
        // Processing happens in place: whatever the buffer holds after the call is the block's
        // output.
        processor.processBlock(buffer, midi);
        for (int ch = 0; ch < channels; ++ch)
            for (std::size_t i = 0; i < block; ++i)
                output[ch][done + i] = buffer.getSample(ch, static_cast<int>(i));
        done += block;
    }
    return output;
}

// The input of global sample n - latency, as float, times `gain`; 0 before the first latency.
double delayed(const Channels& input, int ch, std::size_t n, double gain)
{
    // The input is rounded to float, and the product with the gain is rounded again, which matches
    // the float round trip in play() so that equality can be exact. For example, n = 4385 returns
    // input sample 0 times gain.
    return n < latency
               ? 0.0
               : static_cast<float>(gain * static_cast<float>(input[static_cast<std::size_t>(ch)][n - latency]));
}

// Fails once, at the first sample of `output` (which starts at global sample `start`) that is not
// `expected(ch, n)`.
template <typename Expected>
void expectSamples(const Channels& output, std::size_t start, Expected expected)
{
    for (std::size_t ch = 0; ch < output.size(); ++ch)
        for (std::size_t i = 0; i < output[ch].size(); ++i)
        {
            const double want = expected(static_cast<int>(ch), start + i);
            if (output[ch][i] != want)
            {
                ADD_FAILURE() << "channel " << ch << ", sample " << start + i << ": " << output[ch][i] << " where "
                              << want << " was expected";
                // Stopping at the first mismatch means a stream shifted by one sample gives a
                // single failure rather than thousands.
                return;
            }
        }
}

// Values are in the parameter's own units (dB for output, 0 or 1 for bypass). convertTo0to1 maps
// them to the normalised range that setValueNotifyingHost takes.
void setParameter(VumoPluginAudioProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.parameters.getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

} // namespace

TEST(ProcessorLayouts, RefusesDisabledAndMissingBuses)
{
    using Set = juce::AudioChannelSet;
    struct Case
    {
        const char* name;
        juce::Array<Set> inputs, outputs;
        bool accepted;
    };
    const Case cases[] = {
        {"mono", {Set::mono()}, {Set::mono()}, true},
        {"disabled input, stereo output", {Set::disabled()}, {Set::stereo()}, false},
        {"both disabled", {Set::disabled()}, {Set::disabled()}, false},
        {"no buses", {}, {}, false},
    };

    VumoPluginAudioProcessor processor;
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        // A default BusesLayout has no buses, so the "no buses" row tests a layout with both lists
        // empty.
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses = row.inputs;
        layout.outputBuses = row.outputs;
        EXPECT_EQ(processor.isBusesLayoutSupported(layout), row.accepted);
    }
}

TEST(ProcessorChannels, ProcessesAtMostTheChannelsItWasPreparedForAndSilencesTheRest)
{
    struct Case
    {
        const char* name;
        juce::AudioChannelSet layout;
        int bufferChannels;
        int processedChannels;
    };
    const Case cases[] = {
        {"stereo, four-channel buffer", juce::AudioChannelSet::stereo(), 4, 2},
        {"mono, stereo buffer", juce::AudioChannelSet::mono(), 2, 1},
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        VumoPluginAudioProcessor processor;
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(row.layout);
        layout.outputBuses.add(row.layout);
        ASSERT_TRUE(processor.setBusesLayout(layout));
        processor.prepareToPlay(44100, 512);

        // Playing latency + 2000 samples gives 2000 samples of delayed input after the leading
        // silence.
        const auto input = signalOf(row.bufferChannels, latency + 2000);
        const auto output = play(processor, input, 0, input[0].size());
        // With a four-channel buffer on a stereo processor, channels 2 and 3 must come out as
        // zeros, not as their input, while channels 0 and 1 are the delayed input at unity gain.
        expectSamples(output, 0,
                      [&](int ch, std::size_t n)
                      { return ch < row.processedChannels ? delayed(input, ch, n, 1.0) : 0.0; });
    }
}

TEST(ProcessorChannels, BlocksWithoutChannelsStillAdvanceGainAndBypassRamps)
{
    VumoPluginAudioProcessor processor;
    processor.prepareToPlay(44100, 512);
    const auto input = signalOf(2, latency + 3000);
    const std::size_t warmUp = latency + 1000;
    // The warm-up output is discarded; it only fills the delay, so the later comparisons see
    // delayed input instead of leading silence.
    play(processor, input, 0, warmUp);
    juce::MidiBuffer midi;

    // 882 samples is the whole gain ramp at 44.1 kHz; without them the next block would still ramp.
    setParameter(processor, "output", -6.0f);
    juce::AudioBuffer<float> noChannels(0, 882);
    processor.processBlock(noChannels, midi);
    // -6 dB as a linear factor: 10^(-6 × 0.05) = 10^(-0.3) ≈ 0.501.
    const double gain = std::pow(10.0, -6.0 * 0.05);
    expectSamples(play(processor, input, warmUp, 1000), warmUp,
                  [&](int ch, std::size_t n) { return delayed(input, ch, n, gain); });

    // 441 samples is the whole bypass cross-fade.
    setParameter(processor, "bypass", 1.0f);
    noChannels.setSize(0, 441);
    processor.processBlock(noChannels, midi);
    // Once the cross-fade is done, the output is the delayed input at unity gain, so bypass also
    // drops the -6 dB output gain that was set before.
    expectSamples(play(processor, input, warmUp + 1000, 1000), warmUp + 1000,
                  [&](int ch, std::size_t n) { return delayed(input, ch, n, 1.0); });
}

TEST(ProcessorLifecycle, BlockBeforeTheFirstPrepareIsSilent)
{
    VumoPluginAudioProcessor processor;
    const auto input = signalOf(2, 512);
    // No prepareToPlay has been called; the block must still come out silent and leave both repair
    // counters at their initial values.
    const auto output = play(processor, input, 0, 512);
    expectSamples(output, 0, [](int, std::size_t) { return 0.0; });
    EXPECT_FALSE(processor.repairFailed.load());
    EXPECT_EQ(processor.repairedSampleCount.load(), 0u);
}

TEST(ProcessorLifecycle, EngineFailurePassesTheDelayedDrySignalWithGainUntilTheNextPrepare)
{
    VumoPluginAudioProcessor processor;
    processor.prepareToPlay(44100, 512);
    setParameter(processor, "output", -6.0f);
    const double gain = std::pow(10.0, -6.0 * 0.05);
    const auto input = signalOf(2, latency + 4000);
    const std::size_t before = latency + 1000;
    play(processor, input, 0, before);
    ASSERT_FALSE(processor.repairFailed.load());

    // Only channel 1's engine is broken, yet the expectation covers both channels: after the
    // failure every channel passes the delayed dry signal with the -6 dB gain.
    ProcessorProbe::breakEngine(processor, 1);
    expectSamples(play(processor, input, before, 3000), before,
                  [&](int ch, std::size_t n) { return delayed(input, ch, n, gain); });
    EXPECT_TRUE(processor.repairFailed.load());
    EXPECT_EQ(processor.repairedSampleCount.load(), 0u);

    // A new prepare clears repairFailed and leaves the engines working again, so the shrunken
    // capacity does not survive it. Playing again from sample 0 expects leading silence, so the
    // delay restarts as well.
    processor.prepareToPlay(44100, 512);
    EXPECT_FALSE(processor.repairFailed.load());
    // The -6 dB set before both prepares still applies, so prepareToPlay leaves parameter values
    // as they were.
    expectSamples(play(processor, input, 0, latency + 1000), 0,
                  [&](int ch, std::size_t n) { return delayed(input, ch, n, gain); });
    EXPECT_FALSE(processor.repairFailed.load());
}

// A blob that names only some parameters sets the others to their defaults, and the next save names
// them all with their values: the framework leaves a parameter that was already at its default without
// a value, so that saving, loading and saving again would give other bytes.
TEST(ProcessorState, ABlobWithoutAParameterSetsItsDefaultAndTheNextSaveCarriesIt)
{
    const auto load = [](VumoPluginAudioProcessor& processor, const std::string& body) {
        juce::MemoryBlock blob;
        const auto xml = juce::parseXML("<PARAMS>" + body + "</PARAMS>");
        // copyXmlToBinary wraps the XML in JUCE's binary header, so setStateInformation receives a
        // blob of the same kind the processor saves.
        juce::AudioProcessor::copyXmlToBinary(*xml, blob);
        processor.setStateInformation(blob.getData(), static_cast<int>(blob.getSize()));
    };
    const auto textOf = [](VumoPluginAudioProcessor& processor) {
        juce::MemoryBlock blob;
        processor.getStateInformation(blob);
        // This skips the 8 header bytes (magic and length) and the trailing zero byte, leaving
        // only the XML text.
        return juce::String::fromUTF8(static_cast<const char*>(blob.getData()) + 8, static_cast<int>(blob.getSize()) - 9);
    };
    const juce::String complete = R"(<?xml version="1.0" encoding="UTF-8"?> <PARAMS><PARAM id="bypass" value="1.0"/>)"
                                  R"(<PARAM id="output" value="0.0"/></PARAMS>)";

    // Output starts at its 0 dB default and the blob leaves it out; the saved text must still name
    // it with value 0.0.
    VumoPluginAudioProcessor atDefault;
    load(atDefault, R"(<PARAM id="bypass" value="1.0"/>)");
    EXPECT_EQ(textOf(atDefault), complete);

    // Here output is first moved to -9.9 dB, so the second load must actively reset it to the
    // default instead of leaving -9.9 in place.
    VumoPluginAudioProcessor elsewhere;
    load(elsewhere, R"(<PARAM id="bypass" value="1.0"/><PARAM id="output" value="-9.9"/>)");
    ASSERT_NEAR(elsewhere.parameters.getRawParameterValue("output")->load(), -9.9f, 1e-4f);
    load(elsewhere, R"(<PARAM id="bypass" value="1.0"/>)");
    EXPECT_EQ(elsewhere.parameters.getRawParameterValue("output")->load(), 0.0f);
    EXPECT_EQ(textOf(elsewhere), complete);
}
