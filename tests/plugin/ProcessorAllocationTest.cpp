#include "AllocationCounter.h"
#include "Signals.h"
#include "VumoPluginAudioProcessor.h"

#include <gtest/gtest.h>

// The processor's own share of the audio thread's work, called directly: the VST3 wrapper around it in
// the module adds an allocation of its own (host_tests, HostedAllocation).
TEST(ProcessorAllocation, ProcessBlockAllocatesNothing)
{
    struct Case
    {
        const char* name;
        bool doublePrecision;
        bool automated;
    };
    const Case cases[] = {
        {"float", false, false},
        {"double", true, false},
        {"float, output and bypass changing every block", false, true},
        {"double, output and bypass changing every block", true, true},
    };
    const int blockSizes[] = {0, 1, 7, 64, 512, 4096};
    constexpr int maximumBlock = 4096;
    // Past the first latency and long enough for repair tasks to run on the audio thread.
    constexpr std::size_t length = 4385 + 20 * maximumBlock;
    // A chord clipped hard, so that the engines find work.
    const auto clipped = ombrix::test::hardClip(ombrix::test::chord(44100, {220.0, 277.18, 329.63}, 0.9, length), 0.5);

    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        VumoPluginAudioProcessor processor;
        processor.prepareToPlay(44100, maximumBlock);
        auto* output = processor.parameters.getParameter("output");
        auto* bypass = processor.parameters.getParameter("bypass");
        juce::MidiBuffer midi;

        juce::AudioBuffer<float> floats(2, maximumBlock);
        juce::AudioBuffer<double> doubles(2, maximumBlock);
        std::size_t position = 0;
        for (int round = 0; position + maximumBlock <= length; ++round)
            for (const int size : blockSizes)
            {
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < size; ++i)
                    {
                        floats.setSample(ch, i, static_cast<float>(clipped[position + static_cast<std::size_t>(i)]));
                        doubles.setSample(ch, i, clipped[position + static_cast<std::size_t>(i)]);
                    }
                juce::AudioBuffer<float> floatBlock(floats.getArrayOfWritePointers(), 2, size);
                juce::AudioBuffer<double> doubleBlock(doubles.getArrayOfWritePointers(), 2, size);
                if (row.automated)
                {
                    output->setValueNotifyingHost(output->convertTo0to1(round % 2 == 0 ? -6.0f : -1.5f));
                    bypass->setValueNotifyingHost(size == 64 ? 1.0f : 0.0f);
                }

                std::uint64_t allocations = 0;
                {
                    const ombrix::test::ScopedAllocationCounter counter;
                    if (row.doublePrecision)
                        processor.processBlock(doubleBlock, midi);
                    else
                        processor.processBlock(floatBlock, midi);
                    allocations = counter.count();
                }
                ASSERT_EQ(allocations, 0u) << "block of " << size << " samples at sample " << position;
                position += static_cast<std::size_t>(size);
            }
        // The repair path ran, not only the pass-through.
        EXPECT_GT(processor.repairedSampleCount.load(), 0u);
    }
}
