#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The editor's tooltip window's own look. The framework's lays a tip out on one line up to 400 pixels
// wide and then squeezes the window into the editor, which cuts off both ends of a longer tip; this one
// wraps the text to the width the editor has and keeps the tip a margin away from its edges. The frame
// and colours stay the framework's.
class TooltipLookAndFeel : public juce::LookAndFeel_V4
{
public:
    juce::Rectangle<int> getTooltipBounds(const juce::String& tipText, juce::Point<int> screenPos,
                                          juce::Rectangle<int> parentArea) override;
    void drawTooltip(juce::Graphics& g, const juce::String& text, int width, int height) override;
};
