/*
 * Exercises SpadeReconstruction's per-frame API through a FrameWorkspace. validateFrame checks a
 * frame, its clip mask and a config against a workspace, startFrame loads the frame into that
 * workspace, and advanceFrameInPlace runs at most a given number of iterations and sets finished
 * once the frame is done. Each test builds the workspace from a config, loads one frame, then
 * drives iterations and inspects the workspace's fields between calls. Frames are either the
 * hand-set 16-sample SmallFrame or a windowed 880-sample chord clipped at a chosen ceiling.
 */
#include "SpadeReconstruction.h"
#include "AllocationCounter.h"
#include "Signals.h"
#include "SpadeTestFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

using ombrix::SpadeReconstruction;
using ombrix::test::firstBitDifference;
using Complex = SpadeReconstruction::Complex;
using Workspace = SpadeReconstruction::FrameWorkspace;

namespace
{

// Non-finite values used to probe the sample and tolerance checks.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// L 16, N 32, B 17: small enough to set samples by hand.
SpadeReconstruction::Config smallConfig()
{
    // The cases below treat fftSize 0 as taking the size from frameLength × oversampling, here 16
    // × 2 = 32. That gives 32 / 2 + 1 = 17 bins. The keep count starts at 4 and grows by 4 every 3
    // iterations.
    SpadeReconstruction::Config config;
    config.frameLength = 16;
    config.hopSize = 4;
    config.oversampling = 2;
    config.fftSize = 0;
    config.sparsityStep = 4;
    config.sparsityEvery = 3;
    config.maxIterations = 32;
    config.useTolerance = false;
    return config;
}

// Clipped at +0.5 on samples 3 and 4 and at -0.5 on sample 11.
struct SmallFrame
{
    std::vector<double> samples{0.1,  0.2,   0.35,  0.5,  0.5,  0.3,  0.1,  -0.05,
                                -0.2, -0.35, -0.45, -0.5, -0.4, -0.2, -0.1, 0.05};
    // 1 marks a sample clipped at the top and -1 one clipped at the bottom; the sign must agree
    // with the sample's own sign.
    std::vector<std::int8_t> mask{0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0};
};

// Returns the invalid_argument text, or an empty string when the call does not throw, so "" reads
// as accepted. Any other exception type propagates.
template <typename Call>
std::string messageOf(Call call)
{
    try
    {
        call();
    }
    catch (const std::invalid_argument& e)
    {
        return e.what();
    }
    return "";
}

// The clippedWindowedFrame helper clips this chord at the ceiling; a ceiling of 2.0 leaves it
// unclipped (see FrameWithoutClippedSamplesComesBackUnchanged).
ombrix::test::ClippedFrame clippedChord44k(double ceiling)
{
    return ombrix::test::clippedWindowedFrame(ombrix::test::testChord(44100.0, 880), ceiling);
}

} // namespace

