// The engine's transform and reconstruction are laid out for speed (split real and imaginary parts,
// paired butterflies, a bucketed selection); these tests hold every result to the plain formulas of
// SpadeReference.h, bit for bit.
#include "Signals.h"
#include "SpadeReconstruction.h"
#include "SpadeReference.h"
#include "SpadeTestFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using ombrix::SpadeReconstruction;
using ombrix::test::firstBitDifference;
namespace reference = ombrix::test::reference;
using Complex = SpadeReconstruction::Complex;

namespace
{

// Each row gives frame length L, oversampling factor and FFT size N; in every row the engine's
// half size M is N / 2, the M the row name states.
struct TransformCase
{
    const char* name;
    std::uint64_t frameLength, oversampling, fftSize;
};

// Rows span both stage layouts: M = 1024, 4096 and 4 are powers of four and named radix-4, while
// 2048, 512, 8 and 2 are named radix-2. L × oversampling never exceeds N; for example 880 × 2 =
// 1760 leaves 288 padded samples in a 2048-point frame.
const TransformCase transformCases[] = {
    {"44.1 kHz frame, radix-4 M = 1024", 880, 2, 2048},
    {"96 kHz frame, radix-4 M = 1024", 1920, 1, 2048},
    {"192 kHz frame, radix-2 M = 2048", 3840, 1, 4096},
    {"384 kHz frame, radix-4 M = 4096", 7680, 1, 8192},
    {"22.05 kHz frame, radix-2 M = 512", 440, 2, 1024},
    {"radix-2 M = 8", 8, 2, 16},
    {"radix-2 M = 2", 4, 1, 4},
    {"radix-4 M = 4", 6, 1, 8},
    {"M = 1", 2, 1, 2},
};

// Trace label such as "M = 1 (L 2, N 2)", so a failing assertion names its row and sizes.
std::string rowName(const TransformCase& c)
{
    return std::string(c.name) + " (L " + std::to_string(c.frameLength) + ", N " + std::to_string(c.fftSize) + ")";
}

// Frames that exercise the arithmetic's corners: ordinary values, signed zeros, and magnitudes whose
// scaled results fall into the subnormal range.
std::vector<std::vector<double>> probeFrames(std::uint64_t length)
{
    // Every third sample from index 0 is overwritten with negative zero, so the transforms meet
    // -0.0 among ordinary inputs.
    std::vector<double> signedZeros = ombrix::test::impulse(length, length / 2, 0.75);
    for (std::size_t i = 0; i < signedZeros.size(); i += 3)
        signedZeros[i] = -0.0;
    std::vector<double> tiny = ombrix::test::noise(11, 1e-300, length);
    // 1e-310 lies below the smallest normal double (about 2.2e-308), so these inputs are
    // themselves subnormal; 1e-300 is still normal.
    std::vector<double> subnormal = ombrix::test::noise(12, 1e-310, length);
    return {ombrix::test::noise(10, 1.0, length), signedZeros, tiny, subnormal};
}

// Draws 2 × count reals from one seeded stream and pairs neighbours, so entry i takes value 2i as
// its real part and 2i + 1 as its imaginary part.
std::vector<Complex> complexNoise(std::uint32_t seed, std::uint64_t count, double amplitude)
{
    const std::vector<double> values = ombrix::test::noise(seed, amplitude, 2 * count);
    std::vector<Complex> out(count);
    for (std::uint64_t i = 0; i < count; ++i)
        out[i] = {values[2 * i], values[2 * i + 1]};
    return out;
}

} // namespace

