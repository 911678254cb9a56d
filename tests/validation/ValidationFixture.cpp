/*
 * Holds the validation helpers: a census of repair threads read from the thread names under
 * /proc/self/task, a poll that waits for a given count, and a processor wrapper that runs each
 * process or flush call inside an allocation counter and tallies the calls that allocated or were
 * refused. play copies input into one reusable buffer block by block, calls process, and copies
 * the results back as doubles. position advances only in process, so firstProblem names the stream
 * offset where the first fault arose. The signal builders and the two comparisons make and check
 * the channels that the tests feed through play.
 */
#include "ValidationFixture.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

namespace ombrix::validation
{

int repairThreadCount()
{
    int count = 0;
    std::error_code error;
    // With the error_code overload, a missing /proc/self/task gives an empty loop and a count of 0
    // rather than an exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // A thread that exits between listing and opening leaves comm unreadable and is not
        // counted.
        if (std::getline(comm, name) && name == "Ombrix repair")
            ++count;
    }
    return count;
}

bool waitForRepairThreads(int expected)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A count that is already right returns at once, without sleeping; the deadline is checked
    // only after a mismatch.
    while (repairThreadCount() != expected)
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

CountedProcessor::CountedProcessor(host::HostedPlugin& plugin, int channels)
    : direct(plugin, channels)
    , channelCount(channels)
{
}

void CountedProcessor::setParameter(std::uint32_t parameterId, double normalised)
{
    direct.setParameter(parameterId, normalised);
}

void CountedProcessor::flushParameters()
{
    bool accepted = false;
    std::uint64_t allocations = 0;
    {
        // The counter's scope closes before the bookkeeping, so building the firstProblem string
        // is not counted as the plug-in's allocation.
        const test::ScopedAllocationCounter counter;
        accepted = direct.flushParameters();
        allocations = counter.count();
    }
    ++calls;
    // The threshold here is zero, whereas process allows wrapperAllocationsPerCall.
    if (allocations > 0 || !accepted)
    {
        // One call can add to both tallies; firstProblem keeps only the earliest problem of either
        // kind.
        allocatingCalls += allocations > 0 ? 1 : 0;
        refusedCalls += accepted ? 0 : 1;
        if (firstProblem.empty())
            firstProblem = "parameter flush at sample " + std::to_string(position) + ": " +
                           std::to_string(allocations) + " allocations" + (accepted ? "" : ", refused");
    }
}

template <typename Sample>
void CountedProcessor::process(juce::AudioBuffer<Sample>& block)
{
    bool accepted = false;
    std::uint64_t allocations = 0;
    {
        const test::ScopedAllocationCounter counter;
        accepted = direct.process(block);
        allocations = counter.count();
    }
    ++calls;
    // With a threshold of 1, an accepted call with 1 allocation is clean, and one with 2 counts as
    // allocating.
    if (allocations > wrapperAllocationsPerCall || !accepted)
    {
        allocatingCalls += allocations > wrapperAllocationsPerCall ? 1 : 0;
        refusedCalls += accepted ? 0 : 1;
        if (firstProblem.empty())
            firstProblem = "block of " + std::to_string(block.getNumSamples()) + " samples at sample " +
                           std::to_string(position) + ": " + std::to_string(allocations) + " allocations" +
                           (accepted ? "" : ", refused");
    }
    // Advanced after the report, so a message names the block's first sample in the stream.
    position += static_cast<std::size_t>(block.getNumSamples());
}

template void CountedProcessor::process(juce::AudioBuffer<float>&);
template void CountedProcessor::process(juce::AudioBuffer<double>&);

