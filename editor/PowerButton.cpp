/*
 * Draws the bypass toggle as a round lamp centred in its bounds. A click flips the toggle state,
 * and paintButton chooses the drawing from that state and brightens it while hovered.
 */
#include "PowerButton.h"

#include "VumoTheme.h"

PowerButton::PowerButton()
    : juce::Button("Bypass")
{
    setClickingTogglesState(true);
    setMouseCursor(juce::MouseCursor::PointingHandCursor);
    // The button's own setter: it also keeps the framework from making up a tooltip of its own.
    setTooltip("Bypass");
}

void PowerButton::paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool)
{
    const auto centre = getLocalBounds().toFloat().getCentre();
    const auto circle = [centre](float side) { return juce::Rectangle<float>(side, side).withCentre(centre); };

    // Toggle on means bypassed, so only a thin hollow ring is drawn.
    if (getToggleState())
    {
        g.setColour(VumoTheme::textMuted.withAlpha(shouldDrawButtonAsHighlighted ? 1.0f : 0.8f));
        g.drawEllipse(circle(7.0f), 1.2f);
        return;
    }

    // When active, a translucent 11.2 px halo is drawn under a solid 7 px dot.
    g.setColour(VumoTheme::accent.withAlpha(shouldDrawButtonAsHighlighted ? 0.65f : 0.5f));
    g.fillEllipse(circle(11.2f));
    g.setColour(VumoTheme::accent);
    g.fillEllipse(circle(7.0f));
}
