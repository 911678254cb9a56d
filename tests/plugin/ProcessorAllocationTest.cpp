#include "AllocationCounter.h"
#include "ClippedBlockSequence.h"
#include "VumoPluginAudioProcessor.h"

#include <gtest/gtest.h>

// The processor's own share of the audio thread's work, called directly: the VST3 wrapper around it in
// the module adds an allocation of its own (host_tests, HostedAllocation).
TEST(ProcessorAllocation, ProcessBlockAllocatesNothing)
{
    for (const auto& row : ombrix::test::allocationCases)
    {
        SCOPED_TRACE(row.name);
        VumoPluginAudioProcessor processor;
        processor.prepareToPlay(44100, 4096);
        auto* output = processor.parameters.getParameter("output");
        auto* bypass = processor.parameters.getParameter("bypass");
        juce::MidiBuffer midi;

        ombrix::test::playClippedBlocks(
            4385,
            [&](int round, int size, std::size_t position, juce::AudioBuffer<float>& floatBlock,
                juce::AudioBuffer<double>& doubleBlock)
            {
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
                EXPECT_EQ(allocations, 0u) << "block of " << size << " samples at sample " << position;
                return allocations == 0;
            });
        // The repair path ran, not only the pass-through.
        EXPECT_GT(processor.repairedSampleCount.load(), 0u);
    }
}
