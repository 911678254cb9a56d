#pragma once

#include "VumoPluginAudioProcessor.h"

#include <juce_core/juce_core.h>

// Advances both engines' repair tasks off the audio thread. It never waits for the audio thread:
// tasks are handed over only through their atomic state byte.
class VumoPluginAudioProcessor::RepairWorker : public juce::Thread
{
public:
    explicit RepairWorker(VumoPluginAudioProcessor& processor);

    void run() override;

private:
    VumoPluginAudioProcessor& owner;
};
