#pragma once

#include "AllocationCounter.h"
#include "DirectProcessor.h"
#include "HostFixture.h"
#include "Signals.h"

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// What the validation suite shares: the module's process call driven directly and counted for
// allocations, repair-thread census, and the signals and comparisons the checks are built from.
namespace ombrix::validation
{

using test::Channels;

// JUCE 7.0.5's VST3 wrapper copies each input bus's channel mapping on every process call
// (see tests/host/AllocationTest.cpp); anything above that one allocation is the plug-in's.
constexpr std::uint64_t wrapperAllocationsPerCall = 1;

inline std::uint32_t vst3IdOf(juce::AudioProcessorParameter* parameter)
{
    return static_cast<std::uint32_t>(
        dynamic_cast<juce::HostedAudioProcessorParameter&>(*parameter).getParameterID().getLargeIntValue());
}

inline juce::AudioChannelSet channelSet(int channels)
{
    return channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
}

// Threads of this process named as the plug-in names its repair thread.
int repairThreadCount();

// Polls until `expected` repair threads exist: a thread names itself only once it runs, and a
// stopped one leaves the process a moment after its owner has let it go. False after 20 s.
bool waitForRepairThreads(int expected);

// The module's process call, block by block, with the allocation counter around every call. The
// first call that allocated more than the wrapper's copy is remembered for the report.
class CountedProcessor
{
public:
    CountedProcessor(host::HostedPlugin& plugin, int channels);

    int channels() const noexcept
    {
        return channelCount;
    }

    void setParameter(std::uint32_t parameterId, double normalised);
    // A flush carries no buffers, so the wrapper makes no channel map copy for it.
    void flushParameters();

    template <typename Sample>
    void process(juce::AudioBuffer<Sample>& block);

    // Plays `input` (all of it) in blocks of the sizes `nextBlock` gives, each at most `maximumBlock`,
    // and returns what came out. `beforeBlock` is told the position of each block before it is processed.
    template <typename Sample>
    Channels play(const Channels& input, int maximumBlock, const std::function<int()>& nextBlock,
                  const std::function<void(std::size_t)>& beforeBlock = {});

    // One failure naming the first block that allocated, or the first call the module refused.
    void expectCleanCalls() const;

private:
    host::DirectProcessor direct;
    int channelCount;
    std::uint64_t calls = 0;
    std::uint64_t allocatingCalls = 0;
    std::uint64_t refusedCalls = 0;
    std::string firstProblem;
    std::size_t position = 0;
};

// Uniform noise in [-amplitude, amplitude], one seed per channel: no flat stretch anywhere, so the
// engines pass every sample through unrepaired at every rate.
Channels unclippedNoise(int channels, double amplitude, std::size_t length, std::uint32_t seed = 21);

// A chord hard-clipped at half its peak on every channel, so that the engines repair; the same
// samples at every rate.
Channels clippedChord(int channels, std::size_t length);

// The input `latency` samples later, as the plug-in returns it at 0 dB with no repair: rounded to the
// processing precision, and 0 before the latency.
template <typename Sample>
Channels delayed(const Channels& input, std::size_t latency)
{
    Channels out;
    for (const auto& channel : input)
    {
        std::vector<double> samples(channel.size(), 0.0);
        for (std::size_t i = latency; i < channel.size(); ++i)
            samples[i] = static_cast<double>(static_cast<Sample>(channel[i - latency]));
        out.push_back(std::move(samples));
    }
    return out;
}

// Fails once, at the first sample that differs (bit for bit), so a wrong delay reads as one message.
void expectIdentical(const Channels& actual, const Channels& expected, const std::string& what);

// Output at 0 dB of clipped input whose repair timing depends on the repair thread. A repair that
// was not ready in time leaves the delayed input sample d; a committed repair only moves a clipped
// sample beyond its own value. So every sample is d itself, or d moved away from zero; anything else
// (towards zero, across zero, not finite) is a fault whatever the thread did. Returns how many
// samples were repaired.
std::size_t expectDelayedOrRepairedBeyond(const Channels& output, const Channels& delayedInput,
                                          const std::string& what);

} // namespace ombrix::validation
