#include "TooltipLookAndFeel.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr int margin = 8; // between a tip and the editor's edges
// As the framework's tips: text size and style, widest text, and the room around the text.
constexpr float fontHeight = 13.0f;
constexpr int maxTextWidth = 400;
constexpr int horizontalPadding = 14;
constexpr int verticalPadding = 6;
constexpr float cornerSize = 5.0f;

juce::AttributedString tipString(const juce::String& text, juce::Colour colour)
{
    juce::AttributedString string;
    string.setJustification(juce::Justification::centred);
    string.append(text, juce::Font(fontHeight, juce::Font::bold), colour);
    return string;
}

// The tip wrapped at a whole-pixel width. The bounds and the drawing lay it out at the same width, so
// the drawn text has the lines the bounds were made for.
juce::TextLayout layoutAt(const juce::String& text, juce::Colour colour, int textWidth)
{
    juce::TextLayout layout;
    layout.createLayout(tipString(text, colour), static_cast<float>(textWidth));
    return layout;
}
} // namespace

juce::Rectangle<int> TooltipLookAndFeel::getTooltipBounds(const juce::String& tipText, juce::Point<int> screenPos,
                                                          juce::Rectangle<int> parentArea)
{
    const auto area = parentArea.reduced(margin);
    const auto layoutFor = [&tipText](int textWidth) { return layoutAt(tipText, juce::Colours::black, textWidth); };

    // As few lines as the width there is allows, made as even as they can be: the narrowest width at
    // which the text needs no more lines and no line runs over. Any wider one would do as well, so a
    // bisection finds it.
    auto narrowest = 1;
    auto widest = std::max(1, std::min(maxTextWidth, area.getWidth() - horizontalPadding));
    const auto fewestLines = layoutFor(widest).getNumLines();
    while (narrowest < widest)
    {
        const auto middle = narrowest + (widest - narrowest) / 2;
        const auto trial = layoutFor(middle);
        if (trial.getNumLines() <= fewestLines && trial.getWidth() <= static_cast<float>(middle))
            widest = middle;
        else
            narrowest = middle + 1;
    }
    const auto textWidth = widest;
    const auto layout = layoutFor(textWidth);

    const auto w = textWidth + horizontalPadding;
    const auto h = static_cast<int>(std::ceil(layout.getHeight())) + verticalPadding;
    // Beside the pointer, towards the middle of the window, as the framework places a tip.
    return juce::Rectangle<int>(screenPos.x > parentArea.getCentreX() ? screenPos.x - (w + 12) : screenPos.x + 24,
                                screenPos.y > parentArea.getCentreY() ? screenPos.y - (h + 6) : screenPos.y + 6, w, h)
        .constrainedWithin(area);
}

void TooltipLookAndFeel::drawTooltip(juce::Graphics& g, const juce::String& text, int width, int height)
{
    const juce::Rectangle<float> bounds(static_cast<float>(width), static_cast<float>(height));
    g.setColour(findColour(juce::TooltipWindow::backgroundColourId));
    g.fillRoundedRectangle(bounds, cornerSize);
    g.setColour(findColour(juce::TooltipWindow::outlineColourId));
    g.drawRoundedRectangle(bounds.reduced(0.5f), cornerSize, 1.0f);

    layoutAt(text, findColour(juce::TooltipWindow::textColourId), width - horizontalPadding).draw(g, bounds);
}
