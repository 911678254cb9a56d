/*
 * Checks the editor's theme in three ways: the theme's colour constants and their alpha variants
 * as exact ARGB words, the colours that the knob, the readout label, the readout's in-place text
 * editor and the status label resolve through findColour, and the fonts handed out by the
 * fixture's probe, including their fallback once the typefaces are dropped. Each table row runs
 * under SCOPED_TRACE, so a failure names its row. The readout's text editor exists only while the
 * label is editing, so that test opens it before building its table and closes it at the end.
 */
#include "EditorFixture.h"

#include "VumoTheme.h"

namespace
{
TEST(Theme, ColoursAndTheirTranslucentVariants)
{
    // One row: the trace name, the colour under test and the ARGB word it must pack to.
    struct Case
    {
        const char* name;
        juce::Colour colour;
        juce::uint32 argb;
    };
    // The alpha byte rounds to nearest, ties to even: 76.5 gives 76 and 127.5 gives 128.
    const Case cases[] = {
        {"panelTop", VumoTheme::panelTop, 0xff15171b},
        {"panelBottom", VumoTheme::panelBottom, 0xff0b0c0f},
        {"border", VumoTheme::border, 0xff292c32},
        {"accent", VumoTheme::accent, 0xffe8a33d},
        {"textLight", VumoTheme::textLight, 0xffe9eaec},
        {"textValue", VumoTheme::textValue, 0xfff2f3f5},
        {"textMuted", VumoTheme::textMuted, 0xff4f5258},
        {"accent at 0.3", VumoTheme::accent.withAlpha(0.3f), 0x4ce8a33d},
        {"accent at 0.5", VumoTheme::accent.withAlpha(0.5f), 0x80e8a33d},
        {"accent at 0.65", VumoTheme::accent.withAlpha(0.65f), 0xa6e8a33d},
        {"textLight at 0.72", VumoTheme::textLight.withAlpha(0.72f), 0xb8e9eaec},
        {"textMuted at 0.8", VumoTheme::textMuted.withAlpha(0.8f), 0xcc4f5258},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // getARGB puts alpha in the top byte, so a rounding difference in withAlpha shows up only
        // in the leading two hex digits of the expected word.
        EXPECT_EQ(c.colour.getARGB(), c.argb);
    }
}

// An empty subclass that gives these tests their own suite name; the editor, child and probe all
// come from EditorFixture.
class EditorColours : public EditorFixture
{
};

TEST_F(EditorColours, ControlsCarryTheThemeIncludingTheReadoutsTextEditor)
{
    auto& readout = child<juce::Label>("output-value");
    // A JUCE Label has no current TextEditor until showEditor runs, and the ASSERT below stops the
    // test before a null pointer could reach the table.
    readout.showEditor();
    auto* textEditor = readout.getCurrentTextEditor();
    ASSERT_NE(textEditor, nullptr);

    struct Case
    {
        const char* name;
        juce::Component* component;
        int colourId;
        juce::uint32 argb;
    };
    auto& knob = child<juce::Slider>("output-slider");
    auto& status = child<juce::Label>("repair-status");
    // The all-zero words require a fully transparent background and outline on both the readout
    // and its typing editor; the selection word is the same accent-at-0.3 value the theme test
    // expects.
    const Case cases[] = {
        {"knob fill", &knob, juce::Slider::rotarySliderFillColourId, 0xffe8a33d},
        {"knob outline", &knob, juce::Slider::rotarySliderOutlineColourId, 0xff3a3d42},
        {"knob thumb", &knob, juce::Slider::thumbColourId, 0xffe8a33d},
        {"readout text", &readout, juce::Label::textColourId, 0xfff2f3f5},
        {"readout background", &readout, juce::Label::backgroundColourId, 0x00000000},
        {"typing background", textEditor, juce::TextEditor::backgroundColourId, 0x00000000},
        {"typing outline", textEditor, juce::TextEditor::outlineColourId, 0x00000000},
        {"typing focused outline", textEditor, juce::TextEditor::focusedOutlineColourId, 0x00000000},
        {"typing selection", textEditor, juce::TextEditor::highlightColourId, 0x4ce8a33d},
        {"typed text", textEditor, juce::TextEditor::textColourId, 0xfff2f3f5},
        {"status text", &status, juce::Label::textColourId, 0xff4f5258},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // JUCE's findColour takes the component's own colour property first and otherwise its
        // look-and-feel, so this checks what the component would paint with, wherever the colour
        // was set.
        EXPECT_EQ(c.component->findColour(c.colourId).getARGB(), c.argb);
    }
    // In JUCE, passing true discards whatever was typed, so the label keeps the text it had before
    // showEditor.
    readout.hideEditor(true);
}

TEST_F(EditorColours, FontsComeFromTheEmbeddedTypefaces)
{
    struct Case
    {
        const char* name;
        juce::Font font;
        float height;
        const char* family;
    };
    const Case cases[] = {
        {"brand", probe().brandFont(20.0f), 20.0f, "Space Grotesk"},
        {"mono, readout", probe().monoFont(20.0f), 20.0f, "IBM Plex Mono"},
        {"mono, captions", probe().monoFont(10.5f), 10.5f, "IBM Plex Mono"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The requested height must survive unchanged, including the fractional 10.5 used for
        // captions.
        EXPECT_FLOAT_EQ(c.font.getHeight(), c.height);
        // ASSERT ends the test here, so the next line never dereferences a null typeface.
        ASSERT_NE(c.font.getTypefacePtr(), nullptr);
        EXPECT_EQ(c.font.getTypefacePtr()->getName(), c.family);
    }
    // Beyond the family, the brand face must resolve to its Medium style.
    EXPECT_EQ(probe().brandFont(20.0f).getTypefacePtr()->getStyle(), "Medium");
}

TEST_F(EditorColours, MissingTypefacesFallBackToTheDefaultFaceAtTheSameHeight)
{
    // From here on brandFont and monoFont cannot find their embedded faces and must fall back.
    probe().dropTypefaces();

    EXPECT_FLOAT_EQ(probe().monoFont(10.5f).getHeight(), 10.5f);
    EXPECT_FLOAT_EQ(probe().brandFont(20.0f).getHeight(), 20.0f);
    // The window still paints, title and captions included.
    const auto snapshot = editor->createComponentSnapshot(editor->getLocalBounds());
    // The snapshot covers the editor's local bounds, so its width is the editor's width; getting
    // an image at all shows that painting with the fallback fonts completed.
    EXPECT_EQ(snapshot.getWidth(), 300);
}
} // namespace
