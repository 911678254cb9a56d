/*
 * These tests check the editor's size, its five children, where resizing puts each child, and that
 * the controls and the parameters track each other in both directions. Each test gets a fresh
 * processor and editor from the fixture. Tests that need the editor built with given parameter
 * values close it, set the values, then open it again. Closing goes through editorBeingDeleted, as
 * a plug-in wrapper does, so the processor's active-editor pointer stays correct.
 */
#include "EditorFixture.h"

namespace
{
using Bounds = juce::Rectangle<int>;

class EditorLayout : public EditorFixture
{
};

TEST_F(EditorLayout, OpensAtItsFixedSizeAndCannotBeResized)
{
    EXPECT_TRUE(processor->hasEditor());
    EXPECT_EQ(editor->getWidth(), 300);
    EXPECT_EQ(editor->getHeight(), 360);
    // Not resizable is what the VST3 wrapper reports to the host as canResize false.
    EXPECT_FALSE(editor->isResizable());
    EXPECT_EQ(processor->getActiveEditor(), editor.get());
}

TEST_F(EditorLayout, HasFourControlsAndAHiddenTooltipWindow)
{
    // The four controls found by ID below, plus the tooltip window as the fifth child.
    ASSERT_EQ(editor->getNumChildComponents(), 5);

    EXPECT_NO_THROW(child<juce::Slider>("output-slider"));
    EXPECT_NO_THROW(child<juce::Label>("output-value"));
    EXPECT_NO_THROW(child<juce::Label>("repair-status"));
    EXPECT_NO_THROW(child<juce::Button>("bypass-lamp"));

    // The tooltip window has no ID, so it is fetched by index; this relies on it being added after
    // the four controls.
    auto* tooltip = dynamic_cast<juce::TooltipWindow*>(editor->getChildComponent(4));
    ASSERT_NE(tooltip, nullptr);
    EXPECT_FALSE(tooltip->isVisible());
}

TEST_F(EditorLayout, PlacesChildrenForEachSize)
{
    struct Case
    {
        const char* name;
        int width;
        int height;
        Bounds status;
        Bounds readout;
        Bounds knob;
    };
    // The status and readout rows are 264 wide at width 300, which leaves 18 on each side. At
    // width 301 they gain the extra pixel and the 194 knob stays at x 53. At height 100 the rows
    // and the knob collapse to zero size. At 30 x 30 everything collapses to (18, 18).
    const Case cases[] = {
        {"300 x 360, the window's own size", 300, 360, {18, 292, 264, 20}, {18, 258, 264, 28}, {53, 64, 194, 194}},
        {"301 x 360, odd room beside the knob", 301, 360, {18, 292, 265, 20}, {18, 258, 265, 28}, {53, 64, 194, 194}},
        {"300 x 100, no room left for the controls", 300, 100, {18, 52, 264, 0}, {18, 52, 264, 0}, {150, 52, 0, 0}},
        {"30 x 30, smaller than the margins", 30, 30, {18, 18, 0, 0}, {18, 18, 0, 0}, {18, 18, 0, 0}},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // setSize runs the editor's layout at once, so the bounds can be checked straight after
        // without dispatching messages.
        editor->setSize(c.width, c.height);

        EXPECT_EQ(child<juce::Label>("repair-status").getBounds(), c.status);
        EXPECT_EQ(child<juce::Label>("output-value").getBounds(), c.readout);
        EXPECT_EQ(child<juce::Slider>("output-slider").getBounds(), c.knob);
        // The lamp keeps the same bounds at every size, even when the other children have
        // collapsed.
        EXPECT_EQ(child<juce::Button>("bypass-lamp").getBounds(), Bounds(12, 22, 16, 16));
    }
}

TEST_F(EditorLayout, ShowsTheParameterValuesItOpensWith)
{
    // The values are set while no editor exists, so the new editor must read them when it is built
    // rather than learn them from change notifications.
    closeEditor();
    setParameter("output", -6.0f);
    setParameter("bypass", 1.0f);
    openEditor();

    EXPECT_NEAR(child<juce::Slider>("output-slider").getValue(), -6.0, 1e-5);
    EXPECT_EQ(child<juce::Label>("output-value").getText(), "-6.0 dB");
    EXPECT_TRUE(child<juce::Button>("bypass-lamp").getToggleState());
}

TEST_F(EditorLayout, ControlsAndParametersFollowEachOther)
{
    auto& knob = child<juce::Slider>("output-slider");
    auto& lamp = child<juce::Button>("bypass-lamp");

    // No messages are dispatched before the checks, so the knob and the readout must update
    // synchronously on this thread.
    setParameter("output", -12.5f);
    EXPECT_NEAR(knob.getValue(), -12.5, 1e-5);
    EXPECT_EQ(child<juce::Label>("output-value").getText(), "-12.5 dB");

    // Synchronous notification makes the slider's listeners push the value to the parameter before
    // the check.
    knob.setValue(-3.0, juce::sendNotificationSync);
    EXPECT_NEAR(rawParameter("output"), -3.0f, 1e-5f);

    setParameter("bypass", 1.0f);
    EXPECT_TRUE(lamp.getToggleState());

    // A click toggles the lamp and with it the parameter; triggerClick delivers it as a posted message.
    lamp.triggerClick();
    dispatchPendingMessages();
    EXPECT_FALSE(lamp.getToggleState());
    EXPECT_EQ(rawParameter("bypass"), 0.0f);

    lamp.triggerClick();
    dispatchPendingMessages();
    EXPECT_EQ(rawParameter("bypass"), 1.0f);
}

TEST_F(EditorLayout, ClosingAndReopeningKeepsTheProcessorsState)
{
    setParameter("output", -9.0f);
    // Several rounds catch state that is lost, or listeners left behind, by repeated teardown and
    // rebuild.
    for (int round = 0; round < 5; ++round)
    {
        SCOPED_TRACE(round);
        closeEditor();
        // editorBeingDeleted in closeEditor must clear the processor's record of its editor.
        EXPECT_EQ(processor->getActiveEditor(), nullptr);
        openEditor();
        EXPECT_EQ(child<juce::Label>("output-value").getText(), "-9.0 dB");
    }
}
} // namespace