// Each case changes one default input and names the one message expected. The later cases pair two
// faults to pin the order of the checks: configuration first, then FFT size, then workspace shape,
// then samples.
TEST(SpadeReconstruction, ValidationReportsTheFirstFailingCheck)
{
    struct Inputs
    {
        SpadeReconstruction::Config config = smallConfig();
        // Kept apart from config so that a case can build the workspace for a different setup than
        // the one validated.
        SpadeReconstruction::Config workspaceConfig = smallConfig();
        SmallFrame frame;
    };
    struct Case
    {
        const char* name;
        void (*change)(Inputs&);
        const char* message;
    };
    const char* const configuration = "Invalid SPADE configuration";
    const char* const fftSize = "SPADE FFT size must be a power of two covering the frame";
    const char* const mismatch = "SPADE windowed frame workspace mismatch";
    const char* const sample = "Invalid SPADE windowed sample or sign";
    // Hop 8 is exactly half of L 16 and passes, while 9 fails. The tolerance is checked even while
    // useTolerance is false.
    const Case cases[] = {
        {"valid frame", [](Inputs&) {}, ""},
        {"hop of half the frame", [](Inputs& in) { in.config.hopSize = 8; }, ""},
        {"hop above half the frame", [](Inputs& in) { in.config.hopSize = 9; }, configuration},
        {"hop 0", [](Inputs& in) { in.config.hopSize = 0; }, configuration},
        {"frame length 0", [](Inputs& in) { in.config.frameLength = 0; }, configuration},
        {"odd frame length", [](Inputs& in) { in.config.frameLength = 15; }, configuration},
        {"oversampling 0 beside an FFT size",
         [](Inputs& in)
         {
             in.config.oversampling = 0;
             in.config.fftSize = 32;
         },
         configuration},
        {"sparsity step 0", [](Inputs& in) { in.config.sparsityStep = 0; }, configuration},
        {"sparsity every 0", [](Inputs& in) { in.config.sparsityEvery = 0; }, configuration},
        {"no iterations", [](Inputs& in) { in.config.maxIterations = 0; }, configuration},
        {"tolerance 0 with the test off", [](Inputs& in) { in.config.tolerance = 0.0; }, configuration},
        {"tolerance NaN with the test off", [](Inputs& in) { in.config.tolerance = notANumber; }, configuration},
        {"tolerance infinite", [](Inputs& in) { in.config.tolerance = inf; }, configuration},
        {"880 x 2 is no power of two",
         [](Inputs& in)
         {
             in.config.frameLength = 880;
             in.config.hopSize = 220;
         },
         fftSize},
        {"FFT size below the frame", [](Inputs& in) { in.config.fftSize = 8; }, fftSize},
        {"FFT size 48", [](Inputs& in) { in.config.fftSize = 48; }, fftSize},
        {"L x oversampling wraps to 2^63",
         [](Inputs& in)
         {
             // 3·2^61 × 4 = 3·2^63, which wraps modulo 2^64 to 2^63, a power of two. The size
             // check must still refuse it rather than accept the wrapped product.
             in.config.frameLength = 3ull << 61;
             in.config.oversampling = 4;
         },
         fftSize},
        {"880 samples with FFT size 2048",
         [](Inputs& in)
         {
             in.config.frameLength = 880;
             in.config.hopSize = 220;
             in.config.fftSize = 2048;
             // The workspace is rebuilt for the same 880-sample config so that only the FFT-size
             // rule is tested.
             in.workspaceConfig = in.config;
             in.frame.samples.assign(880, 0.25);
             in.frame.mask.assign(880, 0);
         },
         ""},
        {"frame of L + 1 samples", [](Inputs& in) { in.frame.samples.push_back(0.0); }, mismatch},
        {"mask of L - 1 entries", [](Inputs& in) { in.frame.mask.pop_back(); }, mismatch},
        {"workspace for another FFT size", [](Inputs& in) { in.workspaceConfig.fftSize = 64; }, mismatch},
        {"mask value 2", [](Inputs& in) { in.frame.mask[3] = 2; }, sample},
        {"clipped sample 0.0", [](Inputs& in) { in.frame.samples[3] = 0.0; }, sample},
        {"positive sample under -1", [](Inputs& in) { in.frame.mask[4] = -1; }, sample},
        {"NaN at an unclipped position", [](Inputs& in) { in.frame.samples[7] = notANumber; }, sample},
        {"infinity at a clipped position", [](Inputs& in) { in.frame.samples[11] = -inf; }, sample},
        {"bad tolerance before a short frame",
         [](Inputs& in)
         {
             in.config.tolerance = -1.0;
             in.frame.samples.pop_back();
         },
         configuration},
        {"bad FFT size before a short mask",
         [](Inputs& in)
         {
             in.config.fftSize = 24;
             in.frame.mask.pop_back();
         },
         fftSize},
        {"short frame before a NaN sample",
         [](Inputs& in)
         {
             in.frame.samples[0] = notANumber;
             in.frame.samples.pop_back();
         },
         mismatch},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Inputs in;
        c.change(in);
        // Built from workspaceConfig, which differs from config only in the mismatch case.
        Workspace workspace(in.workspaceConfig);
        EXPECT_EQ(
            messageOf([&]
                      { SpadeReconstruction::validateFrame(in.frame.samples, in.frame.mask, in.config, workspace); }),
            c.message);

        // Loading refuses the same frames, and then leaves the workspace as it was.
        EXPECT_EQ(
            messageOf([&] { SpadeReconstruction::startFrame(in.frame.samples, in.frame.mask, in.config, workspace); }),
            c.message);
        // A refused frame must leave started false and observed at the zeros the new workspace
        // held.
        const bool valid = std::string(c.message).empty();
        EXPECT_EQ(workspace.started, valid);
        if (!valid)
        {
            EXPECT_TRUE(
                std::all_of(workspace.observed.begin(), workspace.observed.end(), [](double v) { return v == 0; }));
        }
    }
}

