/*
 * Paints the editor's fixed artwork behind its child controls. It draws a top-to-bottom gradient
 * panel with a one-pixel border, the title in two colours, the OUTPUT caption, the logo at the
 * bottom left and the version at the bottom right.
 */
#include "VumoPluginAudioProcessorEditor.h"

#include "VumoTheme.h"

namespace
{
// The plug-in's name, split where the title changes colour.
const juce::String titleAccentRun{"Om"};
const juce::String titleLightRun{"brix"};
// Fixed text: not read from the version reported to the host.
const juce::String versionText{"v1.0.0"};
} // namespace

void VumoPluginAudioProcessorEditor::paint(juce::Graphics& g)
{
    const auto w = getWidth();
    const auto h = getHeight();

    g.setGradientFill(
        juce::ColourGradient(VumoTheme::panelTop, 0.0f, 0.0f, VumoTheme::panelBottom, 0.0f, (float)h, false));
    g.fillAll();

    g.setColour(VumoTheme::border);
    g.drawRect(getLocalBounds(), 1);

    juce::AttributedString title;
    title.append(titleAccentRun, brandFont(20.0f), VumoTheme::accent);
    title.append(titleLightRun, brandFont(20.0f), VumoTheme::textLight);
    title.setJustification(juce::Justification::centred);
    // The box spans the width inside the 18-pixel margins, and centred justification centres both
    // runs together.
    title.draw(g, juce::Rectangle<int>(18, 18, w - 36, 24).toFloat());

    g.setColour(VumoTheme::textLight.withAlpha(0.72f));
    g.setFont(monoFont(10.5f));
    g.drawText("OUTPUT", juce::Rectangle<int>(18, 54, w - 36, 16).toFloat(), juce::Justification::centred, true);

    // The logo is null when the SVG fails to parse, and the footer then shows only the version.
    if (logo != nullptr)
    {
        // 89.6 x 14 keeps the logo's 640 : 100.
        logo->drawWithin(g, juce::Rectangle<float>(18.0f, (float)(h - 32), 89.6f, 14.0f),
                         juce::RectanglePlacement::xLeft | juce::RectanglePlacement::yMid, 0.92f);
    }

    g.setColour(VumoTheme::textMuted);
    g.setFont(monoFont(10.5f));
    // The box ends at w - 78 + 60 = w - 18, so the text lines up with the 18-pixel right margin.
    g.drawText(versionText, juce::Rectangle<int>(w - 78, h - 32, 60, 14).toFloat(), juce::Justification::centredRight,
               true);
}
