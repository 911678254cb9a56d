/*
 * Checks that the engine improves a clipped frame, not only that it runs. A chord or a two-voice
 * signal is clipped and windowed by clippedWindowedFrame, reconstructed to completion, and scored
 * by SDR over the clipped samples against the unclipped frame. Each row pins the gain to the value
 * measured for it, within 0.5 dB.
 */
#include "Signals.h"
#include "SpadeReconstruction.h"
#include "SpadeTestFrames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using ombrix::SpadeReconstruction;

namespace
{

// A melodic voice (G3 with six harmonics falling as 1/h) over a quieter D4 with three.
std::vector<double> twoVoices(double rate, std::size_t length)
{
    std::vector<double> out(length, 0.0);
    const auto addTone = [&](double fundamentalHz, int harmonics, double level)
    {
        for (int h = 1; h <= harmonics; ++h)
        {
            const std::vector<double> partial = ombrix::test::sine(rate, fundamentalHz * h, level / h, length, 0.4 * h);
            for (std::size_t i = 0; i < length; ++i)
                out[i] += partial[i];
        }
    };
    addTone(196.0, 6, 1.0);
    addTone(293.66, 3, 0.5);
    // Dividing by the peak makes the largest magnitude exactly 1, so each row's ceiling is a
    // fraction of the signal's peak.
    double peak = 0.0;
    for (double v : out)
        peak = std::max(peak, std::abs(v));
    for (double& v : out)
        v /= peak;
    return out;
}

} // namespace

// One 44.1 kHz frame (L 880, hop 220, N 2048, step 60 every 3, 32 iterations, no tolerance test), clipped
// at a fraction of its peak, sine-windowed; SDR over the clipped samples against the unclipped frame.
TEST(SpadeQuality, ReconstructionBeatsTheClippedFrameOnTheClippedSamples)
{
    struct Case
    {
        const char* name;
        bool chord;
        double ceiling;
        double measuredGainDb; // SDR(reconstruction) - SDR(clipped frame), as measured
    };
    const Case cases[] = {
        {"chord, ceiling 0.9", true, 0.9, 11.37},       {"chord, ceiling 0.7", true, 0.7, 1.97},
        {"chord, ceiling 0.5", true, 0.5, 0.76},        {"chord, ceiling 0.3", true, 0.3, 0.74},
        {"two voices, ceiling 0.9", false, 0.9, 18.94}, {"two voices, ceiling 0.7", false, 0.7, 8.45},
        {"two voices, ceiling 0.5", false, 0.5, 2.57},  {"two voices, ceiling 0.3", false, 0.3, 1.17},
    };
    const SpadeReconstruction::Config config = ombrix::test::engineConfig(ombrix::test::engine44k);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<double> signal = c.chord ? ombrix::test::testChord(44100.0, 880) : twoVoices(44100.0, 880);
        const auto frame = ombrix::test::clippedWindowedFrame(signal, c.ceiling);
        // Without clipped samples both SDRs would be taken over an empty set.
        ASSERT_FALSE(frame.clippedPositions.empty());

        SpadeReconstruction::FrameWorkspace workspace(config);
        // Validation runs before startFrame; the frame then advances one iteration at a time until
        // the workspace reports finished.
        SpadeReconstruction::validateFrame(frame.clipped, frame.mask, config, workspace);
        SpadeReconstruction::startFrame(frame.clipped, frame.mask, config, workspace);
        while (!workspace.finished)
            SpadeReconstruction::advanceFrameInPlace(workspace, 1);

        const double clippedSdr = ombrix::test::sdrDb(frame.clean, frame.clipped, frame.clippedPositions);
        const double repairedSdr = ombrix::test::sdrDb(frame.clean, workspace.estimate, frame.clippedPositions);
        // Both SDRs are in dB, so the gain is their difference; for the 0.9 chord row any gain in
        // [10.87, 11.87] passes.
        const double gain = repairedSdr - clippedSdr;
        EXPECT_GT(gain, 0.0);
        EXPECT_NEAR(gain, c.measuredGainDb, 0.5);
    }
}
