/*
 * Drives the plug-in module through JUCE's VST3 hosting and checks what a host would see: identity
 * and buses, parameters, latency, sample-exact delayed pass-through in float and double, and the
 * component state stream. Each check makes its own instance through createInstance, so no check
 * starts from another's settings or processing. State is read by unwrapping JUCE's XML around the
 * raw component stream and written by building that wrapper, and blob checks compare only the
 * processor's leading blob. saveChangedState and checkLoadedState are the two halves of one round
 * trip, so the stream can pass through a file between separate runs.
 */
#include "HostChecks.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <cmath>
#include <vector>

namespace
{
// latencyAt44k is the latency expected when the plug-in is prepared at this rate; a different rate
// here would need a different expected latency.
constexpr double sampleRate = 44100.0;
constexpr int blockSize = 512;
constexpr int latencyAt44k = 4385;

// This is the text expected inside the processor's blob. The space after the declaration, the
// attribute order and the number formats must match the plug-in's output byte for byte, because
// blobs are compared whole. This text is 120 bytes long, which gives the 129-byte default blob.
const juce::String defaultXml = R"(<?xml version="1.0" encoding="UTF-8"?> )"
                                R"(<PARAMS><PARAM id="bypass" value="0.0"/><PARAM id="output" value="0.0"/></PARAMS>)";
const juce::String changedXml = R"(<?xml version="1.0" encoding="UTF-8"?> )"
                                R"(<PARAMS><PARAM id="bypass" value="1.0"/><PARAM id="output" value="-6.0"/></PARAMS>)";

// Returns null, after a failed check, when the module holds anything other than exactly one
// plug-in or when creation fails; JUCE's error text becomes the failure detail.
std::unique_ptr<juce::AudioPluginInstance> createInstance(const juce::String& moduleIdentifier, CheckLog& log)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, moduleIdentifier);
    if (!log.expect(found.size() == 1, "host: finds one plug-in in the module",
                    std::to_string(found.size()) + " found in " + moduleIdentifier.toStdString()))
        return nullptr;
    juce::String error;
    auto instance = format.createInstanceFromDescription(*found[0], sampleRate, blockSize, error);
    log.expect(instance != nullptr, "host: creates an instance", error.toStdString());
    return instance;
}

Steinberg::Vst::IAudioProcessor* audioProcessorOf(juce::AudioPluginInstance& plugin)
{
    // JUCE gives access to the raw IComponent only through this visitor. visitVST3Client is called
    // only for VST3 instances, so component stays null for any other kind.
    struct ComponentVisitor : juce::ExtensionsVisitor
    {
        void visitVST3Client(const VST3Client& client) override
        {
            component = client.getIComponentPtr();
        }
        Steinberg::Vst::IComponent* component = nullptr;
    } visitor;
    plugin.getExtensions(visitor);
    auto* component = visitor.component;
    void* processor = nullptr;
    // On success queryInterface adds a reference that the caller must release, as moduleLatency
    // does right after reading.
    if (component == nullptr
        || component->queryInterface(Steinberg::Vst::IAudioProcessor::iid, &processor) != Steinberg::kResultOk)
        return nullptr;
    return static_cast<Steinberg::Vst::IAudioProcessor*>(processor);
}

// The module's answer now, not the host's copy, which follows only after a restart request.
int moduleLatency(juce::AudioPluginInstance& plugin)
{
    auto* processor = audioProcessorOf(plugin);
    // -1 is never a real latency, so a missing processor fails the latency comparison and shows a
    // recognisable value.
    if (processor == nullptr)
        return -1;
    const auto latency = static_cast<int>(processor->getLatencySamples());
    processor->release();
    return latency;
}

// JUCE's hosting keeps the component's state stream base64-encoded in its own XML.
juce::MemoryBlock componentState(juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock hostState;
    plugin.getStateInformation(hostState);
    juce::MemoryBlock stream;
    // If any step fails (no XML, or no IComponent child), stream stays empty, and the blob check
    // then fails and reports 0 bytes.
    if (auto xml = juce::AudioProcessor::getXmlFromBinary(hostState.getData(), static_cast<int>(hostState.getSize())))
        if (auto* component = xml->getChildByName("IComponent"))
            stream.fromBase64Encoding(component->getAllSubText());
    return stream;
}

