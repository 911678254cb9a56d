#include "VumoPluginAudioProcessorEditor.h"

#include "BinaryData.h"
#include "VumoLogo.h"
#include "VumoPluginAudioProcessor.h"
#include "VumoTheme.h"

#include <algorithm>

namespace
{
// JUCE 7 dereferences the typeface when a font is made from one, so font data that failed to load falls back
// to the default typeface at the same height instead.
juce::Font fontFrom(const juce::Typeface::Ptr& typeface, float height)
{
    if (typeface == nullptr)
        return juce::Font(height);

    return juce::Font(typeface).withHeight(height);
}
} // namespace

VumoPluginAudioProcessorEditor::VumoPluginAudioProcessorEditor(VumoPluginAudioProcessor& processorToEdit)
    : juce::AudioProcessorEditor(processorToEdit)
    , audioProcessor(processorToEdit)
{
    brandTypeface = juce::Typeface::createSystemTypefaceFor(
        BinaryData::SpaceGroteskMedium_ttf, static_cast<size_t>(BinaryData::SpaceGroteskMedium_ttfSize));
    monoTypeface = juce::Typeface::createSystemTypefaceFor(BinaryData::IBMPlexMonoRegular_ttf,
                                                           static_cast<size_t>(BinaryData::IBMPlexMonoRegular_ttfSize));
    logo = juce::Drawable::createFromImageData(logoSvg, logoSvgBytes);

    outputSlider.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
    outputSlider.setComponentID("output-slider");
    outputSlider.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
    outputSlider.setColour(juce::Slider::rotarySliderFillColourId, VumoTheme::accent);
    outputSlider.setColour(juce::Slider::rotarySliderOutlineColourId, juce::Colour(0xff3a3d42));
    outputSlider.setColour(juce::Slider::thumbColourId, VumoTheme::accent);
    outputSlider.setDoubleClickReturnValue(true, 0.0);
    addAndMakeVisible(outputSlider);

    outputAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(audioProcessor.parameters,
                                                                                              "output", outputSlider);

    valueLabel.setJustificationType(juce::Justification::centred);
    valueLabel.setComponentID("output-value");
    valueLabel.setColour(juce::Label::textColourId, VumoTheme::textValue);
    valueLabel.setFont(monoFont(20.0f));
    // Losing focus commits what was typed, like Return.
    valueLabel.setEditable(true, true, false);
    valueLabel.setMouseCursor(juce::MouseCursor::IBeamCursor);
    valueLabel.setTooltip("Click to type an output level from -24.0 to 0.0 dB");
    valueLabel.setColour(juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    valueLabel.setColour(juce::TextEditor::backgroundColourId, juce::Colours::transparentBlack);
    valueLabel.setColour(juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
    valueLabel.setColour(juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
    valueLabel.setColour(juce::TextEditor::textColourId, VumoTheme::textValue);
    // The default look-and-feel names a text-when-editing colour, which the label copies over the
    // text editor's own when it opens the editor; give it the same value so typed text keeps it.
    valueLabel.setColour(juce::Label::textWhenEditingColourId, VumoTheme::textValue);
    valueLabel.setColour(juce::TextEditor::highlightColourId, VumoTheme::accent.withAlpha(0.3f));
    valueLabel.onEditorShow = [this] { prepareReadoutEditor(); };
    valueLabel.onTextChange = [this] { commitTypedValue(); };
    addAndMakeVisible(valueLabel);

    statusLabel.setJustificationType(juce::Justification::centred);
    statusLabel.setComponentID("repair-status");
    statusLabel.setColour(juce::Label::textColourId, VumoTheme::textMuted);
    statusLabel.setFont(monoFont(10.5f));
    statusLabel.setText("READY", juce::dontSendNotification);
    addAndMakeVisible(statusLabel);

    addAndMakeVisible(bypassLamp);
    bypassLamp.setComponentID("bypass-lamp");
    bypassAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment>(audioProcessor.parameters,
                                                                                              "bypass", bypassLamp);

    // Installed after the attachment, so the attachment's first sync of the knob does not run it.
    outputSlider.onValueChange = [this] { updateValueLabel(); };
    updateValueLabel();

    // The tooltip window alone: the editor and its controls keep the framework's look.
    tooltipWindow.setLookAndFeel(&tooltipLook);

    // Repairs counted while no window was open must not show as "REPAIRING" now.
    lastRepairCount = audioProcessor.repairedSampleCount.load();
    startTimer(33);
    setSize(300, 360);
}

VumoPluginAudioProcessorEditor::~VumoPluginAudioProcessorEditor()
{
    // Before any member goes: no tick may reach a half-destroyed editor.
    stopTimer();
}

void VumoPluginAudioProcessorEditor::resized()
{
    auto area = getLocalBounds().reduced(18);
    area.removeFromTop(24);    // title row, painted
    area.removeFromBottom(30); // footer with logo and version, painted
    area.removeFromTop(22);    // caption band, painted

    statusLabel.setBounds(area.removeFromBottom(20));
    area.removeFromBottom(6);
    valueLabel.setBounds(area.removeFromBottom(28));

    const auto side = std::min(area.getWidth(), area.getHeight());
    outputSlider.setBounds(area.withSizeKeepingCentre(side, side));

    bypassLamp.setBounds(12, 22, 16, 16);
}

juce::Font VumoPluginAudioProcessorEditor::monoFont(float height) const
{
    return fontFrom(monoTypeface, height);
}

juce::Font VumoPluginAudioProcessorEditor::brandFont(float height) const
{
    return fontFrom(brandTypeface, height);
}