// The keep count is min((iteration / sparsityEvery + 1) × sparsityStep, bins) with 1025 bins. For
// step 60 the last iteration, 31, gives (10 + 1) × 60 = 660. For step 400 the third group asks for
// 1200 and is capped at 1025.
TEST(SpadeReconstruction, KeepCountGrowsByStepEveryFewIterationsUpToAllBins)
{
    struct Case
    {
        const char* name;
        std::uint64_t sparsityStep;
        std::vector<std::uint64_t> firstCounts;
        std::uint64_t lastCount;
    };
    const Case cases[] = {
        {"step 60 (44.1 kHz)", 60, {60, 60, 60, 120, 120, 120, 180}, 660},
        {"step 400", 400, {400, 400, 400, 800, 800, 800, 1025, 1025, 1025}, 1025},
        {"step too large to multiply", 1ull << 63, {1025, 1025, 1025, 1025}, 1025},
    };
    const auto frame = clippedChord44k(0.5);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SpadeReconstruction::Config config = ombrix::test::engineConfig(ombrix::test::engine44k);
        config.sparsityStep = c.sparsityStep;
        Workspace workspace(config);
        SpadeReconstruction::startFrame(frame.clipped, frame.mask, config, workspace);
        std::vector<std::uint64_t> counts;
        while (!workspace.finished)
        {
            SpadeReconstruction::advanceFrameInPlace(workspace, 1);
            // Each call runs one iteration, so support is recorded per iteration.
            counts.push_back(workspace.support);

            // The sparse vector holds exactly the kept bins' values (all are non-zero here).
            const std::set<std::uint64_t> kept(
                workspace.order.begin(), workspace.order.begin() + static_cast<std::ptrdiff_t>(workspace.support));
            // A set of the same size proves that the first support entries of order hold no
            // duplicate bins.
            ASSERT_EQ(kept.size(), workspace.support);
            // Checking every bin also shows that bins kept in the previous iteration but dropped
            // now were zeroed.
            for (std::uint64_t b = 0; b < workspace.sparse.size(); ++b)
                ASSERT_EQ(workspace.sparse[b] != Complex{}, kept.count(b) == 1) << "bin " << b;
        }
        // With the tolerance test off, the frame runs its full 32 iterations.
        ASSERT_EQ(counts.size(), 32u);
        EXPECT_EQ(std::vector<std::uint64_t>(counts.begin(), counts.begin() + c.firstCounts.size()), c.firstCounts);
        EXPECT_EQ(counts.back(), c.lastCount);
    }
}

// All bins are given the same magnitude except the louder ones. Ties must then go to the lowest
// bin indices.
TEST(SpadeReconstruction, EqualMagnitudesKeepTheLowestBins)
{
    struct Case
    {
        const char* name;
        std::vector<std::uint64_t> louderBins;
        std::vector<std::uint64_t> expectedKept; // besides the louder bins, 0 .. n skipping them
    };
    const Case cases[] = {
        {"all equal", {}, {}},
        {"two louder bins, the rest equal", {5, 900}, {5, 900}},
    };
    const auto frame = clippedChord44k(0.5);
    const SpadeReconstruction::Config config = ombrix::test::engineConfig(ombrix::test::engine44k);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Workspace workspace(config);
        SpadeReconstruction::startFrame(frame.clipped, frame.mask, config, workspace);
        // Overwritten after loading. The dual is still zero before the first iteration, so these
        // values alone decide the ranking.
        std::fill(workspace.coefficients.begin(), workspace.coefficients.end(), Complex{0.0, 1.0});
        for (std::uint64_t b : c.louderBins)
            workspace.coefficients[b] = {2.0, 0.0};
        SpadeReconstruction::advanceFrameInPlace(workspace, 1);

        std::set<std::uint64_t> expected(c.expectedKept.begin(), c.expectedKept.end());
        // Fills in the lowest remaining bins until 60 are chosen. For {5, 900} that adds 0..4 and
        // 6..58.
        for (std::uint64_t b = 0; expected.size() < 60; ++b)
            expected.insert(b);
        // 60 is the first iteration's keep count with the engine's step, so only the first 60
        // entries of order are the kept set.
        const std::set<std::uint64_t> kept(workspace.order.begin(), workspace.order.begin() + 60);
        EXPECT_EQ(kept, expected);
    }
}

