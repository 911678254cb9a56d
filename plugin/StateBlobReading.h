#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// The tree that a state blob from the host sets the parameters to, ready for the parameter state to take
// whole; an invalid tree when the blob is to be ignored: 8 bytes or fewer, another magic, a length field
// of 0 or less, text that is not well-formed UTF-8 or not XML, a second declaration, or a root tag other
// than the parameter state's (letter case aside). Whatever the bytes, every parameter the tree names
// gets a plain finite value it can hold, and one it does not name gets its default.
juce::ValueTree readStateBlob(const void* data, int sizeInBytes, const juce::AudioProcessorValueTreeState& parameters);