template <typename Sample>
Channels CountedProcessor::play(const Channels& input, int maximumBlock, const std::function<int()>& nextBlock,
                                const std::function<void(std::size_t)>& beforeBlock)
{
    // The length is taken from channel 0, so every channel is expected to be that long; empty
    // input yields no process calls.
    const auto length = input.empty() ? 0 : input[0].size();
    Channels output(input.size(), std::vector<double>(length));
    // Allocated once, outside any counter; the sizes nextBlock gives must not exceed maximumBlock,
    // because storage holds only that many samples per channel.
    juce::AudioBuffer<Sample> storage(channelCount, maximumBlock);
    for (std::size_t start = 0; start < length;)
    {
        // The last block is cut to what remains: with 3512 samples in blocks of 512, six full
        // blocks cover 3072, and the seventh has 440.
        const auto size = std::min(static_cast<std::size_t>(nextBlock()), length - start);
        for (int ch = 0; ch < channelCount; ++ch)
            for (std::size_t i = 0; i < size; ++i)
                storage.setSample(ch, static_cast<int>(i), static_cast<Sample>(input[ch][start + i]));
        // Wraps storage's pointers without copying, so the plug-in sees the exact block length
        // while the buffer stays allocated once.
        juce::AudioBuffer<Sample> block(storage.getArrayOfWritePointers(), channelCount, static_cast<int>(size));
        if (beforeBlock)
            beforeBlock(start);
        process(block);
        for (int ch = 0; ch < channelCount; ++ch)
            for (std::size_t i = 0; i < size; ++i)
                output[ch][start + i] = static_cast<double>(block.getSample(ch, static_cast<int>(i)));
        start += size;
    }
    return output;
}

template Channels CountedProcessor::play<float>(const Channels&, int, const std::function<int()>&,
                                                const std::function<void(std::size_t)>&);
template Channels CountedProcessor::play<double>(const Channels&, int, const std::function<int()>&,
                                                 const std::function<void(std::size_t)>&);

void CountedProcessor::expectCleanCalls() const
{
    EXPECT_EQ(allocatingCalls, 0u) << "of " << calls << " process calls, first: " << firstProblem;
    EXPECT_EQ(refusedCalls, 0u) << "of " << calls << " process calls, first: " << firstProblem;
}

Channels unclippedNoise(int channels, double amplitude, std::size_t length, std::uint32_t seed)
{
    Channels signal;
    for (int ch = 0; ch < channels; ++ch)
        signal.push_back(test::noise(seed + static_cast<std::uint32_t>(ch), amplitude, length));
    return signal;
}

Channels clippedChord(int channels, std::size_t length)
{
    // Channels alternate between the two chords by ch % 2.
    const std::vector<double> frequencies[2] = {{220.0, 277.18, 329.63, 440.0}, {246.94, 311.13, 369.99, 493.88}};
    Channels signal;
    for (int ch = 0; ch < channels; ++ch)
        // The same samples at every rate: above 80 kHz the detector's wider run tolerance takes the slow
        // approach to a low note's clipped crest into the run, which then outlasts the longest plateau.
        signal.push_back(test::hardClip(test::chord(44100, frequencies[ch % 2], 1.0, length), 0.5));
    return signal;
}

void expectIdentical(const Channels& actual, const Channels& expected, const std::string& what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t ch = 0; ch < expected.size(); ++ch)
    {
        ASSERT_EQ(actual[ch].size(), expected[ch].size()) << what;
        for (std::size_t i = 0; i < expected[ch].size(); ++i)
            if (!(actual[ch][i] == expected[ch][i]) && !(std::isnan(actual[ch][i]) && std::isnan(expected[ch][i])))
            {
                ADD_FAILURE() << what << ": channel " << ch << ", sample " << i << " is " << actual[ch][i] << " where "
                              << expected[ch][i] << " was expected";
                // Stops at the first mismatch; the size ASSERTs also return from this function
                // only.
                return;
            }
    }
}

std::size_t expectDelayedOrRepairedBeyond(const Channels& output, const Channels& delayedInput, const std::string& what)
{
    std::size_t repaired = 0;
    for (std::size_t ch = 0; ch < delayedInput.size(); ++ch)
        for (std::size_t i = 0; i < delayedInput[ch].size(); ++i)
        {
            const double y = output[ch][i];
            const double d = delayedInput[ch][i];
            if (y == d)
                continue;
            // For d = 0.5, y = 0.62 counts as repaired, while y = 0.4 fails; when d is 0, any
            // differing y fails because neither branch holds.
            const bool beyond = std::isfinite(y) && ((d > 0.0 && y > d) || (d < 0.0 && y < d));
            if (!beyond)
            {
                ADD_FAILURE() << what << ": channel " << ch << ", sample " << i << " is " << y
                              << ", neither the delayed input " << d << " nor beyond it";
                // Returns the count so far, so the caller's EXPECT_GT can report as well.
                return repaired;
            }
            ++repaired;
        }
    return repaired;
}

} // namespace ombrix::validation
