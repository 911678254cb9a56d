#pragma once

#include "CheckLog.h"

#include <juce_audio_processors/juce_audio_processors.h>

// What a host sees of the module through JUCE's VST3 hosting: identity, buses, parameters, latency,
// processing in both precisions, and the component state that a host stores.
void checkHostedModule(const juce::String& moduleIdentifier, CheckLog& log);

// The component state (the processor's blob, then the wrapper's trailer) of a new instance with the
// output at -6 dB and bypass on. Empty when the instance could not be made.
juce::MemoryBlock saveChangedState(const juce::String& moduleIdentifier, CheckLog& log);

// Loads a state saved by saveChangedState, possibly by the other platform's module, into a new instance.
void checkLoadedState(const juce::String& moduleIdentifier, const juce::MemoryBlock& saved, CheckLog& log);
