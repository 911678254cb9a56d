/*
 * Opens the label's text editor with the label's own justification.
 */
#include "ReadoutLabel.h"

juce::TextEditor* ReadoutLabel::createEditorComponent()
{
    auto* textEditor = juce::Label::createEditorComponent();
    textEditor->setJustification(getJustificationType());
    return textEditor;
}
