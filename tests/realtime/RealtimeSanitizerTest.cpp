/*
 * Runs the processor under the realtime sanitizer and wraps each processBlock call in a realtime
 * section, so that any allocation, lock or blocking call inside the call ends the process. A death
 * test first shows that the check is active in this binary. The two runs then feed hard-clipped
 * chords, in float blocks at 44.1 kHz and in double blocks at 96 kHz, and require that repair ran
 * on more than a tenth of the samples. OMBRIX_REALTIME_SECONDS sets the length of both runs.
 */
#include "VumoPluginAudioProcessor.h"

#include "Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

// The sanitizer runtime is linked whole into this test; it reports any malloc, lock or blocking
// system call made inside a realtime section and ends the process.
extern "C"
{
    // These are declared here because the runtime is linked in directly; each test calls
    // __rtsan_init before it enters any section.
    void __rtsan_init();
    void __rtsan_realtime_enter();
    void __rtsan_realtime_exit();
}

namespace
{

template <typename Sample>
void processClippedAudioInRealtimeSections(double sampleRate, int blockSize, double seconds)
{
    VumoPluginAudioProcessor processor;
    processor.setPlayConfigDetails(2, 2, sampleRate, blockSize);
    processor.prepareToPlay(sampleRate, blockSize);

    const auto length = static_cast<std::size_t>(sampleRate * seconds);
    const auto left =
        ombrix::test::hardClip(ombrix::test::chord(sampleRate, {196.0, 246.94, 293.66, 392.0}, 1.0, length), 0.5);
    const auto right =
        ombrix::test::hardClip(ombrix::test::chord(sampleRate, {220.0, 277.18, 329.63, 440.0}, 1.0, length), 0.45);

    juce::AudioBuffer<Sample> buffer(2, blockSize);
    juce::MidiBuffer midi;
    // Only whole blocks are played. A tail shorter than blockSize is dropped, so the buffer never
    // changes size.
    for (std::size_t start = 0; start + static_cast<std::size_t>(blockSize) <= length;
         start += static_cast<std::size_t>(blockSize))
    {
        for (int i = 0; i < blockSize; ++i)
        {
            buffer.setSample(0, i, static_cast<Sample>(left[start + static_cast<std::size_t>(i)]));
            buffer.setSample(1, i, static_cast<Sample>(right[start + static_cast<std::size_t>(i)]));
        }
        // Filling the buffer stays outside the section, so only processBlock itself is checked.
        __rtsan_realtime_enter();
        processor.processBlock(buffer, midi);
        __rtsan_realtime_exit();
    }

    EXPECT_FALSE(processor.repairFailed.load());
    // More than a tenth of all samples repaired shows that the repair path, and not only the
    // pass-through, ran inside the sections.
    EXPECT_GT(processor.repairedSampleCount.load(), length / 10);
    processor.releaseResources();
}

double secondsFromEnvironment(double fallback)
{
    if (const char* value = std::getenv("OMBRIX_REALTIME_SECONDS"))
        return std::atof(value);
    return fallback;
}

} // namespace

// The check must be live in this binary: an allocation inside a realtime section ends the process.
TEST(RealtimeSanitizerDeathTest, AnAllocationInARealtimeSectionIsReported)
{
    __rtsan_init();
    EXPECT_DEATH(
        {
            __rtsan_realtime_enter();
            auto* leaked = new std::vector<double>(64);
            __rtsan_realtime_exit();
            delete leaked;
            std::exit(0);
        },
        "Real-time violation");
}

TEST(RealtimeSanitizer, FloatBlocksOfClippedAudio)
{
    __rtsan_init();
    juce::ScopedJuceInitialiser_GUI juce;
    processClippedAudioInRealtimeSections<float>(44100.0, 512, secondsFromEnvironment(60.0));
}

TEST(RealtimeSanitizer, DoubleBlocksOfClippedAudioAt96k)
{
    __rtsan_init();
    juce::ScopedJuceInitialiser_GUI juce;
    // This is a quarter of the float run's length, but at least 5 seconds: 60 s gives 15 s, which
    // is 1,440,000 samples in 22,500 blocks of 64.
    processClippedAudioInRealtimeSections<double>(96000.0, 64, std::max(5.0, secondsFromEnvironment(60.0) / 4.0));
}
