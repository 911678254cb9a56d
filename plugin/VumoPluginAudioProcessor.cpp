/*
 * Implements the plug-in's audio processor. Two engines, one per channel, produce the processed
 * samples, and a dry ring per channel delays the input by the reported latency so the two line up.
 * A cross-fade blends toward that delayed dry signal for bypass. prepareToPlay stops the repair
 * thread, re-prepares the engines, sizes the rings and ramps, clears the counters and restarts the
 * thread. processSamples handles float and double blocks alike, and any exception sets the sticky
 * repairFailed, after which the dry signal is output until the next prepareToPlay.
 */
#include "VumoPluginAudioProcessor.h"

#include "RepairWorker.h"
#include "StateBlobReading.h"
#include "VumoPluginAudioProcessorEditor.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
constexpr double repairSeconds = 0.06;
constexpr std::uint64_t iterationsPerFrame = 32;
// Engine 0 gets phase 0.0 and engine 1 phase 0.5; a mono input runs engine 0 alone.
constexpr double channelPhases[2] = {0.0, 0.5};

std::uint64_t fftOversamplingFor(double sampleRate)
{
    // For example 96 kHz gives 1, and 44.1 or 48 kHz give 2.
    return sampleRate >= 80000.0 ? 1 : 2;
}

double gainFromDb(float outputDb)
{
    // For example -6 dB gives about 0.501, and the parameter's floor of -24 dB gives about 0.063.
    return juce::Decibels::decibelsToGain(static_cast<double>(outputDb));
}

// On its last step the ramp lands exactly on target, so the mix reaches exactly 0.0 or 1.0 and
// processSamples takes its unblended paths.
double advance(MixRamp& ramp) noexcept
{
    if (ramp.remaining > 0)
    {
        --ramp.remaining;
        ramp.current = ramp.current + ramp.step;
        if (ramp.remaining == 0)
            ramp.current = ramp.target;
    }
    else
    {
        ramp.current = ramp.target;
    }
    return ramp.current;
}

void retarget(MixRamp& ramp, double target) noexcept
{
    if (target != ramp.target)
    {
        ramp.target = target;
        ramp.remaining = ramp.rampSamples;
        // A new target restarts a full ramp from wherever current is: at 0.5, halfway through a
        // 480-sample fade, a return to 0.0 steps by -0.5/480. An unchanged target leaves a running
        // ramp alone.
        ramp.step = (target - ramp.current) / ramp.rampSamples;
    }
}
} // namespace

VumoPluginAudioProcessor::VumoPluginAudioProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true))
    , parameters(*this, nullptr, "PARAMS", createParameterLayout())
{
    outputDb = parameters.getRawParameterValue("output");
    bypassValue = parameters.getRawParameterValue("bypass");
    bypassParameter = parameters.getParameter("bypass");

    // The engines are prepared at 44.1 kHz here so that a latency can be reported before the host
    // calls prepareToPlay.
    for (std::size_t ch = 0; ch < engines.size(); ++ch)
        engines[ch].prepare(44100.0, repairSeconds, iterationsPerFrame, channelPhases[ch], fftOversamplingFor(44100.0));
    // The reported latency is engine 0's alone, and the dry ring uses the same value.
    setLatencySamples(static_cast<int>(engines[0].totalLatency));
}

VumoPluginAudioProcessor::~VumoPluginAudioProcessor()
{
    stopRepairWorker();
}

juce::AudioProcessorValueTreeState::ParameterLayout VumoPluginAudioProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add(std::make_unique<juce::AudioParameterFloat>(
        juce::ParameterID{"output", 1}, "Output", juce::NormalisableRange<float>(-24.0f, 0.0f, 0.1f, 1.0f, false), 0.0f,
        juce::AudioParameterFloatAttributes().withLabel("dB")));
    layout.add(std::make_unique<juce::AudioParameterBool>(juce::ParameterID{"bypass", 1}, "Bypass", false,
                                                          juce::AudioParameterBoolAttributes()));
    return layout;
}