void setComponentState(juce::AudioPluginInstance& plugin, const juce::MemoryBlock& stream)
{
    // Only the IComponent child is written, under the same tag name that componentState reads
    // back.
    juce::XmlElement xml("VST3PluginState");
    xml.createNewChildElement("IComponent")->addTextElement(stream.toBase64Encoding());
    juce::MemoryBlock hostState;
    juce::AudioProcessor::copyXmlToBinary(xml, hostState);
    plugin.setStateInformation(hostState.getData(), static_cast<int>(hostState.getSize()));
}

// "VC2!", the text length, the text and its zero byte.
juce::MemoryBlock expectedBlob(const juce::String& xml)
{
    const auto text = xml.toStdString();
    juce::MemoryBlock blob;
    // false makes the stream replace the block's contents rather than append to them.
    juce::MemoryOutputStream out(blob, false);
    out.write("VC2!", 4);
    // writeInt writes little-endian, which matches the littleEndianInt read in blobOf.
    out.writeInt(static_cast<int>(text.size()));
    out.write(text.data(), text.size());
    out.writeByte(0);
    // flush trims the block to exactly the bytes written, so the == comparison in checkBlob sees
    // no spare capacity.
    out.flush();
    return blob;
}

// The processor's blob at the start of a component state stream.
juce::MemoryBlock blobOf(const juce::MemoryBlock& stream)
{
    // 9 bytes is the smallest possible blob (4 magic bytes, 4 length bytes and the zero byte); a
    // shorter stream gives an empty result.
    if (stream.getSize() < 9)
        return {};
    // For the default text of 120 bytes the blob spans 120 + 9 = 129 bytes. min keeps a length
    // that is too large from reading past the end of the stream.
    const auto textLength = static_cast<std::size_t>(juce::ByteOrder::littleEndianInt(stream.begin() + 4));
    const auto size = std::min(stream.getSize(), textLength + 9);
    return juce::MemoryBlock(stream.getData(), size);
}

std::string printable(const juce::MemoryBlock& bytes)
{
    juce::String text;
    for (const auto byte : bytes)
    {
        const auto c = static_cast<unsigned char>(byte);
        // Printable ASCII is kept as is, and every other byte becomes \xNN, so the length bytes
        // and the zero terminator stay visible in failure details.
        text << (c >= 0x20 && c < 0x7f ? juce::String::charToString(static_cast<juce::juce_wchar>(c))
                                       : "\\x" + juce::String::toHexString(static_cast<int>(c)).paddedLeft('0', 2));
    }
    return text.toStdString() + " (" + std::to_string(bytes.getSize()) + " bytes)";
}

bool checkBlob(const juce::MemoryBlock& stream, const juce::String& xml, const std::string& name, CheckLog& log)
{
    const auto expected = expectedBlob(xml);
    const auto blob = blobOf(stream);
    // The whole blob is compared, including the magic, the length and the terminator, so a wrong
    // header byte fails as well.
    return log.expect(blob == expected, name, printable(blob) + " instead of " + printable(expected));
}

juce::AudioProcessorParameter* findParameter(juce::AudioPluginInstance& plugin, const juce::String& name)
{
    // Returns the first parameter whose name, cut to 64 characters, matches; returns null if none
    // does.
    for (auto* parameter : plugin.getParameters())
        if (parameter->getName(64) == name)
            return parameter;
    return nullptr;
}

void setChangedValues(juce::AudioPluginInstance& plugin)
{
    // -6 dB is three quarters of the way from -24 dB to 0 dB.
    if (auto* output = findParameter(plugin, "Output"))
        output->setValue(0.75f);
    // 1.0 is the end of Bypass that checkParameters expects to read as On.
    if (auto* bypass = findParameter(plugin, "Bypass"))
        bypass->setValue(1.0f);
}

