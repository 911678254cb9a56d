/*
 * Tests RealFrame on its own, away from the reconstruction: constructor validation and stage
 * planning, refusal of sizes whose tables cannot be allocated, analysis against a long-double
 * direct DFT, energy preservation and inversion, the handling of imaginary parts at bins 0 and M,
 * the partial scaling of the inverse FFT, and size checks that throw before any vector is written.
 * Numeric tolerances are multiples of double epsilon, scaled by the frame's norm or energy.
 */
#include "Signals.h"
#include "SpadeReconstruction.h"
#include "SpadeTestFrames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

using ombrix::SpadeReconstruction;
using ombrix::test::firstBitDifference;
using Complex = SpadeReconstruction::Complex;
using RealFrame = SpadeReconstruction::RealFrame;

namespace
{

constexpr double epsilon = std::numeric_limits<double>::epsilon();

// For invalid rows only the arguments matter; halfSize, radix4 and entriesPerStage give the plan a
// valid row must produce, with entriesPerStage counting twiddles per stage.
struct PlanCase
{
    const char* name;
    std::uint64_t frameLength, oversampling, fftSize;
    bool valid;
    std::uint64_t halfSize;
    bool radix4;
    std::vector<std::uint64_t> entriesPerStage;
};

// An fftSize of 0 asks for L × oversampling: 8 × 2 = 16 gives M = 8 and radix-2 stages of sizes 2,
// 4, 8 with 1, 2, 4 entries, while 880 × 2 = 1760 and 6 × 2 = 12 are refused. The wrap row
// multiplies 3·2^61 by 4, giving 3·2^63, which reduces mod 2^64 to 2^63, a power of two that must
// still be refused.
const PlanCase planCases[] = {
    {"44.1 kHz frame", 880, 2, 2048, true, 1024, true, {1, 4, 16, 64, 256}},
    {"192 kHz frame", 3840, 1, 4096, true, 2048, false, {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024}},
    {"384 kHz frame", 7680, 1, 8192, true, 4096, true, {1, 4, 16, 64, 256, 1024}},
    {"smallest frame", 2, 1, 2, true, 1, true, {}},
    {"fftSize 0 takes L x oversampling", 8, 2, 0, true, 8, false, {1, 2, 4}},
    {"N = 1760 is no power of two", 880, 2, 0, false, 0, false, {}},
    {"N = 12 is no power of two", 6, 2, 0, false, 0, false, {}},
    {"oversampling 0 with an FFT size", 880, 0, 2048, false, 0, false, {}},
    {"odd frame length", 881, 2, 2048, false, 0, false, {}},
    {"frame length 0", 0, 2, 2048, false, 0, false, {}},
    {"FFT shorter than the frame", 880, 2, 512, false, 0, false, {}},
    {"L x oversampling wraps to 2^63", 3ull << 61, 4, 0, false, 0, false, {}},
    {"huge FFT size that is no power of two", 880, 2, 3ull << 40, false, 0, false, {}},
};

struct SizeCase
{
    const char* name;
    std::uint64_t frameLength, oversampling, fftSize;
};

const SizeCase sizeCases[] = {
    {"44.1 kHz frame, radix-4", 880, 2, 2048},
    {"96 kHz frame, radix-4", 1920, 1, 2048},
    {"192 kHz frame, radix-2", 3840, 1, 4096},
    {"short frame, radix-2", 8, 2, 16},
    {"smallest frame", 2, 1, 2},
};

// Euclidean norm, the scale for the numeric tolerances below.
double norm(const std::vector<double>& x)
{
    double energy = 0.0;
    for (double v : x)
        energy += v * v;
    return std::sqrt(energy);
}

} // namespace

