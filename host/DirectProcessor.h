#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <memory>

namespace ombrix::host
{

class HostedPlugin;

// Calls the module's IAudioProcessor::process itself, with bus buffers and parameter queues of its own
// that exist before the first call, the way a DAW's audio thread does. Whatever a measurement around
// process() sees is then the module's work alone; JUCE's hosting takes no part in the call.
class DirectProcessor
{
public:
    // `plugin` stays prepared (at the precision of the buffers passed in) for as long as this is used.
    DirectProcessor(HostedPlugin& plugin, int channels);
    ~DirectProcessor();
    DirectProcessor(const DirectProcessor&) = delete;
    DirectProcessor& operator=(const DirectProcessor&) = delete;

    // Queues a host change of a parameter, by its VST3 ID, for the start of the next block.
    void setParameter(std::uint32_t parameterId, double normalised);

    // In place, as the same buffer serves as the input and the output bus. True when the module
    // reports success.
    bool process(juce::AudioBuffer<float>& buffer);
    bool process(juce::AudioBuffer<double>& buffer);

    // Hands the queued parameter changes over in a call without samples and without buses, as a host
    // flushes parameters while it processes no audio. True when the module reports success.
    bool flushParameters();

private:
    template <typename Sample>
    bool processBuffer(juce::AudioBuffer<Sample>& buffer);

    struct Calls;
    std::unique_ptr<Calls> calls;
};

} // namespace ombrix::host
