#pragma once

#include <juce_graphics/juce_graphics.h>

// Namespace-scope consts: every source that includes this header gets its own copy.
namespace VumoTheme
{
const juce::Colour panelTop{0xff15171b};
const juce::Colour panelBottom{0xff0b0c0f};
const juce::Colour border{0xff292c32};
const juce::Colour accent{0xffe8a33d};
const juce::Colour textLight{0xffe9eaec};
const juce::Colour textValue{0xfff2f3f5};
const juce::Colour textMuted{0xff4f5258};
} // namespace VumoTheme