TEST(SpadeRealFrame, ConstructionChecksItsArgumentsAndPlansTheRadix)
{
    for (const PlanCase& c : planCases)
    {
        SCOPED_TRACE(c.name);
        // Every invalid row, whatever its fault, must throw invalid_argument with this one
        // message; any other exception type escapes the try and fails the test.
        if (!c.valid)
        {
            try
            {
                RealFrame frame(c.frameLength, c.oversampling, c.fftSize);
                ADD_FAILURE() << "no exception";
            }
            catch (const std::invalid_argument& e)
            {
                EXPECT_STREQ(e.what(), "SPADE FFT size must be a power of two");
            }
            continue;
        }
        const RealFrame frame(c.frameLength, c.oversampling, c.fftSize);
        const std::uint64_t n = 2 * c.halfSize;
        EXPECT_EQ(frame.frameLength, c.frameLength);
        EXPECT_EQ(frame.fftSize, n);
        EXPECT_EQ(frame.halfSize, c.halfSize);
        EXPECT_EQ(frame.binCount, c.halfSize + 1);
        // Exact equality, so the frame must compute these with the same sqrt and division as the
        // test.
        EXPECT_EQ(frame.sqrtSize, std::sqrt(static_cast<double>(n)));
        EXPECT_EQ(frame.inverseSqrtSize, 1.0 / std::sqrt(static_cast<double>(n)));
        for (std::size_t size : {frame.analysisScale.size(), frame.binWeights.size(), frame.forwardSplit.size(),
                                 frame.inverseSplit.size()})
            EXPECT_EQ(size, c.halfSize + 1);
        // End bins carry weight 1 and interior bins sqrt(2) as the nearest double; for M = 1 front
        // and back are the same entry and bin 1 is M, so the interior check is skipped.
        EXPECT_EQ(frame.binWeights.front(), 1.0);
        EXPECT_EQ(frame.binWeights.back(), 1.0);
        if (c.halfSize > 1)
        {
            EXPECT_EQ(frame.binWeights[1], 1.4142135623730951);
        }

        ASSERT_EQ(frame.useRadix4, c.radix4);
        std::vector<std::uint64_t> entries;
        // Radix-4 stages store three twiddle tables whose sizes must agree within a stage; the
        // forward w1 size gives the per-stage count.
        if (c.radix4)
        {
            ASSERT_EQ(frame.radix4Inverse.size(), frame.radix4Forward.size());
            for (std::size_t s = 0; s < frame.radix4Forward.size(); ++s)
            {
                entries.push_back(frame.radix4Forward[s].w1.size());
                EXPECT_EQ(frame.radix4Forward[s].w2.size(), entries.back());
                EXPECT_EQ(frame.radix4Forward[s].w3.size(), entries.back());
                EXPECT_EQ(frame.radix4Inverse[s].w3.size(), entries.back());
            }
        }
        else
        {
            ASSERT_EQ(frame.radix2Inverse.size(), frame.radix2Forward.size());
            for (const auto& table : frame.radix2Forward)
                entries.push_back(table.size());
        }
        EXPECT_EQ(entries, c.entriesPerStage);
        // With M = 1 there is nothing to reorder, so neither swap list has entries.
        if (c.halfSize == 1)
        {
            EXPECT_TRUE(frame.digitReversalSwaps.empty());
            EXPECT_TRUE(frame.bitReversalSwaps.empty());
        }
    }
}

// Valid sizes whose tables no vector can hold: refused before anything is allocated.
TEST(SpadeRealFrame, AnFftNoVectorCanHoldIsAnAllocationFailure)
{
    struct Case
    {
        const char* name;
        std::uint64_t frameLength, oversampling, fftSize;
    };
    // The sizes reach their power of two by different routes: given directly, as 1024 × 2^52 =
    // 2^62 from an fftSize of 0, and 2^63, the largest power of two in uint64. They must throw
    // bad_alloc, not the invalid_argument of the plan test.
    const Case cases[] = {
        {"2^59, the smallest such power of two", 880, 2, std::uint64_t{1} << 59},
        {"2^62 from L x oversampling", 1024, std::uint64_t{1} << 52, 0},
        {"2^63", 2, 1, std::uint64_t{1} << 63},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(RealFrame(c.frameLength, c.oversampling, c.fftSize), std::bad_alloc);
    }
}

