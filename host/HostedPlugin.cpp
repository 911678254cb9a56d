/*
 * Wraps a juce::AudioPluginInstance that JUCE's VST3 format creates from a bundle, and reaches
 * past it to the module's own IComponent through JUCE's extensions visitor. Layout, prepare and
 * release go through JUCE's hosting, each releasing resources first, while
 * activateWithoutDeactivating talks to the component directly. State travels as JUCE's XML wrapper
 * around the component's base64 stream, which componentState unwraps and setComponentState
 * rebuilds. The message helpers dispatch on the calling thread, which JUCE's hosting requires to
 * be its message thread.
 */
#include "HostedPlugin.h"

#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <cstdlib>

namespace ombrix::host
{

namespace
{
// How JUCE's hosting keeps a VST3 instance's state: an XML document with the component's stream,
// base64-encoded, under "IComponent".
constexpr const char* hostStateTag = "VST3PluginState";
constexpr const char* componentStateTag = "IComponent";

// JUCE calls this with the instance's format-specific extensions; only a VST3 client sets the
// component, so for any other instance it stays null.
struct ComponentFinder : juce::ExtensionsVisitor
{
    void visitVST3Client(const VST3Client& client) override
    {
        component = client.getIComponentPtr();
    }

    Steinberg::Vst::IComponent* component = nullptr;
};
} // namespace

std::unique_ptr<HostedPlugin> HostedPlugin::load(const juce::File& bundle, juce::String& error)
{
    // A VST3 bundle is a directory; a plain file or a missing path fails before JUCE is asked.
    if (!bundle.isDirectory())
    {
        error = "no VST3 bundle at " + bundle.getFullPathName();
        return nullptr;
    }

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
#if JUCE_WINDOWS
    // JUCE 7's Windows hosting opens the library inside the bundle, not the bundle itself.
    const auto moduleFile = bundle.getChildFile("Contents/x86_64-win").getChildFile(bundle.getFileName());
#else
    const auto moduleFile = bundle;
#endif
    // An empty list covers both a bundle JUCE cannot load and one holding no plug-in class.
    format.findAllTypesForFile(types, moduleFile.getFullPathName());
    if (types.isEmpty())
    {
        error = "no VST3 plug-in could be loaded from " + bundle.getFullPathName();
        return nullptr;
    }

    juce::String message;
    // Only the first class in the bundle is used; the rate and block size here are initial values
    // that prepare() replaces.
    auto instance = format.createInstanceFromDescription(*types[0], 44100.0, 512, message);
    if (instance == nullptr)
    {
        error = "could not create " + types[0]->name + " from " + bundle.getFullPathName() +
                (message.isEmpty() ? juce::String() : ": " + message);
        return nullptr;
    }
    // Built here because the constructor is private; the description is copied so it outlives the
    // types array.
    return std::unique_ptr<HostedPlugin>(new HostedPlugin(std::move(instance), *types[0]));
}

HostedPlugin::HostedPlugin(std::unique_ptr<juce::AudioPluginInstance> instance,
                           const juce::PluginDescription& description)
    : plugin(std::move(instance))
    , pluginDescription(description)
{
}

HostedPlugin::~HostedPlugin()
{
    // Releases while the instance still exists, since members are destroyed only after this body
    // runs.
    plugin->releaseResources();
}

bool HostedPlugin::setLayout(const juce::AudioChannelSet& channels)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(channels);
    layout.outputBuses.add(channels);
    return setLayout(layout);
}

bool HostedPlugin::setLayout(const juce::AudioProcessor::BusesLayout& layout)
{
    // A host changes buses only while the component is inactive.
    plugin->releaseResources();
    // False when the module rejects the layout; resources stay released either way, so prepare
    // must follow.
    return plugin->setBusesLayout(layout);
}

void HostedPlugin::prepare(double sampleRate, int maximumBlockSize, bool doublePrecision)
{
    // JUCE's hosting skips a prepare at an unchanged rate and block size, even for a new precision.
    plugin->releaseResources();
    // Precision is set while released and before prepareToPlay, which then prepares at it.
    plugin->setProcessingPrecision(doublePrecision ? juce::AudioProcessor::doublePrecision
                                                   : juce::AudioProcessor::singlePrecision);
    plugin->prepareToPlay(sampleRate, maximumBlockSize);
}