TEST(SpadeBitIdentity, TablesFollowTheirFormulas)
{
    for (const TransformCase& c : transformCases)
    {
        SCOPED_TRACE(rowName(c));
        const SpadeReconstruction::RealFrame frame(c.frameLength, c.oversampling, c.fftSize);
        const reference::Transform plain(c.frameLength, c.fftSize);
        // Each per-bin table has M + 1 entries, bins 0 through M inclusive, hence k <= m below.
        const std::uint64_t m = frame.halfSize;

        std::vector<double> weights, scales;
        std::vector<Complex> forward, inverse;
        for (std::uint64_t k = 0; k <= m; ++k)
        {
            weights.push_back(plain.weight(k));
            scales.push_back(plain.scaleOf(k));
            // Forward split entries are (sin θ, −cos θ) and inverse ones (sin θ, cos θ) with θ =
            // plain.angle(k), so the two tables are conjugates of each other.
            forward.emplace_back(std::sin(plain.angle(k)), -std::cos(plain.angle(k)));
            inverse.emplace_back(std::sin(plain.angle(k)), std::cos(plain.angle(k)));
        }
        EXPECT_EQ(firstBitDifference(frame.binWeights, weights), -1);
        EXPECT_EQ(firstBitDifference(frame.analysisScale, scales), -1);
        EXPECT_EQ(firstBitDifference(frame.forwardSplit, forward), -1);
        EXPECT_EQ(firstBitDifference(frame.inverseSplit, inverse), -1);

        if (frame.useRadix4)
        {
            std::uint64_t stage = 0;
            // Radix-4 stages have butterfly sizes 4, 16, 64, … up to M, with size / 4 twiddles of
            // each of the three kinds; for M = 1024 that is five stages of 1, 4, 16, 64 and 256
            // entries. For M = 1 the loop does not run.
            for (std::uint64_t size = 4; size <= m; size *= 4, ++stage)
            {
                // Fatal check, so an engine with fewer stages than the reference stops the row
                // instead of indexing past the end.
                ASSERT_LT(stage, frame.radix4Forward.size());
                std::vector<Complex> w1, w2, w3;
                for (std::uint64_t k = 0; k < size / 4; ++k)
                {
                    Complex a, b, d;
                    reference::radix4Twiddles(size, k, a, b, d);
                    w1.push_back(a);
                    w2.push_back(b);
                    w3.push_back(d);
                }
                EXPECT_EQ(firstBitDifference(frame.radix4Forward[stage].w1, w1), -1) << "stage " << stage;
                EXPECT_EQ(firstBitDifference(frame.radix4Forward[stage].w2, w2), -1) << "stage " << stage;
                EXPECT_EQ(firstBitDifference(frame.radix4Forward[stage].w3, w3), -1) << "stage " << stage;
                // The inverse tables must be the elementwise conjugates of the forward ones;
                // conjugating in place reuses the three vectors.
                for (auto* table : {&w1, &w2, &w3})
                    for (Complex& w : *table)
                        w = reference::conjugate(w);
                EXPECT_EQ(firstBitDifference(frame.radix4Inverse[stage].w1, w1), -1) << "stage " << stage;
                EXPECT_EQ(firstBitDifference(frame.radix4Inverse[stage].w2, w2), -1) << "stage " << stage;
                EXPECT_EQ(firstBitDifference(frame.radix4Inverse[stage].w3, w3), -1) << "stage " << stage;
            }
        }
        else
        {
            std::uint64_t stage = 0;
            // Radix-2 stages have butterfly sizes 2, 4, …, M, each compared against
            // reference::radix2Table(size) and then against its conjugate for the inverse.
            for (std::uint64_t size = 2; size <= m; size *= 2, ++stage)
            {
                ASSERT_LT(stage, frame.radix2Forward.size());
                std::vector<Complex> table = reference::radix2Table(size);
                EXPECT_EQ(firstBitDifference(frame.radix2Forward[stage], table), -1) << "stage " << stage;
                for (Complex& w : table)
                    w = reference::conjugate(w);
                EXPECT_EQ(firstBitDifference(frame.radix2Inverse[stage], table), -1) << "stage " << stage;
            }
        }
    }
}

TEST(SpadeBitIdentity, FftAnalyzeAndSynthesizeMatchThePlainFormulas)
{
    for (const TransformCase& c : transformCases)
    {
        SCOPED_TRACE(rowName(c));
        const SpadeReconstruction::RealFrame frame(c.frameLength, c.oversampling, c.fftSize);
        const reference::Transform plain(c.frameLength, c.fftSize);

        // Each direction gets fresh seed-3 noise of N entries, and both sides transform their own
        // copy in place, so a difference can only come from the arithmetic.
        for (bool inverse : {false, true})
        {
            std::vector<Complex> data = complexNoise(3, c.fftSize, 1.0);
            std::vector<Complex> expected = data;
            frame.fft(data, inverse);
            plain.fft(expected, inverse);
            EXPECT_EQ(firstBitDifference(data, expected), -1) << (inverse ? "inverse" : "forward");
        }

        int probe = 0;
        for (const std::vector<double>& x : probeFrames(c.frameLength))
        {
            SCOPED_TRACE("probe frame " + std::to_string(probe++));
            // Coefficients hold M + 1 bins and scratch holds N entries, the sizes analysis and
            // synthesis require.
            std::vector<Complex> coefficients(frame.binCount), expected(frame.binCount);
            std::vector<Complex> scratch(c.fftSize), plainScratch(c.fftSize);
            frame.analyze(x, coefficients, scratch);
            plain.analyze(x, expected, plainScratch);
            EXPECT_EQ(firstBitDifference(coefficients, expected), -1);

            std::vector<double> back(c.frameLength), plainBack(c.frameLength);
            frame.synthesize(coefficients, back, scratch);
            // The reference synthesises the engine's coefficients rather than its own, so this
            // comparison isolates synthesis from the analysis checked just above.
            plain.synthesize(coefficients, plainBack, plainScratch);
            EXPECT_EQ(firstBitDifference(back, plainBack), -1);
        }

        // Coefficients that no frame analyses to: imaginary parts at bins 0 and M count too.
        const std::vector<Complex> coefficients = complexNoise(5, frame.binCount, 2.0);
        std::vector<double> back(c.frameLength), plainBack(c.frameLength);
        std::vector<Complex> scratch(c.fftSize), plainScratch(c.fftSize);
        frame.synthesize(coefficients, back, scratch);
        plain.synthesize(coefficients, plainBack, plainScratch);
        EXPECT_EQ(firstBitDifference(back, plainBack), -1);
    }
}

