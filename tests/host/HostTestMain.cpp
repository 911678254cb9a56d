#include "HostedPlugin.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ombrix::host::HostedPlugin::detachFromDefaultDisplay();
    testing::InitGoogleTest(&argc, argv);
    // JUCE's hosting wants a message thread: the test thread is it.
    const juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