bool HostedPlugin::activateWithoutDeactivating(double sampleRate, int maximumBlockSize, bool doublePrecision)
{
    // A non-VST3 instance, or one without IAudioProcessor, gives false before anything is changed.
    Steinberg::FUnknownPtr<Steinberg::Vst::IAudioProcessor> processor(component());
    if (processor == nullptr)
        return false;
    Steinberg::Vst::ProcessSetup setup{};
    setup.processMode = Steinberg::Vst::kRealtime;
    setup.symbolicSampleSize = doublePrecision ? Steinberg::Vst::kSample64 : Steinberg::Vst::kSample32;
    setup.maxSamplesPerBlock = maximumBlockSize;
    setup.sampleRate = sampleRate;
    // The processing setup comes before activation; a refused setup leaves the component as it
    // was.
    if (processor->setupProcessing(setup) != Steinberg::kResultOk)
        return false;
    if (component()->setActive(true) != Steinberg::kResultOk)
        return false;
    // Its result is not checked: success rests on setupProcessing and setActive alone.
    processor->setProcessing(true);
    return true;
}

void HostedPlugin::release()
{
    plugin->releaseResources();
}

void HostedPlugin::process(juce::AudioBuffer<float>& buffer)
{
    plugin->processBlock(buffer, noMidi);
}

void HostedPlugin::process(juce::AudioBuffer<double>& buffer)
{
    plugin->processBlock(buffer, noMidi);
}

void HostedPlugin::processBypassed(juce::AudioBuffer<float>& buffer)
{
    plugin->processBlockBypassed(buffer, noMidi);
}

int HostedPlugin::moduleLatencySamples() const
{
    Steinberg::FUnknownPtr<Steinberg::Vst::IAudioProcessor> processor(component());
    if (processor == nullptr)
        return -1;
    // -1 marks a component without IAudioProcessor, distinct from a real latency of zero.
    return static_cast<int>(processor->getLatencySamples());
}

juce::AudioProcessorParameter* HostedPlugin::parameter(const juce::String& name) const
{
    for (auto* candidate : plugin->getParameters())
        if (candidate->getName(1024) == name)
            return candidate;
    return nullptr;
}

juce::MemoryBlock HostedPlugin::componentState()
{
    juce::MemoryBlock hostState;
    plugin->getStateInformation(hostState);

    juce::MemoryBlock stream;
    // Gives an empty block when the data is not JUCE's binary XML or holds no IComponent child.
    if (const auto xml =
            juce::AudioProcessor::getXmlFromBinary(hostState.getData(), static_cast<int>(hostState.getSize())))
        if (const auto* child = xml->getChildByName(componentStateTag))
            stream.fromBase64Encoding(child->getAllSubText());
    return stream;
}

void HostedPlugin::setComponentState(const juce::MemoryBlock& state)
{
    // Builds the wrapper with the IComponent child and nothing else.
    juce::XmlElement xml(hostStateTag);
    xml.createNewChildElement(componentStateTag)->addTextElement(state.toBase64Encoding());
    juce::MemoryBlock hostState;
    juce::AudioProcessor::copyXmlToBinary(xml, hostState);
    plugin->setStateInformation(hostState.getData(), static_cast<int>(hostState.getSize()));
}

Steinberg::Vst::IComponent* HostedPlugin::component() const noexcept
{
    // Asked afresh on every call rather than cached; null when the instance is not a VST3 client.
    ComponentFinder finder;
    plugin->getExtensions(finder);
    return finder.component;
}

std::unique_ptr<juce::AudioProcessorEditor> HostedPlugin::createEditor()
{
    if (!plugin->hasEditor())
        return nullptr;
    // Ownership of the editor passes to the caller.
    return std::unique_ptr<juce::AudioProcessorEditor>(plugin->createEditorIfNeeded());
}

void HostedPlugin::detachFromDefaultDisplay()
{
#if !JUCE_WINDOWS
    const char* display = std::getenv("DISPLAY");
    // Only an unset or empty DISPLAY is replaced; a real display is left as it is.
    if (display == nullptr || *display == '\0')
        setenv("DISPLAY", ":none", 1);
#endif
}

bool HostedPlugin::dispatchMessagesUntil(const std::function<bool()>& done, int timeoutMs)
{
    auto* messageManager = juce::MessageManager::getInstance();
    // A deadline on JUCE's millisecond counter: a 2000 ms timeout started at counter 10000 ends at
    // 12000.
    const auto endMs = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
    while (!done() && juce::Time::getMillisecondCounter() < endMs)
        messageManager->runDispatchLoopUntil(5);
    // Checked once more so that a condition met during the last slice still counts.
    return done();
}

} // namespace ombrix::host
