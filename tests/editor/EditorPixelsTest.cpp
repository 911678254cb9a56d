/*
 * These tests render the editor into images and check its pixels: the background gradient and
 * border, the title, the lamp's two states, tooltip placement and the footer. The classifier
 * functions sort a pixel by hue or greyness. inkIn counts the pixels in a box that differ from
 * their row's background, optionally only those of one kind, and records in Ink their count and
 * horizontal extent. Some tests also write PNGs into the snapshot directory for inspection.
 */
#include "EditorFixture.h"

#include "VumoTheme.h"

#include <algorithm>
#include <cstdlib>

namespace
{
// minX starts very large and maxX at -1, so the first add sets both. While count is 0, minX stays
// above maxX.
struct Ink
{
    int minX = 1 << 30;
    int maxX = -1;
    int count = 0;

    void add(int x)
    {
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        ++count;
    }
};

int channelDistance(juce::Colour a, juce::Colour b)
{
    // This is the largest single-channel difference, alpha included. For example, (10, 20, 30,
    // 255) against (12, 17, 30, 255) gives 3.
    return std::max({std::abs(a.getRed() - b.getRed()), std::abs(a.getGreen() - b.getGreen()),
                     std::abs(a.getBlue() - b.getBlue()), std::abs(a.getAlpha() - b.getAlpha())});
}

::testing::AssertionResult colourNear(juce::Colour actual, juce::Colour expected, int tolerance)
{
    if (channelDistance(actual, expected) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel 0x" << juce::String::toHexString(actual.getARGB()) << " not within "
                                         << tolerance << " of 0x" << juce::String::toHexString(expected.getARGB());
}

// The accent's hue survives anti-aliasing over the dark panel; the greys do not have one.
bool isOrange(juce::Colour c)
{
    // For example, (200, 120, 40) qualifies: 200 > 145 and 120 > 65.
    return c.getRed() > c.getGreen() + 25 && c.getGreen() > c.getBlue() + 25;
}

bool isGrey(juce::Colour c)
{
    // The spread across RGB is under 16. For example, (100, 110, 105) has a spread of 10 and
    // counts as grey.
    return std::max({c.getRed(), c.getGreen(), c.getBlue()}) - std::min({c.getRed(), c.getGreen(), c.getBlue()}) < 16;
}

// Faint anti-aliased edges of any colour look grey; the light text's own pixels are bright as well.
bool isLight(juce::Colour c)
{
    // Red above 90 on a grey pixel means it is bright, not a dark blend.
    return isGrey(c) && c.getRed() > 90;
}

juce::Colour over(juce::Colour background, juce::Colour paint)
{
    // This predicts what a translucent fill looks like once composited over the panel.
    return background.overlaidWith(paint);
}

class EditorPixels : public EditorFixture
{
protected:
    juce::Image snapshot(float scale = 1.0f)
    {
        // At scale 2 the image is twice the size in each dimension, for the @2x file. At the
        // default scale it is 300 x 360.
        return editor->createComponentSnapshot(editor->getLocalBounds(), true, scale);
    }

    // Column 5 is clear of every child and of all painted text at any row.
    static juce::Colour background(const juce::Image& image, int y)
    {
        return image.getPixelAt(5, y);
    }

    static void save(const juce::Image& image, const char* fileName)
    {
        // The old file is deleted first, because juce::FileOutputStream writes at the end of an
        // existing file rather than replacing it.
        const auto file = juce::File(OMBRIX_EDITOR_SNAPSHOT_DIR).getChildFile(fileName);
        file.deleteFile();
        juce::FileOutputStream stream(file);
        // In a void helper, a failed ASSERT returns only from save, and the calling test goes on.
        ASSERT_TRUE(stream.openedOk()) << file.getFullPathName();
        juce::PNGImageFormat png;
        ASSERT_TRUE(png.writeImageToStream(image, stream));
    }

    // Pixels in the box that stand out from their row's background.
    static Ink inkIn(const juce::Image& image, juce::Rectangle<int> box, bool (*kind)(juce::Colour) = nullptr)
    {
        Ink ink;
        for (int y = box.getY(); y < box.getBottom(); ++y)
            for (int x = box.getX(); x < box.getRight(); ++x)
            {
                const auto pixel = image.getPixelAt(x, y);
                // A threshold of 12 keeps the gradient's small changes from counting as ink.
                if (channelDistance(pixel, background(image, y)) > 12 && (kind == nullptr || kind(pixel)))
                    ink.add(x);
            }
        return ink;
    }
};

TEST_F(EditorPixels, BackgroundIsAVerticalGradientInsideAOnePixelBorder)
{
    const auto image = snapshot();
    save(image, "editor-snapshot.png");
    save(snapshot(2.0f), "editor-snapshot@2x.png");
    ASSERT_EQ(image.getWidth(), 300);
    ASSERT_EQ(image.getHeight(), 360);

    // The expected colour is the gradient at fraction y / 360. For example, row 180 should be
    // halfway between panelTop and panelBottom. A tolerance of 1 absorbs rounding.
    for (const int y : {1, 10, 45, 120, 200, 300, 340, 358})
    {
        SCOPED_TRACE("row " + std::to_string(y));
        const auto expected = VumoTheme::panelTop.interpolatedWith(VumoTheme::panelBottom, (float)y / 360.0f);
        EXPECT_TRUE(colourNear(background(image, y), expected, 1));
        // Column 294 must match column 5 exactly, so the gradient does not vary across a row.
        EXPECT_EQ(image.getPixelAt(294, y), background(image, y));
    }

    // Rows 0 and 359 and columns 0 and 299 must be exactly the border colour along their whole
    // length.
    for (int x = 0; x < 300; ++x)
    {
        SCOPED_TRACE("column " + std::to_string(x));
        EXPECT_EQ(image.getPixelAt(x, 0), VumoTheme::border);
        EXPECT_EQ(image.getPixelAt(x, 359), VumoTheme::border);
    }
    for (int y = 0; y < 360; ++y)
    {
        SCOPED_TRACE("row " + std::to_string(y));
        EXPECT_EQ(image.getPixelAt(0, y), VumoTheme::border);
        EXPECT_EQ(image.getPixelAt(299, y), VumoTheme::border);
    }
}

TEST_F(EditorPixels, TitleIsCentredWithItsFirstTwoLettersInTheAccent)
{
    const auto image = snapshot();
    // The title's row without the lamp, which overlaps its left end.
    const juce::Rectangle<int> titleRow(30, 18, 252, 24);

    const auto all = inkIn(image, titleRow);
    const auto orange = inkIn(image, titleRow, isOrange);
    const auto light = inkIn(image, titleRow, isLight);
    ASSERT_GT(orange.count, 0);
    ASSERT_GT(light.count, 0);

    // Every orange pixel lies left of every light one.
    EXPECT_LT(orange.maxX, light.minX) << "accent run must come first, then the light run";
    // The midpoint of all ink must be within 3 of 150, half of the 300 width.
    EXPECT_NEAR((all.minX + all.maxX) / 2.0, 150.0, 3.0);

    auto fullAccent = false;
    auto fullLight = false;
    // Each colour must appear at full strength in at least one pixel, not only in blended glyph
    // edges.
    for (int y = titleRow.getY(); y < titleRow.getBottom(); ++y)
        for (int x = titleRow.getX(); x < titleRow.getRight(); ++x)
        {
            fullAccent = fullAccent || channelDistance(image.getPixelAt(x, y), VumoTheme::accent) <= 2;
            fullLight = fullLight || channelDistance(image.getPixelAt(x, y), VumoTheme::textLight) <= 2;
        }
    EXPECT_TRUE(fullAccent);
    EXPECT_TRUE(fullLight);
}

TEST_F(EditorPixels, LampShowsDotAndHaloWhileActiveAndARingWhileBypassed)
{
    // The lamp's centre is (20, 30); (24, 29) lies in the halo, (23, 29) on the ring.
    const juce::Rectangle<int> lampArea(12, 22, 16, 16);

    const auto active = snapshot();
    EXPECT_TRUE(colourNear(active.getPixelAt(20, 30), VumoTheme::accent, 1));
    // A pixel in the halo should be the accent at half alpha over that row's background.
    EXPECT_TRUE(
        colourNear(active.getPixelAt(24, 29), over(background(active, 29), VumoTheme::accent.withAlpha(0.5f)), 2));

    // Changing the bypass parameter must reach the lamp before the next snapshot.
    setParameter("bypass", 1.0f);
    const auto bypassed = snapshot();
    save(bypassed, "editor-snapshot-bypassed.png");

    EXPECT_TRUE(colourNear(bypassed.getPixelAt(20, 30), background(bypassed, 30), 1)) << "the ring is hollow";
    // The ring is muted text at 0.8 alpha. A tolerance of 8 allows for its anti-aliased edge.
    EXPECT_TRUE(colourNear(bypassed.getPixelAt(23, 29),
                           over(background(bypassed, 29), VumoTheme::textMuted.withAlpha(0.8f)), 8));
    EXPECT_EQ(inkIn(bypassed, lampArea, isOrange).count, 0);
    // Every ink pixel in the lamp area is grey, so the bypassed lamp shows no other hue.
    EXPECT_EQ(inkIn(bypassed, lampArea).count, inkIn(bypassed, lampArea, isGrey).count);
}

// Each control's tip, shown where the pointer may rest on the control, lies inside the window with a
// margin, and the tooltip window draws its text within its own bounds: drawn on a canvas with room
// around them, no pixel lands outside them.
TEST_F(EditorPixels, EveryTooltipIsReadableWholeInsideTheWindow)
{
    constexpr int margin = 4;
    constexpr int room = 200;
    auto* tooltip = dynamic_cast<juce::TooltipWindow*>(editor->getChildComponent(4));
    ASSERT_NE(tooltip, nullptr);
    // The window shrunk by 4 on every side, which is (4, 4, 292, 352).
    const auto inside = editor->getLocalBounds().reduced(margin);

    juce::StringArray withTips;
    // A copy: showing a tip brings the tooltip window to the front among the editor's children.
    const auto children = editor->getChildren();
    for (auto* control : children)
    {
        // Children that are not tooltip clients, or that have an empty tip, are skipped.
        auto* client = dynamic_cast<juce::TooltipClient*>(control);
        const auto tip = client != nullptr ? client->getTooltip() : juce::String();
        if (tip.isEmpty())
            continue;
        const auto id = control->getComponentID();
        withTips.add(id);

        // Shrinking by 1 keeps the four corner points inside the control.
        const auto area = control->getBounds().reduced(1);
        for (const auto pointer :
             {area.getCentre(), area.getTopLeft(), area.getTopRight(), area.getBottomLeft(), area.getBottomRight()})
        {
            SCOPED_TRACE(id + " with the pointer at " + pointer.toString());
            // displayTip takes screen coordinates, so the local point is converted first.
            tooltip->displayTip(editor->localPointToGlobal(pointer), tip);
            // The bounds are read while the tip is shown, before hideTip.
            const auto bounds = tooltip->getBounds();
            if (id == "output-value" && pointer == area.getCentre())
                save(snapshot(), "editor-snapshot-tooltip.png");
            tooltip->hideTip();

            EXPECT_TRUE(inside.contains(bounds)) << "tooltip bounds " << bounds.toString();

            // The canvas starts fully transparent, with 200 pixels of space on each side. Any
            // pixel outside the drawn rectangle with nonzero alpha is paint that spilled out of
            // the tip.
            juce::Image canvas(juce::Image::ARGB, bounds.getWidth() + 2 * room, bounds.getHeight() + 2 * room, true);
            {
                juce::Graphics g(canvas);
                g.setOrigin(room, room);
                tooltip->getLookAndFeel().drawTooltip(g, tip, bounds.getWidth(), bounds.getHeight());
            }
            const juce::Rectangle<int> drawn(room, room, bounds.getWidth(), bounds.getHeight());
            int outside = 0;
            for (int y = 0; y < canvas.getHeight(); ++y)
                for (int x = 0; x < canvas.getWidth(); ++x)
                    if (!drawn.contains(x, y) && canvas.getPixelAt(x, y).getAlpha() != 0)
                        ++outside;
            EXPECT_EQ(outside, 0) << "pixels of the tip drawn outside its " << bounds.toString();
        }
    }
    // Only these two controls have tips, listed in child order.
    EXPECT_EQ(withTips.joinIntoString(" "), "output-value bypass-lamp");
}

TEST_F(EditorPixels, FooterHoldsTheLogoAndTheVersionRightAligned)
{
    const auto image = snapshot();

    // The version box runs from x 150 to 299 and y 326 to 344, the right half of the footer.
    const auto version = inkIn(image, {150, 326, 149, 18});
    // This is the expected ink width of the version string in the mono font at 10.5.
    const auto versionWidth = probe().monoFont(10.5f).getStringWidthFloat("v1.0.0");
    ASSERT_GT(version.count, 0);
    EXPECT_LE(version.maxX, 282);
    // The text must end at 279 to 282, within a few pixels of the 18 right margin.
    EXPECT_GE(version.maxX, 279);
    EXPECT_NEAR(version.minX, 282.0f - versionWidth, 3.0f) << "ink as wide as \"v1.0.0\" in the mono font";
    // Every ink pixel of the version text is grey.
    EXPECT_EQ(inkIn(image, {150, 326, 149, 18}, isGrey).count, version.count);
    EXPECT_EQ(inkIn(image, {150, 314, 149, 12}).count, 0) << "the version text stays in its row";

    const auto logo = inkIn(image, {6, 326, 140, 18});
    ASSERT_GT(logo.count, 0);
    // The logo starts at x 18 to 21, next to the 18 left margin, and ends by x 108.
    EXPECT_GE(logo.minX, 18);
    EXPECT_LE(logo.minX, 21);
    EXPECT_LE(logo.maxX, 108);
    EXPECT_GT(inkIn(image, {6, 326, 140, 18}, isOrange).count, 0) << "the mark's restored peak";
}
} // namespace
