#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The bypass lamp. Toggle state on means bypassed: a lit dot with a halo while active, a hollow ring while bypassed.
class PowerButton : public juce::Button
{
public:
    PowerButton();

    void paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
};
