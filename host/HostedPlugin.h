#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>

namespace Steinberg::Vst
{
class IComponent;
}

namespace ombrix::host
{

// One plug-in instance created from a .vst3 bundle by JUCE's VST3 hosting, the way a DAW creates it:
// the module's entry points, its factory, the component and its controller. Everything runs on the
// calling thread, which must be JUCE's message thread; process() stands in for a DAW's audio thread.
class HostedPlugin
{
public:
    // Null, with a one-line reason in `error`, when the bundle holds no loadable VST3 effect.
    static std::unique_ptr<HostedPlugin> load(const juce::File& bundle, juce::String& error);

    ~HostedPlugin();
    HostedPlugin(const HostedPlugin&) = delete;
    HostedPlugin& operator=(const HostedPlugin&) = delete;

    juce::AudioPluginInstance& instance() noexcept
    {
        return *plugin;
    }
    const juce::PluginDescription& description() const noexcept
    {
        return pluginDescription;
    }

    // Asks for the same channel set on the main input and output bus; false when the module refuses.
    bool setLayout(const juce::AudioChannelSet& channels);
    bool setLayout(const juce::AudioProcessor::BusesLayout& layout);

    void prepare(double sampleRate, int maximumBlockSize, bool doublePrecision = false);
    void release();

    // Sets the component up and activates it directly, as a host does that skips setActive(false):
    // the module prepares again while it may be processing. JUCE's hosting does not learn of it, so
    // when it was not active itself, neither release() nor the destructor deactivates the component.
    // False when the module refuses the setup or the activation.
    bool activateWithoutDeactivating(double sampleRate, int maximumBlockSize, bool doublePrecision = false);

    void process(juce::AudioBuffer<float>& buffer);
    void process(juce::AudioBuffer<double>& buffer);
    // The host's own bypass switch, as JUCE's hosting drives it.
    void processBypassed(juce::AudioBuffer<float>& buffer);

    // What the module answers now through IAudioProcessor::getLatencySamples. The host's copy
    // (instance().getLatencySamples()) follows only after the module's restart request is dispatched.
    int moduleLatencySamples() const;

    // Looks a parameter up by its name as the host shows it; null when there is none.
    juce::AudioProcessorParameter* parameter(const juce::String& name) const;

    // The component's state stream as a host stores it: the processor's blob and the wrapper's trailer.
    juce::MemoryBlock componentState();
    // Hands a component state stream back the way JUCE's hosting restores a saved project.
    void setComponentState(const juce::MemoryBlock& state);

    Steinberg::Vst::IComponent* component() const noexcept;

    // Null when the module offers no editor.
    std::unique_ptr<juce::AudioProcessorEditor> createEditor();

    // JUCE inside a module opens display ":0.0" when DISPLAY is unset, so a host that shows no window
    // would depend on whatever X server owns that display, and Xlib ends the process when it goes away.
    // Points an unset DISPLAY at no display; call first thing in main, while there is one thread.
    static void detachFromDefaultDisplay();

    // Dispatches the message thread's queue, where the module's notifications to the host arrive,
    // until `done` holds or `timeoutMs` has passed. Returns `done()`.
    static bool dispatchMessagesUntil(const std::function<bool()>& done, int timeoutMs);

private:
    HostedPlugin(std::unique_ptr<juce::AudioPluginInstance> instance, const juce::PluginDescription& description);

    std::unique_ptr<juce::AudioPluginInstance> plugin;
    juce::PluginDescription pluginDescription;
    juce::MidiBuffer noMidi;
};

} // namespace ombrix::host
