#pragma once

#include "CheckLog.h"

#include <juce_core/juce_core.h>

// State files written by one platform's module and loaded by the other's.

// The component state (the processor's blob, then the wrapper's trailer) of a new instance with the
// output at -6 dB and bypass on. Empty when the instance could not be made.
juce::MemoryBlock saveChangedState(const juce::File& bundle, CheckLog& log);

// Loads a state saved by saveChangedState, possibly by the other platform's module, into a new
// instance, which must then save the same bytes.
void checkLoadedState(const juce::File& bundle, const juce::MemoryBlock& saved, CheckLog& log);
