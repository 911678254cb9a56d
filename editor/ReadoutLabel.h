#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The output readout: a label whose in-place editor keeps the label's justification, so typed text stays centred.
class ReadoutLabel : public juce::Label
{
public:
    ReadoutLabel() = default;

protected:
    juce::TextEditor* createEditorComponent() override;
};
