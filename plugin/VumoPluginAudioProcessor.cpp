#include "VumoPluginAudioProcessor.h"

#include "RepairWorker.h"
#include "VumoPluginAudioProcessorEditor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace
{
constexpr double repairSeconds = 0.06;
constexpr std::uint64_t iterationsPerFrame = 32;
constexpr double channelPhases[2] = {0.0, 0.5};

std::uint64_t fftOversamplingFor(double sampleRate)
{
    return sampleRate >= 80000.0 ? 1 : 2;
}

double gainFromDb(float outputDb)
{
    return juce::Decibels::decibelsToGain(static_cast<double>(outputDb));
}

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

    for (std::size_t ch = 0; ch < engines.size(); ++ch)
        engines[ch].prepare(44100.0, repairSeconds, iterationsPerFrame, channelPhases[ch], fftOversamplingFor(44100.0));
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

namespace
{
// Whether `text` is well-formed UTF-8: no sequence cut short, no overlong form, no surrogate, nothing
// above U+10FFFF.
bool isWellFormedUtf8(const unsigned char* text, int length)
{
    for (int i = 0; i < length;)
    {
        const auto lead = text[i];
        if (lead < 0x80)
        {
            ++i;
            continue;
        }
        // The range of the second byte, then how many bytes follow in 0x80..0xbf after it.
        unsigned char low = 0x80;
        unsigned char high = 0xbf;
        int more = 0;
        if (lead >= 0xc2 && lead <= 0xdf)
            more = 0;
        else if (lead >= 0xe0 && lead <= 0xef)
        {
            more = 1;
            low = lead == 0xe0 ? 0xa0 : 0x80;
            high = lead == 0xed ? 0x9f : 0xbf;
        }
        else if (lead >= 0xf0 && lead <= 0xf4)
        {
            more = 2;
            low = lead == 0xf0 ? 0x90 : 0x80;
            high = lead == 0xf4 ? 0x8f : 0xbf;
        }
        else
            return false;
        if (i + 1 + more >= length || text[i + 1] < low || text[i + 1] > high)
            return false;
        for (int k = 2; k <= more + 1; ++k)
            if (text[i + k] < 0x80 || text[i + k] > 0xbf)
                return false;
        i += more + 2;
    }
    return true;
}

// The blob as the framework's XML parser can read it safely, or nothing where the blob holds no text
// the parser would take or text it cannot take safely. The parser reads its text only up to the first
// zero byte, but on some damaged texts it steps over that byte (after "&#x", or inside a UTF-8
// sequence cut short) and reads on past the end of its buffer: the copy holds the text up to its first
// zero byte, followed by zero bytes to spare. Refused outright: a second declaration inside the
// document, on which the parser never returns, and text that is not well-formed UTF-8 (an overlong
// form in a name comes back changed from the next save). A blob we wrote has one declaration, at its
// start, and well-formed UTF-8.
juce::MemoryBlock parsableCopyOf(const void* data, int sizeInBytes)
{
    constexpr int spareZeros = 16;
    if (sizeInBytes <= 8 || std::memcmp(data, "VC2!", 4) != 0)
        return {};
    const auto* text = static_cast<const char*>(data) + 8;
    // The parser gets min(size - 8, length field) bytes; a length of 0 or less gives it nothing.
    const auto length = static_cast<int>(juce::ByteOrder::littleEndianInt(text - 4));
    const auto parsed = std::min(sizeInBytes - 8, length);
    if (parsed <= 0)
        return {};
    const auto readable = static_cast<int>(std::find(text, text + parsed, '\0') - text);
    for (int i = 1; i + 1 < readable; ++i)
        if (text[i] == '<' && text[i + 1] == '?')
            return {};
    if (readable == 0 || !isWellFormedUtf8(reinterpret_cast<const unsigned char*>(text), readable) ||
        readable > std::numeric_limits<int>::max() - 8 - spareZeros)
        return {};

    juce::MemoryBlock copy(static_cast<std::size_t>(8 + readable + spareZeros), true);
    auto* bytes = static_cast<char*>(copy.getData());
    std::memcpy(bytes, "VC2!", 4);
    const auto field = static_cast<juce::uint32>(readable + spareZeros);
    for (int i = 0; i < 4; ++i)
        bytes[4 + i] = static_cast<char>((field >> (8 * i)) & 0xff);
    std::memcpy(bytes + 8, text, static_cast<std::size_t>(readable));
    return copy;
}

// The parameter state reads an attribute that a child repeats at its first place, and the next save
// writes it once, with its last text: each child keeps only the first of each, so that the state it
// saves sets what this load set.
void keepFirstOfEachAttribute(juce::ValueTree& child)
{
    juce::NamedValueSet firsts;
    for (int i = 0; i < child.getNumProperties(); ++i)
    {
        const auto name = child.getPropertyName(i);
        if (!firsts.contains(name))
            firsts.set(name, child.getProperty(name));
    }
    if (firsts.size() == child.getNumProperties())
        return;
    child.removeAllProperties(nullptr);
    for (const auto& attribute : firsts)
        child.setProperty(attribute.name, attribute.value, nullptr);
}

// The finite number that the whole of `text` spells (blanks around it aside), read the same whatever
// the host's locale. The framework's own reading overflows an int on a long exponent.
std::optional<double> plainNumberIn(const juce::String& text)
{
    const auto trimmed = text.trim().toStdString();
    const auto* first = trimmed.data();
    const auto* last = first + trimmed.size();
    if (first != last && *first == '+')
        ++first;
    double number = 0.0;
    const auto [end, error] = std::from_chars(first, last, number);
    if (error != std::errc() || end != last || !std::isfinite(number))
        return std::nullopt;
    return number;
}

// Every child that names a parameter sets it, whatever its type, so each one must carry a value the
// parameter can take: a plain finite number. Anything else ("nan", "abc") would reach the host and the
// audio path as is, so it becomes the parameter's default. A number is stored as the value the
// parameter then holds (inside its range, on its steps): the parameter state keeps the child's own text
// when the parameter does not change, and the next load would then set another value. For the same
// reason a parameter that no child names gets a child at its default.
void sanitiseParameterValues(juce::ValueTree& tree, const juce::AudioProcessorValueTreeState& parameters)
{
    static const juce::Identifier idId("id");
    static const juce::Identifier valueId("value");
    const auto defaultOf = [](const juce::RangedAudioParameter& parameter) {
        return static_cast<double>(parameter.convertFrom0to1(parameter.getDefaultValue()));
    };
    const auto legalValueOf = [](const juce::RangedAudioParameter& parameter, double value) {
        return static_cast<double>(parameter.convertFrom0to1(parameter.convertTo0to1(static_cast<float>(value))));
    };

    juce::StringArray named;
    for (auto child : tree)
    {
        keepFirstOfEachAttribute(child);
        const auto id = child.getProperty(idId).toString();
        const auto* parameter = parameters.getParameter(id);
        if (parameter == nullptr)
            continue;
        named.addIfNotAlreadyThere(id);
        const auto number = plainNumberIn(child.getProperty(valueId).toString());
        const double value = number.has_value() ? legalValueOf(*parameter, *number) : defaultOf(*parameter);
        child.setProperty(valueId, value, nullptr);
    }

    // In the order of their IDs, as the parameter state adds children.
    std::vector<const juce::RangedAudioParameter*> unnamed;
    for (const auto* parameter : parameters.processor.getParameters())
        if (const auto* ranged = dynamic_cast<const juce::RangedAudioParameter*>(parameter))
            if (!named.contains(ranged->paramID))
                unnamed.push_back(ranged);
    std::sort(unnamed.begin(), unnamed.end(), [](const auto* a, const auto* b) { return a->paramID < b->paramID; });
    for (const auto* parameter : unnamed)
        tree.appendChild(juce::ValueTree("PARAM", {{idId, parameter->paramID}, {valueId, defaultOf(*parameter)}}),
                         nullptr);
}
} // namespace

void VumoPluginAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    const auto blob = parsableCopyOf(data, sizeInBytes);
    if (blob.isEmpty())
        return;
    const auto xml = getXmlFromBinary(blob.getData(), static_cast<int>(blob.getSize()));
    if (xml == nullptr || !xml->hasTagName(parameters.state.getType()))
        return;
    auto tree = juce::ValueTree::fromXml(*xml);
    sanitiseParameterValues(tree, parameters);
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

    dryDelaySamples = std::max(1, reportedLatency);
    const auto rings = static_cast<std::size_t>(std::max(1, getTotalNumInputChannels()));
    dryDelayLines.assign(rings, std::vector<double>(static_cast<std::size_t>(dryDelaySamples), 0.0));
    dryDelayWritePositions.assign(rings, 0);

    bypassMix.rampSamples = std::max(1, static_cast<int>(std::floor(sampleRate * 0.01 + 0.5)));
    bypassMix.remaining = 0;
    bypassMix.current = bypassMix.target = bypassed ? 1.0 : 0.0;

    outputGain.reset(sampleRate, 0.02);
    outputGain.setCurrentAndTargetValue(gainFromDb(outputDb->load()));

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