// The direct weighted DFT sum, in long double with the phase reduced exactly (k·n mod N).
TEST(SpadeRealFrame, AnalysisIsTheWeightedDftOfTheZeroPaddedFrame)
{
    for (const SizeCase& c : sizeCases)
    {
        SCOPED_TRACE(c.name);
        const RealFrame frame(c.frameLength, c.oversampling, c.fftSize);
        const std::uint64_t n = frame.fftSize;
        for (const std::vector<double>& x :
             {ombrix::test::noise(21, 1.0, c.frameLength), ombrix::test::impulse(c.frameLength, 0)})
        {
            std::vector<Complex> coefficients(frame.binCount);
            std::vector<Complex> scratch(n);
            frame.analyze(x, coefficients, scratch);

            // π to long double precision; cosine and sine hold the real and imaginary parts of
            // e^{-2πim/N} for m in [0, N).
            const long double pi = 3.141592653589793238462643383279502884L;
            std::vector<long double> cosine(n), sine(n);
            for (std::uint64_t m = 0; m < n; ++m)
            {
                const long double phase = -2.0L * pi * static_cast<long double>(m) / static_cast<long double>(n);
                cosine[m] = std::cos(phase);
                sine[m] = std::sin(phase);
            }
            // A bound of 8ε‖x‖ on the worst per-component error over all bins.
            const double tolerance = 8.0 * epsilon * norm(x);
            double worst = 0.0;
            for (std::uint64_t k = 0; k <= frame.halfSize; ++k)
            {
                long double re = 0.0L;
                long double im = 0.0L;
                for (std::uint64_t t = 0; t < c.frameLength; ++t)
                {
                    // Indexing by k·t mod N reduces the phase exactly in integers, since the
                    // exponential has period N; k·t stays below M·L, far from overflow.
                    re += x[t] * cosine[(k * t) % n];
                    im += x[t] * sine[(k * t) % n];
                }
                // Interior bins are weighted by sqrt(2), bins 0 and M by 1, all divided by
                // sqrt(N); for N = 2048 an interior bin scales by sqrt(2 / 2048) = 1/32.
                const long double weight = (k > 0 && k < frame.halfSize) ? std::sqrt(2.0L) : 1.0L;
                const long double s = weight / std::sqrt(static_cast<long double>(n));
                worst = std::max(worst, static_cast<double>(std::abs(coefficients[k].real() - s * re)));
                worst = std::max(worst, static_cast<double>(std::abs(coefficients[k].imag() - s * im)));
            }
            EXPECT_LE(worst, tolerance);
        }
    }
}

TEST(SpadeRealFrame, IsATightFrameThatSynthesisInverts)
{
    for (const SizeCase& c : sizeCases)
    {
        SCOPED_TRACE(c.name);
        const RealFrame frame(c.frameLength, c.oversampling, c.fftSize);
        const std::vector<double> x = ombrix::test::noise(22, 0.8, c.frameLength);
        std::vector<Complex> coefficients(frame.binCount);
        std::vector<Complex> scratch(frame.fftSize);
        frame.analyze(x, coefficients, scratch);

        // With the sqrt(2) weights the M + 1 bins carry all of the frame's energy, so the
        // coefficient energy must equal ‖x‖² to within 16ε of it.
        double coefficientEnergy = 0.0;
        for (const Complex& y : coefficients)
            coefficientEnergy += y.real() * y.real() + y.imag() * y.imag();
        const double frameEnergy = norm(x) * norm(x);
        EXPECT_NEAR(coefficientEnergy, frameEnergy, 16.0 * epsilon * frameEnergy);

        std::vector<double> back(c.frameLength);
        frame.synthesize(coefficients, back, scratch);
        // Synthesis must return every sample within 8ε‖x‖; ASSERT stops at the first bad sample
        // instead of reporting hundreds.
        for (std::uint64_t t = 0; t < c.frameLength; ++t)
            ASSERT_NEAR(back[t], x[t], 8.0 * epsilon * norm(x)) << "sample " << t;
    }
}

