#pragma once

#include "PowerButton.h"
#include "ReadoutLabel.h"
#include "TooltipLookAndFeel.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <memory>

class VumoPluginAudioProcessor;

// The plug-in's fixed-size window. Everything here lives on the message thread; the processor never calls it.
class VumoPluginAudioProcessorEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    explicit VumoPluginAudioProcessorEditor(VumoPluginAudioProcessor& processorToEdit);
    ~VumoPluginAudioProcessorEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    friend class EditorProbe; // in-process tests

    void timerCallback() override;

    void updateValueLabel();
    void commitTypedValue();
    void prepareReadoutEditor();

    juce::Font monoFont(float height) const;
    juce::Font brandFont(float height) const;

    VumoPluginAudioProcessor& audioProcessor;
    juce::Typeface::Ptr brandTypeface;
    juce::Typeface::Ptr monoTypeface;
    juce::Slider outputSlider;
    ReadoutLabel valueLabel;
    juce::Label statusLabel;
    PowerButton bypassLamp;
    std::unique_ptr<juce::Drawable> logo;
    // Declared after the knob and the lamp, so each is destroyed while its control still exists.
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> outputAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> bypassAttachment;
    // Status poll state, timer only.
    std::uint64_t lastRepairCount = 0;
    int repairHoldTicks = 0;
    bool showingRepairing = false;
    // Declared before the tooltip window, which uses it until it goes.
    TooltipLookAndFeel tooltipLook;
    juce::TooltipWindow tooltipWindow{this, 700};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VumoPluginAudioProcessorEditor)
};
