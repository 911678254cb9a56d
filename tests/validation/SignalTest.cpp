/*
 * Plays prepared signals through fresh instances and checks two properties of what comes out:
 * exact silence once silent input has passed the latency, and no NaN, infinity or subnormal value.
 * Each case goes through playThrough, which builds its own instance, sets output level and bypass
 * through the CountedProcessor and plays in fixed blocks of 256. An empty result from a failed
 * load or layout makes the size assertion fail.
 */
#include "ValidationFixture.h"

#include <limits>

using namespace ombrix::validation;
using ombrix::test::loadPlugin;
using ombrix::test::outputNormalised;

namespace
{

// One run's settings, all applied before any audio is played.
struct PlaySetup
{
    double rate;
    int channels;
    bool doublePrecision;
    double outputDb;
    bool bypass;
};

// Prepares a new instance as `run` says and plays `input` in blocks of 256.
Channels playThrough(const PlaySetup& run, const Channels& input)
{
    auto plugin = loadPlugin();
    // Returns no channels when loading or the layout fails, so the callers' size assertion stops
    // the case.
    if (plugin == nullptr || !plugin->setLayout(channelSet(run.channels)))
        return {};
    plugin->prepare(run.rate, 256, run.doublePrecision);
    CountedProcessor processor(*plugin, run.channels);
    // Both parameters go in by their VST3 IDs through the processor before playing starts.
    processor.setParameter(vst3IdOf(plugin->parameter("Output")), outputNormalised(run.outputDb));
    processor.setParameter(vst3IdOf(plugin->parameter("Bypass")), run.bypass ? 1.0 : 0.0);
    const auto output = run.doublePrecision ? processor.play<double>(input, 256, [] { return 256; })
                                            : processor.play<float>(input, 256, [] { return 256; });
    // Checked after playing, when every call has been made.
    processor.expectCleanCalls();
    return output;
}

} // namespace

// Once silence has come in for one latency, what goes out is exactly 0, whatever preceded it: a
// repair must never reach into the silence, and a long run of zeros is no clipped plateau.
TEST(ValidationSignals, SilenceInGivesSilenceOutAfterTheLatency)
{
    enum class Before
    {
        nothing,
        noise,
        clippedChord
    };
    struct Case
    {
        const char* name;
        PlaySetup run;
        // How far the output lags the input at this rate; silence is expected from silenceStart
        // plus this.
        std::size_t latency;
        Before before;
    };
    const Case cases[] = {
        {"float, stereo, 44.1 kHz, silence only", {44100, 2, false, 0.0, false}, 4385, Before::nothing},
        {"float, stereo, 44.1 kHz, after a clipped chord", {44100, 2, false, -6.0, false}, 4385, Before::clippedChord},
        {"double, stereo, 48 kHz, after a clipped chord", {48000, 2, true, 0.0, false}, 4776, Before::clippedChord},
        {"float, mono, 96 kHz, after noise", {96000, 1, false, -12.0, false}, 9552, Before::noise},
        {"double, stereo, 44.1 kHz, bypassed, after a clipped chord",
         {44100, 2, true, -3.0, true},
         4385,
         Before::clippedChord},
        {"float, stereo, 7999 Hz (delay only), after a clipped chord",
         {7999, 2, false, 0.0, false},
         796,
         Before::clippedChord},
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        const auto rate = row.run.rate;
        // With a signal first, 44100 × 1.5 = 66150 samples come before the silence; with nothing,
        // silence starts at sample 0.
        const auto silenceStart = row.before == Before::nothing ? 0 : static_cast<std::size_t>(rate * 1.5);
        // At 44.1 kHz: 66150 + 4385 + 88200 = 158735, leaving two seconds of checked output after
        // the latency.
        const auto length = silenceStart + row.latency + static_cast<std::size_t>(rate * 2.0);
        // Before::nothing also builds noise, but the fill below zeroes all of it.
        auto input = row.before == Before::clippedChord ? clippedChord(row.run.channels, length)
                                                        : unclippedNoise(row.run.channels, 0.5, length);
        for (auto& channel : input)
            std::fill(channel.begin() + static_cast<std::ptrdiff_t>(silenceStart), channel.end(), 0.0);

        const auto output = playThrough(row.run, input);
        ASSERT_EQ(output.size(), input.size());
        // When silence starts at 0, the check covers the whole output, including the first latency
        // of samples.
        const auto silentFrom = silenceStart == 0 ? 0 : silenceStart + row.latency;
        for (std::size_t ch = 0; ch < output.size(); ++ch)
        {
            const auto loud = std::find_if(output[ch].begin() + static_cast<std::ptrdiff_t>(silentFrom),
                                           output[ch].end(), [](double y) { return y != 0.0; });
            // Google Test streams the message only when the expectation fails, so *loud is read
            // only when loud is not end.
            EXPECT_EQ(loud, output[ch].end())
                << "channel " << ch << ", sample " << (loud - output[ch].begin()) << " is " << *loud;
        }
    }
}

