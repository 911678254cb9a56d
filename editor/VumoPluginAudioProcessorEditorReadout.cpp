#include "VumoPluginAudioProcessorEditor.h"

#include <cmath>

namespace
{
const juce::String unitSuffix{" dB"};

// A number: at least one digit, a leading minus at most, one decimal point at most.
bool isTypedLevel(const juce::String& text)
{
    const auto firstMinus = text.indexOfChar('-');
    const auto lastMinus = text.lastIndexOfChar('-');
    return text.containsAnyOf("0123456789") && text.containsOnly("-0123456789.") &&
           (firstMinus < 0 || (firstMinus == 0 && lastMinus == 0)) &&
           text.indexOfChar('.') == text.lastIndexOfChar('.');
}
} // namespace

void VumoPluginAudioProcessorEditor::prepareReadoutEditor()
{
    auto* textEditor = valueLabel.getCurrentTextEditor();
    if (textEditor == nullptr)
        return;

    textEditor->setText(valueLabel.getText().upToFirstOccurrenceOf(unitSuffix, false, false), false);
    textEditor->setInputRestrictions(6, "-0123456789.,");
    textEditor->selectAll();
}

void VumoPluginAudioProcessorEditor::commitTypedValue()
{
    // Accept "-3.5 dB" as well as "-3,5".
    const auto text = valueLabel.getText().trim().removeCharacters("dB ").replaceCharacter(',', '.');

    if (isTypedLevel(text))
    {
        const auto levelDb = juce::jlimit(-24.0, 0.0, text.getDoubleValue());
        outputSlider.setValue(levelDb, juce::sendNotificationSync);
    }

    // Puts the formatted value back after a rejected entry or one that left the knob where it was.
    updateValueLabel();
}

void VumoPluginAudioProcessorEditor::updateValueLabel()
{
    // Never overwrite what the user is typing.
    if (valueLabel.getCurrentTextEditor() != nullptr)
        return;

    const auto levelDb = outputSlider.getValue();
    // No "-0.0" for a level that rounds to zero.
    const auto number = std::abs(levelDb) < 0.05 ? juce::String("0.0") : juce::String(levelDb, 1);
    valueLabel.setText(number + unitSuffix, juce::dontSendNotification);
}
