/*
 * These tests cover the output readout label: how it formats the level, how typed input is parsed,
 * clamped, snapped or rejected, and how escape and host changes behave during an edit. The helpers
 * drive the label's inline text editor directly. showEditor opens it, insertTextAtCaret types,
 * hideEditor(false) commits and hideEditor(true) discards. Each helper looks the child up again by
 * ID, so it still works after the fixture reopens the editor.
 */
#include "EditorFixture.h"

#include <cmath>

namespace
{
class Readout : public EditorFixture
{
protected:
    juce::Label& label()
    {
        return child<juce::Label>("output-value");
    }

    juce::Slider& knob()
    {
        return child<juce::Slider>("output-slider");
    }

    // Starts an edit as a click does and types over the selected text.
    juce::TextEditor& startTyping(const juce::String& keys)
    {
        label().showEditor();
        auto* textEditor = label().getCurrentTextEditor();
        if (textEditor == nullptr)
            throw std::runtime_error("the readout opened no editor");
        // The whole number is selected when the edit opens, so the inserted keys replace it.
        textEditor->insertTextAtCaret(keys);
        return *textEditor;
    }

    // Ends the edit the way Return or a click elsewhere does.
    void commitEdit()
    {
        // Passing false keeps the typed text, so the label applies it.
        label().hideEditor(false);
    }
};

TEST_F(Readout, FormatsTheLevelWithOneDecimal)
{
    struct Case
    {
        float levelDb;
        const char* text;
    };
    const Case cases[] = {
        {-3.5f, "-3.5 dB"},
        {-24.0f, "-24.0 dB"},
        {-0.1f, "-0.1 dB"},
        {0.0f, "0.0 dB"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        setParameter("output", -10.0f); // so every row is a change
        setParameter("output", c.levelDb);
        EXPECT_EQ(label().getText(), c.text);
    }
}

TEST_F(Readout, CommitsTypedLevelsAndRejectsMalformedOnes)
{
    struct Case
    {
        const char* typed;
        bool accepted;
        double levelDb;
        const char* readout;
    };
    // A comma works as a decimal point. Values above 0 clamp to 0 and values below -24 clamp to
    // -24, so "5" gives 0.0 and "-30" gives -24.0. A lone sign or point, an empty string, a
    // doubled or trailing sign, and two separators are rejected.
    const Case cases[] = {
        {"-12", true, -12.0, "-12.0 dB"},
        {"-3,5", true, -3.5, "-3.5 dB"},
        {"-.5", true, -0.5, "-0.5 dB"},
        {"5", true, 0.0, "0.0 dB"},
        {".5", true, 0.0, "0.0 dB"},
        {"-30", true, -24.0, "-24.0 dB"},
        {"-0", true, 0.0, "0.0 dB"},
        {"-", false, 0.0, ""},
        {".", false, 0.0, ""},
        {"", false, 0.0, ""},
        {"--3", false, 0.0, ""},
        {"3-", false, 0.0, ""},
        {"1.2.3", false, 0.0, ""},
        {"-3,5.1", false, 0.0, ""},
    };
    // A rejected entry must leave this value, shown as "-7.3 dB".
    const double startDb = -7.3;

    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string("typed \"") + c.typed + "\"");
        setParameter("output", (float)startDb);

        startTyping(c.typed);
        commitEdit();

        const auto expectedDb = c.accepted ? c.levelDb : startDb;
        // The inline editor is closed after every commit, whether the entry was accepted or not.
        EXPECT_EQ(label().getCurrentTextEditor(), nullptr);
        EXPECT_NEAR(knob().getValue(), expectedDb, 1e-5);
        EXPECT_NEAR(rawParameter("output"), expectedDb, 1e-5);
        EXPECT_EQ(label().getText(), c.accepted ? c.readout : "-7.3 dB");
    }
}

TEST_F(Readout, EditStartsWithTheBareNumberSelected)
{
    setParameter("output", -3.5f);
    label().showEditor();
    auto* textEditor = label().getCurrentTextEditor();
    ASSERT_NE(textEditor, nullptr);

    EXPECT_EQ(textEditor->getText(), "-3.5");
    // The range 0 to 4 covers all of "-3.5", without the " dB" suffix.
    EXPECT_EQ(textEditor->getHighlightedRegion(), juce::Range<int>(0, 4));
    EXPECT_EQ(textEditor->getJustificationType().getFlags(), juce::Justification::centred);

    // Committing it unchanged still differs from "-3.5 dB", and puts the formatted text back.
    commitEdit();
    EXPECT_NEAR(knob().getValue(), -3.5, 1e-5);
    EXPECT_EQ(label().getText(), "-3.5 dB");
}

TEST_F(Readout, TypingKeepsToSixCharactersOfTheNumberSet)
{
    // Letters and the space are dropped, which leaves "-123,4567". That is cut to six characters,
    // "-123,4".
    auto& textEditor = startTyping("-1a2b 3,4x567");
    EXPECT_EQ(textEditor.getText(), "-123,4");
    textEditor.insertTextAtCaret("9");
    // At six characters any further key is refused.
    EXPECT_EQ(textEditor.getText(), "-123,4");
}

TEST_F(Readout, SnapsATypedLevelBetweenStepsToTheKnobsGrid)
{
    startTyping("-3.55");
    commitEdit();

    const auto levelDb = knob().getValue();
    // Ten times the level is a whole number, so the level lies on the 0.1 grid. The value -3.55
    // must snap to -3.5 or -3.6.
    EXPECT_NEAR(levelDb * 10.0, std::round(levelDb * 10.0), 1e-5);
    EXPECT_NEAR(levelDb, -3.55, 0.051);
    EXPECT_EQ(label().getText(), juce::String(levelDb, 1) + " dB");
}

TEST_F(Readout, EscapeLeavesLevelAndText)
{
    setParameter("output", -4.0f);
    startTyping("-9");
    // Passing true discards the edit.
    label().hideEditor(true);

    EXPECT_NEAR(knob().getValue(), -4.0, 1e-5);
    EXPECT_EQ(label().getText(), "-4.0 dB");
}

TEST_F(Readout, HostChangesWhileTypingLeaveTheTypedTextAlone)
{
    setParameter("output", -4.0f);
    startTyping("-9");

    setParameter("output", -10.0f);
    auto* textEditor = label().getCurrentTextEditor();
    ASSERT_NE(textEditor, nullptr) << "a host change must not end the edit";
    EXPECT_EQ(textEditor->getText(), "-9");
    // The label text stays at the old value while the edit is open, even though the host set -10.
    EXPECT_EQ(label().getText(), "-4.0 dB");

    commitEdit();
    // On commit the typed value overrides the host's -10.
    EXPECT_NEAR(rawParameter("output"), -9.0f, 1e-5f);
    EXPECT_EQ(label().getText(), "-9.0 dB");
}
} // namespace