// Noise at full scale, clipped noise that keeps the repair busy, and noise so quiet that the gain
// takes it below the smallest normal number: the output stays finite and never subnormal (the block
// runs with denormals flushed).
TEST(ValidationSignals, NoiseInGivesNoNanInfinityOrSubnormalOut)
{
    struct Case
    {
        const char* name;
        PlaySetup run;
        double amplitude;
        // Zero means the noise is not clamped.
        double clipAt;
    };
    const Case cases[] = {
        {"float, full-scale noise", {44100, 2, false, 0.0, false}, 1.0, 0.0},
        {"double, full-scale noise", {44100, 2, true, 0.0, false}, 1.0, 0.0},
        {"float, noise clipped at 0.3", {44100, 2, false, 0.0, false}, 1.0, 0.3},
        {"double, noise clipped at 0.3, 192 kHz", {192000, 2, true, -6.0, false}, 1.0, 0.3},
        {"float, mono, noise clipped at 0.9, 8 kHz", {8000, 1, false, 0.0, false}, 1.0, 0.9},
        {"float, noise near the smallest normal float, -24 dB", {44100, 2, false, -24.0, false}, 1e-37, 0.0},
        {"double, noise near the smallest normal double, -24 dB", {44100, 2, true, -24.0, false}, 1e-307, 0.0},
        {"float, quiet noise, bypassed", {44100, 2, false, -24.0, true}, 1e-37, 0.0},
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        // Three seconds of noise with a fixed seed, so every run feeds the same samples.
        const auto length = static_cast<std::size_t>(row.run.rate * 3.0);
        auto input = unclippedNoise(row.run.channels, row.amplitude, length, 77);
        // The smallest normal number of the precision under test, as a double.
        const double smallest = row.run.doublePrecision ? std::numeric_limits<double>::min()
                                                        : static_cast<double>(std::numeric_limits<float>::min());
        for (auto& channel : input)
            for (auto& x : channel)
            {
                if (row.clipAt > 0.0)
                    x = std::clamp(x, -row.clipAt, row.clipAt);
                // The input itself holds no subnormal: any that comes out was made inside.
                if (std::abs(x) < smallest)
                    x = std::copysign(smallest, x);
            }

        const auto output = playThrough(row.run, input);
        ASSERT_EQ(output.size(), input.size());
        for (std::size_t ch = 0; ch < output.size(); ++ch)
        {
            // A sample fails if it is not finite, or if it is nonzero yet smaller in magnitude
            // than the smallest normal number.
            const auto bad =
                std::find_if(output[ch].begin(), output[ch].end(),
                             [&](double y) { return !std::isfinite(y) || (y != 0.0 && std::abs(y) < smallest); });
            EXPECT_EQ(bad, output[ch].end())
                << "channel " << ch << ", sample " << (bad - output[ch].begin()) << " is " << *bad;
        }
    }
}