// Bins 0 and M are real for any frame, but synthesis does not drop their imaginary parts.
TEST(SpadeRealFrame, ImaginaryUnitAtBinZeroOrMSynthesisesToAlternatingOrConstantSamples)
{
    struct Case
    {
        const char* name;
        std::uint64_t frameLength, oversampling, fftSize;
        bool atBinM;
    };
    const Case cases[] = {
        {"bin 0, L 8, N 16", 8, 2, 16, false},
        {"bin M, L 8, N 16", 8, 2, 16, true},
        {"bin 0, 44.1 kHz frame", 880, 2, 2048, false},
        {"bin M, 192 kHz frame", 3840, 1, 4096, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const RealFrame frame(c.frameLength, c.oversampling, c.fftSize);
        std::vector<Complex> coefficients(frame.binCount);
        // A single coefficient of i at bin 0 or bin M, all others zero.
        coefficients[c.atBinM ? frame.halfSize : 0] = {0.0, 1.0};
        std::vector<double> samples(c.frameLength);
        std::vector<Complex> scratch(frame.fftSize);
        frame.synthesize(coefficients, samples, scratch);
        for (std::uint64_t t = 0; t < c.frameLength; ++t)
        {
            // By these expected values, the unit at bin 0 yields samples alternating from
            // -1/sqrt(N) at even t, and the unit at bin M the constant -1/sqrt(N).
            const double expected = (c.atBinM || t % 2 == 0) ? -frame.inverseSqrtSize : frame.inverseSqrtSize;
            ASSERT_DOUBLE_EQ(samples[t], expected) << "sample " << t;
        }
        if (c.fftSize == 16)
        {
            // With N = 16, 1/sqrt(N) is exactly 0.25, so sample 0 is also checked exactly, beyond
            // the 4-ULP allowance of ASSERT_DOUBLE_EQ.
            EXPECT_EQ(samples[0], -0.25);
        }
    }
}

// Two frames with the same M: one whose L / 2 is M scales everything, the other only L / 2 entries.
TEST(SpadeRealFrame, InverseFftScalesOnlyTheEntriesThatSynthesisReads)
{
    // Both frames have N = 16 and M = 8; L / 2 is 4 for the short frame and 8 for the full one.
    const RealFrame shortFrame(8, 2, 16);
    const RealFrame fullFrame(16, 1, 16);
    std::vector<Complex> data(16);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = {0.25 * static_cast<double>(i) - 1.0, 0.5 - 0.125 * static_cast<double>(i * i % 7)};
    std::vector<Complex> partly = data;
    std::vector<Complex> fully = data;
    shortFrame.fft(partly, true);
    fullFrame.fft(fully, true);
    for (std::size_t i = 0; i < 8; ++i)
    {
        // The short frame leaves entries 4 to 7 unscaled, so they equal the full frame's entries
        // times 8; dividing by 8 is exact in binary, so the equality holds bit for bit.
        const double factor = i < 4 ? 1.0 : 8.0;
        EXPECT_EQ(partly[i].real(), fully[i].real() * factor) << "entry " << i;
        EXPECT_EQ(partly[i].imag(), fully[i].imag() * factor) << "entry " << i;
    }
    // Entries from M on are not touched by the transform at all.
    for (std::size_t i = 8; i < 16; ++i)
        EXPECT_EQ(partly[i], data[i]) << "entry " << i << " lies beyond M";

    // M = 1: no stages; the inverse divides entry 0 by 1, entry 1 is beyond M.
    const RealFrame smallest(2, 1, 2);
    std::vector<Complex> pair{{0.3, -0.7}, {5.0, 6.0}};
    // Both directions must leave both entries exactly as given.
    for (bool inverse : {false, true})
    {
        std::vector<Complex> transformed = pair;
        smallest.fft(transformed, inverse);
        EXPECT_EQ(firstBitDifference(transformed, pair), -1) << (inverse ? "inverse" : "forward");
    }
}

TEST(SpadeRealFrame, SizeMismatchThrowsBeforeTouchingAnyVector)
{
    struct Case
    {
        const char* name;
        bool analysis;
        std::int64_t frameExtra, coefficientExtra, scratchExtra; // added to L, M + 1, N
        const char* message;
    };
    // With L 880, M + 1 = 1025 and N 2048, the extras give for example a 1024-entry scratch (M,
    // not N), 882 samples or 1026 coefficients; analysis and synthesis report different messages.
    const Case cases[] = {
        {"analysis scratch of M entries", true, 0, 0, -1024, "SPADE analysis workspace mismatch"},
        {"analysis coefficients of M entries", true, 0, -1, 0, "SPADE analysis workspace mismatch"},
        {"analysis frame two samples long", true, 2, 0, 0, "SPADE analysis workspace mismatch"},
        {"synthesis scratch of M entries", false, 0, 0, -1024, "SPADE adjoint workspace mismatch"},
        {"synthesis coefficients of M + 2 entries", false, 0, 1, 0, "SPADE adjoint workspace mismatch"},
        {"synthesis frame two samples short", false, -2, 0, 0, "SPADE adjoint workspace mismatch"},
    };
    const RealFrame frame(880, 2, 2048);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<double> samples = ombrix::test::noise(31, 1.0, static_cast<std::size_t>(880 + c.frameExtra));
        std::vector<Complex> coefficients(static_cast<std::size_t>(1025 + c.coefficientExtra), Complex{0.5, -0.5});
        std::vector<Complex> scratch(static_cast<std::size_t>(2048 + c.scratchExtra), Complex{7.0, 7.0});
        // Copies taken before the call; all three vectors must be unchanged after the exception,
        // so the size check has to come before any write.
        const auto samplesBefore = samples;
        const auto coefficientsBefore = coefficients;
        const auto scratchBefore = scratch;
        try
        {
            if (c.analysis)
                frame.analyze(samples, coefficients, scratch);
            else
                frame.synthesize(coefficients, samples, scratch);
            ADD_FAILURE() << "no exception";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(firstBitDifference(samples, samplesBefore), -1);
        EXPECT_EQ(firstBitDifference(coefficients, coefficientsBefore), -1);
        EXPECT_EQ(firstBitDifference(scratch, scratchBefore), -1);
    }
}
