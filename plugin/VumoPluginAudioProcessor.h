#pragma once

#include "ScheduledOmbrixEngine.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// Bypass cross-fade: 0.0 is the processed signal, 1.0 the delayed dry signal.
struct MixRamp
{
    double current = 0.0;
    double target = 0.0;
    double step = 0.0;
    int rampSamples = 1;
    int remaining = 0;
};

class VumoPluginAudioProcessor : public juce::AudioProcessor
{
public:
    VumoPluginAudioProcessor();
    ~VumoPluginAudioProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    void processBlock(juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midiMessages) override;
    bool supportsDoublePrecisionProcessing() const override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorParameter* getBypassParameter() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& newName) override;
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    class RepairWorker;

    // Declared first: the parameter pointers below point into it.
    juce::AudioProcessorValueTreeState parameters;

    // The raw "bypass" value; written by the framework, loaded by the audio thread and the editor.
    std::atomic<float>* bypassValue = nullptr;

    // Repaired channel-samples since the last prepareToPlay: the audio thread adds once per block,
    // the editor's timer only loads it.
    std::atomic<std::uint64_t> repairedSampleCount{0};

    // Sticky failure: set by the audio thread or the repair thread, cleared only by prepareToPlay
    // while no repair thread exists. Plain loads and stores; it hands over no other data.
    std::atomic<bool> repairFailed{false};

private:
    friend class ProcessorProbe; // in-process tests

    template <typename Sample>
    void processSamples(juce::AudioBuffer<Sample>& buffer);
    void startRepairWorker();
    void stopRepairWorker() noexcept;

    std::atomic<float>* outputDb = nullptr;
    juce::RangedAudioParameter* bypassParameter = nullptr;

    // Audio thread while processing, message thread in prepareToPlay.
    juce::SmoothedValue<double, juce::ValueSmoothingTypes::Linear> outputGain{1.0};
    // Shared with the repair thread only through each repair task's state byte.
    std::array<ombrix::ScheduledOmbrixEngine, 2> engines;
    bool bypassed = false;
    int dryDelaySamples = 1;
    std::vector<std::vector<double>> dryDelayLines;
    std::vector<int> dryDelayWritePositions;
    MixRamp bypassMix;

    // Message thread only: created by prepareToPlay, destroyed before the engines are touched again.
    std::unique_ptr<RepairWorker> repairWorker;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VumoPluginAudioProcessor)
};
