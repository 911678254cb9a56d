#include "PowerButton.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
::testing::AssertionResult colourNear(juce::Colour actual, juce::uint32 expectedArgb, int tolerance)
{
    const juce::Colour expected(expectedArgb);
    const auto channelsOff = [&](juce::uint8 a, juce::uint8 b) { return std::abs((int)a - (int)b) > tolerance; };
    // A fully transparent pixel has no colour to compare.
    const auto compareColour = expected.getAlpha() != 0;
    if (channelsOff(actual.getAlpha(), expected.getAlpha()) ||
        (compareColour &&
         (channelsOff(actual.getRed(), expected.getRed()) || channelsOff(actual.getGreen(), expected.getGreen()) ||
          channelsOff(actual.getBlue(), expected.getBlue()))))
        return ::testing::AssertionFailure()
               << "pixel 0x" << juce::String::toHexString(actual.getARGB()) << " not within " << tolerance << " of 0x"
               << juce::String::toHexString(expectedArgb);
    return ::testing::AssertionSuccess();
}

TEST(PowerButton, DrawsDotAndHaloWhileActiveAndARingWhileBypassed)
{
    struct Case
    {
        const char* name;
        bool bypassed;
        bool highlighted;
        juce::uint32 centre;
        juce::Point<int> probe;
        juce::uint32 atProbe;
        int tolerance;
    };
    // At 16 x 16 the centre is (8, 8): pixel (12, 7) lies wholly in the halo, outside the dot; pixel (11, 7) lies
    // almost wholly on the ring, whose anti-aliased edge costs a few steps of alpha.
    const Case cases[] = {
        {"active", false, false, 0xffe8a33d, {12, 7}, 0x80e8a33d, 2},
        {"active under the mouse", false, true, 0xffe8a33d, {12, 7}, 0xa6e8a33d, 2},
        {"bypassed", true, false, 0x00000000, {11, 7}, 0xcc4f5258, 8},
        {"bypassed under the mouse", true, true, 0x00000000, {11, 7}, 0xff4f5258, 8},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        PowerButton lamp;
        lamp.setBounds(0, 0, 16, 16);
        lamp.setToggleState(c.bypassed, juce::dontSendNotification);

        juce::Image image(juce::Image::ARGB, 16, 16, true);
        {
            juce::Graphics g(image);
            lamp.paintButton(g, c.highlighted, false);
        }

        EXPECT_TRUE(colourNear(image.getPixelAt(8, 8), c.centre, 1));
        EXPECT_TRUE(colourNear(image.getPixelAt(c.probe.x, c.probe.y), c.atProbe, c.tolerance));
        // Nothing outside the halo's 2.4 to 13.6: no background is drawn.
        EXPECT_EQ(image.getPixelAt(1, 8).getAlpha(), 0);
        EXPECT_EQ(image.getPixelAt(14, 8).getAlpha(), 0);
        EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0);
    }
}
} // namespace
