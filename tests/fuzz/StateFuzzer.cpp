#include "VumoPluginAudioProcessor.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// The processor's state loading with arbitrary bytes, the way a host hands it a stored project. Whatever
// the bytes, the parameters stay inside their ranges, and what the processor then saves loads into a
// second instance that saves the same bytes. A hang (a parser that never returns) ends in libFuzzer's
// timeout. The framework's VST3 wrapper, which adds a trailer of its own, is fuzzed by the host tests.
namespace
{

struct Instances
{
    juce::ScopedJuceInitialiser_GUI juce;
    VumoPluginAudioProcessor loaded;
    VumoPluginAudioProcessor reloaded;
    juce::MemoryBlock baseState;
    juce::MemoryBlock otherState;
};

Instances* instances = nullptr;

bool inRange(VumoPluginAudioProcessor& processor)
{
    const auto outputValue = processor.parameters.getParameter("output")->getValue();
    const auto bypassValue = processor.parameters.getParameter("bypass")->getValue();
    return outputValue >= 0.0f && outputValue <= 1.0f && (bypassValue == 0.0f || bypassValue == 1.0f);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Kept for the whole run: a JUCE instance is far too slow to build for every input.
    instances = new Instances();
    instances->loaded.getStateInformation(instances->baseState);
    // The second instance starts each round elsewhere (-9.9 dB, bypassed), so that a load that leaves a
    // parameter as it was in one instance changes it in the other.
    auto& other = instances->reloaded;
    other.parameters.getParameter("output")->setValueNotifyingHost(
        other.parameters.getParameter("output")->convertTo0to1(-9.9f));
    other.parameters.getParameter("bypass")->setValueNotifyingHost(1.0f);
    other.getStateInformation(instances->otherState);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 1 << 16)
        return 0;
    auto& loaded = instances->loaded;
    // Every input meets the same starting states, so a crash reproduces from its input alone.
    loaded.setStateInformation(instances->baseState.getData(), static_cast<int>(instances->baseState.getSize()));

    loaded.setStateInformation(data, static_cast<int>(size));
    if (!inRange(loaded))
        std::abort();

    juce::MemoryBlock saved;
    loaded.getStateInformation(saved);
    auto& reloaded = instances->reloaded;
    reloaded.setStateInformation(instances->otherState.getData(), static_cast<int>(instances->otherState.getSize()));
    reloaded.setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    juce::MemoryBlock savedAgain;
    reloaded.getStateInformation(savedAgain);
    if (saved != savedAgain || !inRange(reloaded))
    {
        const auto textOf = [](const juce::MemoryBlock& blob) {
            return juce::String::fromUTF8(static_cast<const char*>(blob.getData()) + 8, static_cast<int>(blob.getSize()) - 9);
        };
        std::fprintf(stderr, "saved:\n%s\nsaved again:\n%s\n", textOf(saved).toRawUTF8(), textOf(savedAgain).toRawUTF8());
        std::abort();
    }
    return 0;
}