void checkIdentityAndBuses(juce::AudioPluginInstance& plugin, CheckLog& log)
{
    const auto description = plugin.getPluginDescription();
    log.expectEqual(description.name.toStdString(), std::string("Ombrix"), "identity: name");
    log.expectEqual(description.manufacturerName.toStdString(), std::string("Vumo Audio"), "identity: vendor");
    log.expectEqual(description.version.toStdString(), std::string("1.0.0"), "identity: version");
    log.expectEqual(description.category.toStdString(), std::string("Fx|Restoration"), "identity: category");
    log.expect(!description.isInstrument, "identity: an effect, not an instrument");
    log.expect(!plugin.acceptsMidi() && !plugin.producesMidi(), "identity: no MIDI");
    log.expect(plugin.supportsDoublePrecisionProcessing(), "identity: supports double precision");
    // The comparison with 0.0 is exact, so any tail above zero fails.
    log.expectEqual(plugin.getTailLengthSeconds(), 0.0, "identity: no tail");

    log.expectEqual(plugin.getBusCount(true), 1, "buses: one input bus");
    log.expectEqual(plugin.getBusCount(false), 1, "buses: one output bus");
    // Names and layouts are read only when both counts are one, so getBus is never called for a
    // bus that does not exist.
    if (plugin.getBusCount(true) == 1 && plugin.getBusCount(false) == 1)
    {
        log.expectEqual(plugin.getBus(true, 0)->getName().toStdString(), std::string("Input"), "buses: input name");
        log.expectEqual(plugin.getBus(false, 0)->getName().toStdString(), std::string("Output"), "buses: output name");
        log.expect(plugin.getChannelLayoutOfBus(true, 0) == juce::AudioChannelSet::stereo()
                       && plugin.getChannelLayoutOfBus(false, 0) == juce::AudioChannelSet::stereo(),
                   "buses: stereo by default");
    }

    struct LayoutRow
    {
        const char* name;
        juce::AudioChannelSet in, out;
        bool supported;
    };
    const LayoutRow rows[] = {
        {"mono to mono", juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono(), true},
        {"stereo to stereo", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo(), true},
        {"mono to stereo", juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo(), false},
        {"stereo to mono", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono(), false},
        {"5.1 to 5.1", juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::create5point1(), false},
    };
    // Each layout is tried on its own, with one input bus and one output bus; only the matching
    // mono and stereo pairs are expected to be supported.
    for (const auto& row : rows)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(row.in);
        layout.outputBuses.add(row.out);
        log.expectEqual(plugin.checkBusesLayoutSupported(layout), row.supported,
                        std::string("buses: layout ") + row.name);
    }
}

void checkParameters(juce::AudioPluginInstance& plugin, CheckLog& log)
{
    struct TextRow
    {
        float normalised;
        const char* text;
    };
    struct ParameterRow
    {
        const char* name;
        const char* label;
        float defaultValue;
        std::vector<TextRow> texts;
    };
    const ParameterRow rows[] = {
        {"Output", "dB", 1.0f, {{0.0f, "-24.0"}, {0.5f, "-12.0"}, {0.75f, "-6.0"}, {1.0f, "0.0"}}},
        {"Bypass", "", 0.0f, {{0.0f, "Off"}, {1.0f, "On"}}},
    };

    const auto& parameters = plugin.getParameters();
    // Rows are matched to parameters by index, so this count check also keeps rows[index] below
    // within the table.
    if (!log.expectEqual(parameters.size(), static_cast<int>(std::size(rows)), "parameters: count"))
        return;
    for (int index = 0; index < parameters.size(); ++index)
    {
        const auto& row = rows[index];
        auto* parameter = parameters[index];
        const std::string prefix = "parameters: " + std::to_string(index) + " " + row.name + " ";
        log.expectEqual(parameter->getName(64).toStdString(), std::string(row.name), prefix + "name");
        log.expectEqual(parameter->getLabel().toStdString(), std::string(row.label), prefix + "label");
        // Output's default of 1.0 is the top of its range, which the text rows show as 0.0 dB.
        log.expectEqual(parameter->getDefaultValue(), row.defaultValue, prefix + "default");
        log.expectEqual(parameter->getValue(), row.defaultValue, prefix + "starts at its default");
        log.expect(parameter->isAutomatable(), prefix + "automatable");
        for (const auto& text : row.texts)
            log.expectEqual(parameter->getText(text.normalised, 64).toStdString(), std::string(text.text),
                            prefix + "text at " + std::to_string(text.normalised));
    }
    // parameters[1] is Bypass because of the row order above; the index is safe only because the
    // count check passed.
    log.expect(plugin.getBypassParameter() == parameters[1], "parameters: Bypass is the host's bypass switch");
}