// With every bin kept and no dual yet, the synthesis is the target frame whose analysis was put in as
// coefficients; the projection then picks between it and the observed sample.
TEST(SpadeReconstruction, ProjectionKeepsTheClippedValueOrWhatGoesBeyondIt)
{
    struct Case
    {
        const char* name;
        std::size_t position;
        double target;
        bool takesSynthesis;
    };
    const Case cases[] = {
        {"+1, synthesis below the clipped value", 3, 0.3, false},
        {"+1, synthesis above the clipped value", 4, 0.8, true},
        {"-1, synthesis above the clipped value", 11, -0.3, false},
        {"-1, synthesis below the clipped value", 11, -0.9, true},
        {"unclipped sample", 6, 0.9, false},
    };
    SpadeReconstruction::Config config = smallConfig();
    // A step of 17 keeps all 17 bins, so the synthesis reproduces the analysed target. Two
    // iterations keep the first call from finishing the frame.
    config.sparsityStep = 17;
    config.maxIterations = 2;
    const SmallFrame frame;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Workspace workspace(config);
        SpadeReconstruction::startFrame(frame.samples, frame.mask, config, workspace);
        std::vector<double> target = frame.samples;
        target[c.position] = c.target;
        // Replaces the loaded coefficients with the target's analysis, so that the first synthesis
        // equals the target.
        workspace.transform.analyze(target, workspace.coefficients, workspace.fftBuffer);
        SpadeReconstruction::advanceFrameInPlace(workspace, 1);

        ASSERT_NEAR(workspace.synthesis[c.position], c.target, 1e-12);
        // At position 3 the observed 0.5 beats the target 0.3. At position 11, -0.9 lies below the
        // observed -0.5 and is taken. The unclipped position 6 ignores its target 0.9 and keeps
        // 0.1.
        const double expected = c.takesSynthesis ? workspace.synthesis[c.position] : frame.samples[c.position];
        EXPECT_EQ(workspace.estimate[c.position], expected);
        // Every unclipped sample must keep its observed value exactly.
        for (std::size_t p = 0; p < frame.samples.size(); ++p)
            if (frame.mask[p] == 0)
            {
                ASSERT_EQ(workspace.estimate[p], frame.samples[p]) << "unclipped sample " << p;
            }
    }
}

