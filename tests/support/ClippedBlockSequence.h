#pragma once

#include "Signals.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

// The block sequence that the allocation tests play through the processor, in-process and hosted:
// a clipped stereo chord in blocks that cycle through every size a host may send.
namespace ombrix::test
{

struct AllocationCase
{
    const char* name;
    bool doublePrecision;
    bool automated; // output and bypass change every block
};

inline constexpr AllocationCase allocationCases[] = {
    {"float", false, false},
    {"double", true, false},
    {"float, output and bypass changing every block", false, true},
    {"double, output and bypass changing every block", true, true},
};

// Calls block(round, size, position, floatBlock, doubleBlock) for each block, both buffers holding the
// same samples; stops early when block returns false.
template <typename Block>
void playClippedBlocks(std::size_t latencySamples, Block&& block)
{
    constexpr int blockSizes[] = {0, 1, 7, 64, 512, 4096};
    constexpr int maximumBlock = 4096;
    // Past the first latency and long enough for repair tasks to run on the audio thread.
    const std::size_t length = latencySamples + 20 * maximumBlock;
    // A chord clipped hard, so that the engines find work.
    const auto clipped = hardClip(chord(44100, {220.0, 277.18, 329.63}, 0.9, length), 0.5);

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
            if (!block(round, size, position, floatBlock, doubleBlock))
                return;
            position += static_cast<std::size_t>(size);
        }
}

} // namespace ombrix::test