// Signals without flat stretches: nothing to repair, so the output is the input one latency later.
template <typename Sample>
std::vector<std::vector<Sample>> testSignal(int numSamples)
{
    std::vector<std::vector<Sample>> channels(2, std::vector<Sample>(static_cast<std::size_t>(numSamples)));
    for (int ch = 0; ch < 2; ++ch)
        for (int n = 0; n < numSamples; ++n)
        {
            const double t = n / sampleRate;
            // Channel 0 carries 440 Hz and channel 1 carries 550 Hz, and the 3117 Hz tone is
            // phase-shifted by ch radians, so the two channels differ and a swap of channels would
            // show.
            const double value = 0.3 * std::sin(2.0 * juce::MathConstants<double>::pi * (440.0 + 110.0 * ch) * t)
                               + 0.05 * std::sin(2.0 * juce::MathConstants<double>::pi * 3117.0 * t + ch);
            channels[static_cast<std::size_t>(ch)][static_cast<std::size_t>(n)] = static_cast<Sample>(value);
        }
    return channels;
}

template <typename Sample>
void checkDelayedPassThrough(const juce::String& moduleIdentifier, const char* precision, CheckLog& log)
{
    const std::string prefix = std::string("processing ") + precision + ": ";
    auto plugin = createInstance(moduleIdentifier, log);
    if (plugin == nullptr)
        return;
    constexpr bool isDouble = std::is_same_v<Sample, double>;
    // The precision is set before prepareToPlay, so the host prepares the plug-in in that
    // precision.
    plugin->setProcessingPrecision(isDouble ? juce::AudioProcessor::doublePrecision
                                            : juce::AudioProcessor::singlePrecision);
    plugin->prepareToPlay(sampleRate, blockSize);
    log.expect(plugin->isUsingDoublePrecision() == isDouble, prefix + "host runs the requested precision");
    // The latency is read first from the module itself and then from the host's copy; both must
    // already agree right after prepare.
    log.expectEqual(moduleLatency(*plugin), latencyAt44k, prefix + "latency after prepare at 44.1 kHz");
    log.expectEqual(plugin->getLatencySamples(), latencyAt44k, prefix + "latency seen by the host");

    // 4385 + 16 × 512 = 12577 samples, which makes 24 full blocks and a last block of 289 samples,
    // so the output holds 8192 samples of delayed input.
    const int numSamples = latencyAt44k + 16 * blockSize;
    const auto input = testSignal<Sample>(numSamples);
    std::vector<std::vector<Sample>> output(2, std::vector<Sample>(static_cast<std::size_t>(numSamples)));
    juce::AudioBuffer<Sample> buffer(2, blockSize);
    juce::MidiBuffer midi;
    for (int start = 0; start < numSamples; start += blockSize)
    {
        const int count = std::min(blockSize, numSamples - start);
        // The arguments are keepExistingContent false, clearExtraSpace false and avoidReallocating
        // true, so the shorter last block reuses the same storage.
        buffer.setSize(2, count, false, false, true);
        for (int ch = 0; ch < 2; ++ch)
            buffer.copyFrom(ch, 0, input[static_cast<std::size_t>(ch)].data() + start, count);
        // processBlock works on the buffer in place, so the copy below reads the processed
        // samples.
        plugin->processBlock(buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            std::copy_n(buffer.getReadPointer(ch), count, output[static_cast<std::size_t>(ch)].begin() + start);
    }
    plugin->releaseResources();

    for (int ch = 0; ch < 2; ++ch)
    {
        const auto& in = input[static_cast<std::size_t>(ch)];
        const auto& out = output[static_cast<std::size_t>(ch)];
        int firstMismatch = -1;
        for (int n = 0; n < numSamples && firstMismatch < 0; ++n)
        {
            // The check is exact equality, with no tolerance. The first 4385 output samples must
            // be exactly zero, and output sample 5000, for example, must equal input sample 615.
            const Sample expected = n < latencyAt44k ? Sample(0) : in[static_cast<std::size_t>(n - latencyAt44k)];
            if (out[static_cast<std::size_t>(n)] != expected)
                firstMismatch = n;
        }
        // firstMismatch stays -1 when every sample matched, and the detail is printed only on
        // failure.
        log.expect(firstMismatch < 0, prefix + "channel " + std::to_string(ch) + " is the input delayed by exactly "
                                          + std::to_string(latencyAt44k) + " samples",
                   "first difference at sample " + std::to_string(firstMismatch));
    }
}
} // namespace

