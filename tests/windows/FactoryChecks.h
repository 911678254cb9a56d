#pragma once

#include "CheckLog.h"

#include <juce_core/juce_core.h>

// The module's entry points and the factory's published identity, read the way any VST3 host reads
// them, without JUCE's hosting in between.
void checkFactory(const juce::File& moduleLibrary, CheckLog& log);