const juce::String VumoPluginAudioProcessor::getName() const
{
    return "Ombrix";
}

bool VumoPluginAudioProcessor::supportsDoublePrecisionProcessing() const
{
    return true;
}

double VumoPluginAudioProcessor::getTailLengthSeconds() const
{
    return 0.0;
}

bool VumoPluginAudioProcessor::acceptsMidi() const
{
    return false;
}

bool VumoPluginAudioProcessor::producesMidi() const
{
    return false;
}

bool VumoPluginAudioProcessor::isMidiEffect() const
{
    return false;
}

juce::AudioProcessorParameter* VumoPluginAudioProcessor::getBypassParameter() const
{
    return bypassParameter;
}

juce::AudioProcessorEditor* VumoPluginAudioProcessor::createEditor()
{
    return new VumoPluginAudioProcessorEditor(*this);
}

bool VumoPluginAudioProcessor::hasEditor() const
{
    return true;
}

int VumoPluginAudioProcessor::getNumPrograms()
{
    return 1;
}

int VumoPluginAudioProcessor::getCurrentProgram()
{
    return 0;
}

void VumoPluginAudioProcessor::setCurrentProgram(int) {}

const juce::String VumoPluginAudioProcessor::getProgramName(int)
{
    return "Default";
}

void VumoPluginAudioProcessor::changeProgramName(int, const juce::String&) {}

bool VumoPluginAudioProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();
    if (in != out)
        return false;
    return in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo();
}

void VumoPluginAudioProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    // copyState takes the parameter state's lock only for the copy; the blob is built outside it.
    const auto state = parameters.copyState();
    if (const auto xml = state.createXml())
        copyXmlToBinary(*xml, destData);
}

void VumoPluginAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    const auto tree = readStateBlob(data, sizeInBytes, parameters);
    // An invalid tree, from a blob that readStateBlob rejects, leaves the current parameters as
    // they are.
    if (tree.isValid())
        parameters.replaceState(tree);
}

void VumoPluginAudioProcessor::prepareToPlay(double sampleRate, int)
{
    // The engines' task lists are rebuilt below: no repair thread may touch them meanwhile.
    stopRepairWorker();

    const auto oversampling = fftOversamplingFor(sampleRate);
    for (std::size_t ch = 0; ch < engines.size(); ++ch)
        engines[ch].prepare(sampleRate, repairSeconds, iterationsPerFrame, channelPhases[ch], oversampling);

    const auto reportedLatency = static_cast<int>(engines[0].totalLatency);
    setLatencySamples(reportedLatency);

    // The delay is at least one sample, so the modulo in processSamples never divides by zero.
    // With a latency of 3, the dry sample at step i is the input from step i - 3.
    dryDelaySamples = std::max(1, reportedLatency);
    const auto rings = static_cast<std::size_t>(std::max(1, getTotalNumInputChannels()));
    dryDelayLines.assign(rings, std::vector<double>(static_cast<std::size_t>(dryDelaySamples), 0.0));
    dryDelayWritePositions.assign(rings, 0);

    // The bypass fade is 10 ms rounded to whole samples: 480 at 48 kHz and 441 at 44.1 kHz. It
    // starts at rest on the current bypass state, so preparing again causes no fade.
    bypassMix.rampSamples = std::max(1, static_cast<int>(std::floor(sampleRate * 0.01 + 0.5)));
    bypassMix.remaining = 0;
    bypassMix.current = bypassMix.target = bypassed ? 1.0 : 0.0;

    // The gain ramp is 20 ms and starts at the parameter's current value, so playback does not
    // fade in.
    outputGain.reset(sampleRate, 0.02);
    outputGain.setCurrentAndTargetValue(gainFromDb(outputDb->load()));

    // Both are cleared while no repair thread exists, and the thread is started only afterwards.
    repairedSampleCount.store(0);
    repairFailed.store(false);

    startRepairWorker();
}

void VumoPluginAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    processSamples(buffer);
}