void checkHostedModule(const juce::String& moduleIdentifier, CheckLog& log)
{
    if (auto plugin = createInstance(moduleIdentifier, log))
    {
        // The latency is read before any prepareToPlay has been called on this instance.
        log.expectEqual(moduleLatency(*plugin), latencyAt44k, "latency: before the first prepare");
        checkIdentityAndBuses(*plugin, log);
    }
    // A second instance starts fresh, so the parameter and default-state checks run on an instance
    // that has not yet been touched.
    if (auto plugin = createInstance(moduleIdentifier, log))
    {
        checkParameters(*plugin, log);
        checkBlob(componentState(*plugin), defaultXml, "state: a new instance saves the 129-byte default blob", log);
    }
    checkDelayedPassThrough<float>(moduleIdentifier, "float", log);
    checkDelayedPassThrough<double>(moduleIdentifier, "double", log);
}

juce::MemoryBlock saveChangedState(const juce::String& moduleIdentifier, CheckLog& log)
{
    auto plugin = createInstance(moduleIdentifier, log);
    if (plugin == nullptr)
        return {};
    setChangedValues(*plugin);
    auto stream = componentState(*plugin);
    // The blob is 130 bytes because output's text grows from 0.0 to -6.0, one byte longer than the
    // default, while bypass keeps the same length.
    checkBlob(stream, changedXml, "state: -6 dB with bypass on saves the 130-byte blob", log);
    // The whole stream is returned, including what follows the blob, so the loading side can
    // compare it byte for byte.
    return stream;
}

void checkLoadedState(const juce::String& moduleIdentifier, const juce::MemoryBlock& saved, CheckLog& log)
{
    auto plugin = createInstance(moduleIdentifier, log);
    if (plugin == nullptr)
        return;
    setComponentState(*plugin, saved);
    auto* output = findParameter(*plugin, "Output");
    auto* bypass = findParameter(*plugin, "Bypass");
    // Output is allowed a 1e-6 tolerance, while bypass must be exactly 1.
    log.expect(output != nullptr && std::abs(output->getValue() - 0.75f) < 1.0e-6f,
               "state: loaded output is -6 dB");
    log.expect(bypass != nullptr && bypass->getValue() == 1.0f, "state: loaded bypass is on");
    const auto again = componentState(*plugin);
    checkBlob(again, changedXml, "state: saving the loaded state gives the same blob", log);
    // Beyond the blob, the whole stream, including whatever follows the blob, must come back
    // unchanged from the save.
    log.expect(again == saved, "state: saving the loaded state gives the same component stream",
               printable(again) + " instead of " + printable(saved));
}