// The frame is parked at its last iteration with a chosen estimate; the next call only finalises.
TEST(SpadeReconstruction, FinalisationFallsBackToTheObservedFrameBeyondEightTimesThePeak)
{
    struct Case
    {
        const char* name;
        bool silentFrame;
        double estimate;
        bool kept;
    };
    // SmallFrame's peak magnitude is 0.5. An all-zero frame's peak of 0 is floored to 1e-30, so
    // its bound is 8e-30.
    const double bound = 8.0 * 0.5;
    const double silentBound = 8.0 * 1e-30;
    const Case cases[] = {
        {"exactly 8 x peak", false, bound, true},
        {"exactly -8 x peak", false, -bound, true},
        {"just above 8 x peak", false, std::nextafter(bound, inf), false},
        {"just below -8 x peak", false, std::nextafter(-bound, -inf), false},
        {"NaN", false, notANumber, false},
        {"infinity", false, inf, false},
        {"silent frame, exactly 8e-30", true, silentBound, true},
        {"silent frame, just above 8e-30", true, std::nextafter(silentBound, inf), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SmallFrame frame;
        if (c.silentFrame)
        {
            frame.samples.assign(16, 0.0);
            frame.mask.assign(16, 0);
        }
        const SpadeReconstruction::Config config = smallConfig();
        Workspace workspace(config);
        SpadeReconstruction::startFrame(frame.samples, frame.mask, config, workspace);
        // Parks the frame as if all iterations had run. Sample 7 is unclipped, so the planted
        // estimate is what finalisation sees.
        workspace.iteration = config.maxIterations;
        workspace.estimate[7] = c.estimate;
        std::vector<double> expected = frame.samples;
        // When the bound is broken, the whole estimate falls back to the observed frame, not just
        // sample 7.
        if (c.kept)
            expected[7] = c.estimate;

        SpadeReconstruction::advanceFrameInPlace(workspace, 1);
        EXPECT_TRUE(workspace.finished);
        EXPECT_EQ(workspace.iteration, config.maxIterations);
        // The helper's -1 is taken as no differing sample; the comparison is bit for bit.
        EXPECT_EQ(firstBitDifference(workspace.estimate, expected), -1);
    }
}

TEST(SpadeReconstruction, FrameWithoutClippedSamplesComesBackUnchanged)
{
    const SpadeReconstruction::Config config = ombrix::test::engineConfig(ombrix::test::engine44k);
    const auto frame = clippedChord44k(2.0);
    // A ceiling of 2.0 lies above the chord, so the mask is all zero and the projection never
    // changes a sample.
    ASSERT_TRUE(frame.clippedPositions.empty());
    Workspace workspace(config);
    SpadeReconstruction::startFrame(frame.clipped, frame.mask, config, workspace);
    while (!workspace.finished)
    {
        SpadeReconstruction::advanceFrameInPlace(workspace, 1);
        ASSERT_EQ(firstBitDifference(workspace.estimate, frame.clipped), -1) << "iteration " << workspace.iteration;
    }
    // The tolerance test is off, so every one of the 32 iterations runs.
    EXPECT_EQ(workspace.iteration, 32u);
}

TEST(SpadeReconstruction, ThirtyTwoSingleIterationCallsFinishTheFrame)
{
    const SpadeReconstruction::Config config = ombrix::test::engineConfig(ombrix::test::engine44k);
    const auto frame = clippedChord44k(0.5);
    Workspace workspace(config);
    SpadeReconstruction::startFrame(frame.clipped, frame.mask, config, workspace);
    for (std::uint64_t call = 1; call <= 32; ++call)
    {
        SpadeReconstruction::advanceFrameInPlace(workspace, 1);
        EXPECT_EQ(workspace.iteration, call);
        EXPECT_EQ(workspace.finished, call == 32) << "call " << call;
    }
    // With the tolerance test off, reaching the iteration limit finishes the frame without setting
    // converged.
    EXPECT_FALSE(workspace.converged);
}

TEST(SpadeReconstruction, BudgetCapsTheIterationsOfOneCall)
{
    struct Case
    {
        const char* name;
        std::uint64_t budget;
        std::uint64_t iterationAfter;
        bool finished;
    };
    // Each case first spends 5 iterations, so 27 is exactly the remaining 32 − 5. A budget of 0
    // runs nothing, and the largest budget is capped by what remains.
    const Case cases[] = {
        {"budget 0", 0, 5, false},
        {"budget 10", 10, 15, false},
        {"budget of exactly the rest", 27, 32, true},
        {"largest budget", std::numeric_limits<std::uint64_t>::max(), 32, true},
    };
    const SpadeReconstruction::Config config = ombrix::test::engineConfig(ombrix::test::engine44k);
    const auto frame = clippedChord44k(0.5);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Workspace workspace(config);
        SpadeReconstruction::startFrame(frame.clipped, frame.mask, config, workspace);
        SpadeReconstruction::advanceFrameInPlace(workspace, 5);
        SpadeReconstruction::advanceFrameInPlace(workspace, c.budget);
        EXPECT_EQ(workspace.iteration, c.iterationAfter);
        EXPECT_EQ(workspace.finished, c.finished);
    }
}