void VumoPluginAudioProcessor::processBlock(juce::AudioBuffer<double>& buffer, juce::MidiBuffer&)
{
    processSamples(buffer);
}

template <typename Sample>
void VumoPluginAudioProcessor::processSamples(juce::AudioBuffer<Sample>& buffer)
{
    try
    {
        juce::ScopedNoDenormals noDenormals;

        // An offline render (a host's export) must not depend on machine load: there every repair
        // is finished in time, by the audio thread if need be. Hosts switch modes between blocks.
        const bool offline = isNonRealtime();
        for (auto& engine : engines)
            engine.setFinishTasksAtDeadline(offline, &repairFailed);

        outputGain.setTargetValue(gainFromDb(outputDb->load()));
        bypassed = bypassValue->load() >= 0.5f;
        retarget(bypassMix, bypassed ? 1.0 : 0.0);

        const int numChannels = buffer.getNumChannels();
        const int numSamples = buffer.getNumSamples();
        // Never index past the dry rings that prepareToPlay made (none before the first one).
        const int processed = std::min({numChannels, 2, static_cast<int>(dryDelayLines.size())});

        const Sample* reads[2] = {};
        Sample* writes[2] = {};
        for (int ch = 0; ch < processed; ++ch)
        {
            reads[ch] = buffer.getReadPointer(ch);
            writes[ch] = buffer.getWritePointer(ch);
        }

        std::uint64_t repairedInBlock = 0;
        for (int i = 0; i < numSamples; ++i)
        {
            double x[2] = {};
            ombrix::ScheduledOmbrixEngine::SampleResult results[2] = {};
            for (int ch = 0; ch < processed; ++ch)
                x[ch] = static_cast<double>(reads[ch][i]);

            if (!repairFailed.load())
            {
                try
                {
                    for (int ch = 0; ch < processed; ++ch)
                        results[ch] = engines[static_cast<std::size_t>(ch)].processSample(x[ch]);
                }
                catch (...)
                {
                    // The results stay zeroed, so they are not valid, and this sample and every
                    // later one take the dry path.
                    repairFailed.store(true);
                }
            }
            const bool failed = repairFailed.load();

            const double gain = outputGain.getNextValue();
            const double mix = advance(bypassMix);

            for (int ch = 0; ch < processed; ++ch)
            {
                auto& ring = dryDelayLines[static_cast<std::size_t>(ch)];
                auto& position = dryDelayWritePositions[static_cast<std::size_t>(ch)];
                // The value read before it is overwritten is the input from exactly
                // dryDelaySamples samples ago.
                const double dry = ring[static_cast<std::size_t>(position)];
                ring[static_cast<std::size_t>(position)] = x[ch];
                position = (position + 1) % dryDelaySamples;

                const auto& result = results[ch];
                const double wet = (failed || !result.valid) ? dry : result.outputSample;
                const double gainedWet = gain * wet;
                // At rest the blend is skipped, so a non-finite dry sample cannot reach the processed
                // output, and full bypass returns the delayed input exactly.
                double y;
                if (mix == 0.0)
                    y = gainedWet;
                else if (mix == 1.0)
                    y = dry;
                else
                    y = gainedWet + (dry - gainedWet) * mix;
                writes[ch][i] = static_cast<Sample>(y);

                if (!failed && result.repaired)
                    ++repairedInBlock;
            }

            for (int ch = processed; ch < numChannels; ++ch)
                buffer.getWritePointer(ch)[i] = Sample(0);
        }

        if (repairedInBlock > 0)
            repairedSampleCount.fetch_add(repairedInBlock);
    }
    catch (...)
    {
        // Any other exception silences the whole block and leaves the failure set until the next
        // prepareToPlay.
        repairFailed.store(true);
        buffer.clear();
    }
}

template void VumoPluginAudioProcessor::processSamples<float>(juce::AudioBuffer<float>&);
template void VumoPluginAudioProcessor::processSamples<double>(juce::AudioBuffer<double>&);

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VumoPluginAudioProcessor();
}
