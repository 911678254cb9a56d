#pragma once

#include "VumoPluginAudioProcessor.h"
#include "VumoPluginAudioProcessorEditor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace juce
{
// JUCE's own message pump (its plug-in wrappers declare it the same way); lets a test deliver posted messages
// without a modal loop.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

// Reaches the editor's private members for in-process tests.
class EditorProbe
{
public:
    explicit EditorProbe(VumoPluginAudioProcessorEditor& editorToProbe)
        : editor(editorToProbe)
    {
    }

    // Only explicit ticks drive the status line then.
    void stopTimer()
    {
        editor.stopTimer();
    }

    void tick()
    {
        editor.timerCallback();
    }

    juce::Font monoFont(float height) const
    {
        return editor.monoFont(height);
    }

    juce::Font brandFont(float height) const
    {
        return editor.brandFont(height);
    }

    // As if the embedded font data could not be loaded.
    void dropTypefaces()
    {
        editor.brandTypeface = nullptr;
        editor.monoTypeface = nullptr;
    }

private:
    VumoPluginAudioProcessorEditor& editor;
};

// A processor with its editor, made and torn down the way the plug-in wrapper does it.
class EditorFixture : public ::testing::Test
{
protected:
    EditorFixture()
    {
        openEditor();
    }

    ~EditorFixture() override
    {
        closeEditor();
    }

    void openEditor()
    {
        editor.reset(dynamic_cast<VumoPluginAudioProcessorEditor*>(processor->createEditorIfNeeded()));
        ASSERT_NE(editor, nullptr);
    }

    void closeEditor()
    {
        if (editor == nullptr)
            return;
        processor->editorBeingDeleted(editor.get());
        editor.reset();
    }

    EditorProbe probe()
    {
        return EditorProbe(*editor);
    }

    template <typename ComponentType>
    ComponentType& child(const char* componentId)
    {
        auto* found = dynamic_cast<ComponentType*>(editor->findChildWithID(componentId));
        if (found == nullptr)
            throw std::runtime_error(std::string("no child of the expected type with ID ") + componentId);
        return *found;
    }

    // Sets a parameter as a host would, in its own units.
    void setParameter(const char* parameterId, float value)
    {
        auto* parameter = processor->parameters.getParameter(parameterId);
        parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
    }

    float rawParameter(const char* parameterId)
    {
        return processor->parameters.getRawParameterValue(parameterId)->load();
    }

    static void dispatchPendingMessages()
    {
        while (juce::dispatchNextMessageOnSystemQueue(true))
        {
        }
    }

    std::unique_ptr<VumoPluginAudioProcessor> processor{dynamic_cast<VumoPluginAudioProcessor*>(createPluginFilter())};
    std::unique_ptr<VumoPluginAudioProcessorEditor> editor;
};