// Whether a call converged must agree with the residual ‖A x − z̄‖ / ‖y‖ it leaves behind.
TEST(SpadeReconstruction, ToleranceTestEndsTheFrameAsConverged)
{
    struct Case
    {
        const char* name;
        double ceiling;
        double peak;
        std::uint64_t sparsityStep;
        double tolerance;
        std::uint64_t iterations; // measured for the clipped chord
    };
    // The silent frame has zero energy, so its normaliser is floored to 1e-30. Its coefficients
    // stay zero and the residual is zero, so it converges on the first call.
    const Case cases[] = {
        {"clipped chord", 0.6, 1.0, 60, 0.005, 9},
        {"unclipped chord, every bin kept", 2.0, 1.0, 1025, 1e-4, 1},
        {"silent frame", 2.0, 0.0, 60, 1e-4, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SpadeReconstruction::Config config = ombrix::test::engineConfig(ombrix::test::engine44k);
        config.useTolerance = true;
        config.tolerance = c.tolerance;
        config.sparsityStep = c.sparsityStep;
        std::vector<double> signal = ombrix::test::testChord(44100.0, 880);
        for (double& v : signal)
            v *= c.peak;
        const auto frame = ombrix::test::clippedWindowedFrame(signal, c.ceiling);
        Workspace workspace(config);
        SpadeReconstruction::startFrame(frame.clipped, frame.mask, config, workspace);

        // Sums in the same order as the engine, so that EXPECT_EQ can compare the normaliser
        // exactly.
        double energy = 0.0;
        for (double v : frame.clipped)
            energy = energy + v * v;
        EXPECT_EQ(workspace.normaliser, std::max(1e-30, std::sqrt(energy)));

        while (!workspace.finished)
        {
            SpadeReconstruction::advanceFrameInPlace(workspace, 1);
            double residual = 0.0;
            for (std::size_t b = 0; b < workspace.coefficients.size(); ++b)
            {
                const Complex r = workspace.coefficients[b] - workspace.sparse[b];
                residual = residual + (r.real() * r.real() + r.imag() * r.imag());
            }
            // Written as tolerance >= ratio, the form the reference uses, so a NaN ratio counts as
            // not converged.
            const bool meets = c.tolerance >= std::sqrt(residual) / workspace.normaliser;
            ASSERT_EQ(workspace.converged, meets) << "iteration " << workspace.iteration;
            // The frame finishes either by converging or by reaching the 32-iteration limit.
            ASSERT_EQ(workspace.finished, meets || workspace.iteration == 32) << "iteration " << workspace.iteration;
        }
        EXPECT_TRUE(workspace.converged);
        EXPECT_EQ(workspace.iteration, c.iterations);
    }
}

TEST(SpadeReconstructionRealTime, LoadingAndIteratingAllocateNothing)
{
    for (const auto& settings : {ombrix::test::engine44k, ombrix::test::engine192k})
    {
        SCOPED_TRACE(settings.name);
        SpadeReconstruction::Config config = ombrix::test::engineConfig(settings);
        const auto frame =
            ombrix::test::clippedWindowedFrame(ombrix::test::testChord(settings.rate, settings.frameLength), 0.5);
        // Built outside the counter, since constructing a workspace may allocate. The same
        // workspace is then reloaded for the second pass after it has finished.
        Workspace workspace(config);
        for (bool useTolerance : {false, true})
        {
            config.useTolerance = useTolerance;
            ombrix::test::ScopedAllocationCounter allocations;
            SpadeReconstruction::validateFrame(frame.clipped, frame.mask, config, workspace);
            SpadeReconstruction::startFrame(frame.clipped, frame.mask, config, workspace);
            while (!workspace.finished)
                SpadeReconstruction::advanceFrameInPlace(workspace, 1);
            // One direct inverse FFT on the workspace's own buffer adds the transform's fft to
            // what is counted.
            workspace.transform.fft(workspace.fftBuffer, true);
            EXPECT_EQ(allocations.count(), 0u) << (useTolerance ? "with" : "without") << " the tolerance test";
        }
    }
}