namespace
{

// ceiling is the clipping level handed to clippedWindowedFrame; useTolerance is copied into the
// engine config for that row.
struct SpadeCase
{
    const char* name;
    ombrix::test::EngineFrameSettings settings;
    double ceiling;
    bool useTolerance;
};

const SpadeCase spadeCases[] = {
    {"44.1 kHz, radix-4", ombrix::test::engine44k, 0.5, false},
    {"44.1 kHz, light clipping", ombrix::test::engine44k, 0.85, false},
    {"96 kHz, radix-4", ombrix::test::engine96k, 0.5, false},
    {"192 kHz, radix-2", ombrix::test::engine192k, 0.5, false},
    {"44.1 kHz with the tolerance test", ombrix::test::engine44k, 0.7, true},
};

// Takes the first support entries of an index order and sorts them, so the two sides are compared
// as sets of selected indices, not by the order within the selection. Requires support <=
// order.size().
std::vector<std::uint64_t> sortedSupport(const std::vector<std::uint64_t>& order, std::uint64_t support)
{
    std::vector<std::uint64_t> kept(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(support));
    std::sort(kept.begin(), kept.end());
    return kept;
}

} // namespace

TEST(SpadeBitIdentity, EveryIterationMatchesThePlainReconstruction)
{
    for (const SpadeCase& c : spadeCases)
    {
        SCOPED_TRACE(c.name);
        SpadeReconstruction::Config config = ombrix::test::engineConfig(c.settings);
        config.useTolerance = c.useTolerance;
        // tolerance is set for every row; only useTolerance differs between them.
        config.tolerance = 0.02;
        const auto frame = ombrix::test::clippedWindowedFrame(
            ombrix::test::testChord(c.settings.rate, c.settings.frameLength), c.ceiling);

        SpadeReconstruction::FrameWorkspace workspace(config);
        SpadeReconstruction::startFrame(frame.clipped, frame.mask, config, workspace);
        reference::Spade plain(frame.clipped, frame.mask, config, c.settings.fftSize);
        EXPECT_EQ(firstBitDifference(workspace.coefficients, plain.coefficients), -1);
        // EXPECT_EQ on doubles is exact, so the normaliser must match bit for bit like the
        // vectors.
        EXPECT_EQ(workspace.normaliser, plain.normaliser);

        // The reference drives the loop: each pass steps it once and advances the engine by one
        // iteration. ASSERT_FALSE ends the row if the engine finishes first, and the check after
        // the loop catches it running longer.
        while (!plain.finished)
        {
            SCOPED_TRACE("iteration " + std::to_string(plain.iteration));
            ASSERT_FALSE(workspace.finished);
            plain.step();
            SpadeReconstruction::advanceFrameInPlace(workspace, 1);
            ASSERT_EQ(workspace.iteration, plain.iteration);
            // Fatal, since sortedSupport slices order by support and the comparisons below assume
            // both sides sit at the same iteration and support.
            ASSERT_EQ(workspace.support, plain.support);
            EXPECT_EQ(sortedSupport(workspace.order, workspace.support), sortedSupport(plain.order, plain.support));
            EXPECT_EQ(firstBitDifference(workspace.sparse, plain.sparse), -1);
            EXPECT_EQ(firstBitDifference(workspace.synthesis, plain.synthesis), -1);
            EXPECT_EQ(firstBitDifference(workspace.coefficients, plain.coefficients), -1);
            EXPECT_EQ(firstBitDifference(workspace.dual, plain.dual), -1);
            EXPECT_EQ(firstBitDifference(workspace.estimate, plain.estimate), -1);
            EXPECT_EQ(workspace.converged, plain.converged);
        }
        EXPECT_TRUE(workspace.finished);
    }
}
