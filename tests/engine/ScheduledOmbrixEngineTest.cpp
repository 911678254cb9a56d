/*
 * Tests ScheduledOmbrixEngine's derived settings, prepare's refusals, pass-through, its source
 * ring and the output of its repairs. A table of supported rates fixes every size derived from the
 * rate; other tables cover rates outside the range, which either disable detection with a
 * 32-sample frame or fall back to 44.1 kHz timing, settings prepare must reject, and sizes too
 * large to hold, each of which must end in its own exception and still let a later prepare work.
 * Pass-through tests check that the output is the input one totalLatency later. Repair tests
 * compare bit-exact fingerprints up to 48 kHz and measured SDR gains above it.
 */
#include "ScheduledOmbrixEngine.h"
#include "AllocationCounter.h"
#include "Signals.h"

#include "ExpectThrow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

using ombrix::ScheduledOmbrixEngine;

namespace
{

constexpr double repairSeconds = 0.06;
constexpr std::uint64_t iterations = 32;

std::uint64_t oversamplingFor(double rate)
{
    // Oversampling 1 from 80 kHz keeps the FFT at 2048 points for 1764- and 1920-sample frames
    // instead of doubling it.
    return rate >= 80000.0 ? 1 : 2;
}

void prepareLikeProcessor(ScheduledOmbrixEngine& engine, double rate, double phase = 0.0)
{
    engine.prepare(rate, repairSeconds, iterations, phase, oversamplingFor(rate));
}

using ombrix::test::expectThrowWithMessage;

// The exception's type and message, or "no exception": a table row names what it expects.
std::string outcomeOf(const std::function<void()>& call)
{
    try
    {
        call();
        return "no exception";
    }
    catch (const std::bad_alloc&)
    {
        return "std::bad_alloc";
    }
    catch (const std::overflow_error& e)
    {
        return std::string("std::overflow_error: ") + e.what();
    }
    catch (const std::invalid_argument& e)
    {
        return std::string("std::invalid_argument: ") + e.what();
    }
    catch (const std::length_error& e)
    {
        return std::string("std::length_error: ") + e.what();
    }
    catch (const std::exception& e)
    {
        return std::string("another exception: ") + e.what();
    }
}

struct SupportedRate
{
    double rate;
    std::uint64_t frameLength, hopSize, centreOffset, fftSize, sparsityStep, analysisLatency, repairBudget,
        totalLatency, urgencyWindow, ringCapacity, staggerAtHalf;
};

const SupportedRate supportedRates[] = {
    {8000, 160, 40, 60, 512, 16, 316, 480, 796, 160, 8192, 20},
    {22050, 440, 110, 165, 1024, 31, 870, 1323, 2193, 441, 32768, 55},
    {44100, 880, 220, 330, 2048, 60, 1739, 2646, 4385, 882, 65536, 110},
    {48000, 960, 240, 360, 2048, 60, 1896, 2880, 4776, 960, 65536, 120},
    {88200, 1764, 441, 661, 2048, 33, 3485, 5292, 8777, 1764, 131072, 220},
    {96000, 1920, 480, 720, 2048, 30, 3792, 5760, 9552, 1920, 131072, 240},
    {192000, 3840, 960, 1440, 4096, 30, 7584, 11520, 19104, 3840, 262144, 480},
    {384000, 7680, 1920, 2880, 8192, 30, 15168, 23040, 38208, 7680, 524288, 960},
};

} // namespace

TEST(ScheduledEngineSettings, DefaultConstructionHasThe441Timing)
{
    // Construction alone sets the 44.1 kHz timing but allocates no rings: the ring capacity is
    // zero until prepare.
    ScheduledOmbrixEngine engine;
    EXPECT_EQ(engine.sampleRate, 44100.0);
    EXPECT_TRUE(engine.detectionEnabled);
    EXPECT_EQ(engine.frameLength, 880u);
    EXPECT_EQ(engine.hopSize, 220u);
    EXPECT_EQ(engine.centreOffset, 330u);
    EXPECT_EQ(engine.analysisLatency, 1739u);
    EXPECT_EQ(engine.repairBudget, 2646u);
    EXPECT_EQ(engine.totalLatency, 4385u);
    EXPECT_EQ(engine.urgencyWindow, 882u);
    EXPECT_EQ(engine.creditPerSample, 32u);
    EXPECT_EQ(engine.ringCapacity, 0u);
    EXPECT_TRUE(engine.sourceRing.empty());
    EXPECT_EQ(engine.config.frameLength, 2048u);
    EXPECT_EQ(engine.config.maxIterations, 600u);
    EXPECT_TRUE(engine.config.useTolerance);
    EXPECT_EQ(engine.detector.contextRadius, 880u);
    EXPECT_EQ(engine.detector.capacity, 0u);
}

TEST(ScheduledEngineSettings, SupportedRateTable)
{
    for (const auto& row : supportedRates)
    {
        SCOPED_TRACE("rate " + std::to_string(row.rate));
        ScheduledOmbrixEngine engine;
        // Phase 0.5 makes staggerDelay half a hop, the table's last column.
        prepareLikeProcessor(engine, row.rate, 0.5);
        EXPECT_TRUE(engine.detectionEnabled);
        EXPECT_EQ(engine.frameLength, row.frameLength);
        EXPECT_EQ(engine.hopSize, row.hopSize);
        EXPECT_EQ(engine.centreOffset, row.centreOffset);
        EXPECT_EQ(engine.config.fftSize, row.fftSize);
        EXPECT_EQ(engine.config.sparsityStep, row.sparsityStep);
        EXPECT_EQ(engine.config.maxIterations, iterations);
        // After prepare the reconstruction runs exactly the given 32 iterations, with its
        // tolerance switched off.
        EXPECT_FALSE(engine.config.useTolerance);
        EXPECT_EQ(engine.config.frameLength, row.frameLength);
        EXPECT_EQ(engine.config.hopSize, row.hopSize);
        EXPECT_EQ(engine.analysisLatency, row.analysisLatency);
        EXPECT_EQ(engine.repairBudget, row.repairBudget);
        EXPECT_EQ(engine.totalLatency, row.totalLatency);
        EXPECT_EQ(engine.urgencyWindow, row.urgencyWindow);
        EXPECT_EQ(engine.ringCapacity, row.ringCapacity);
        EXPECT_EQ(engine.ringMask, row.ringCapacity - 1);
        EXPECT_EQ(engine.sourceRing.size(), row.ringCapacity);
        EXPECT_EQ(engine.outputRing.size(), row.ringCapacity);
        EXPECT_EQ(engine.readyRing.size(), row.ringCapacity);
        EXPECT_EQ(engine.repairedFlags.size(), row.ringCapacity);
        EXPECT_EQ(engine.window.size(), row.frameLength);
        EXPECT_EQ(engine.staggerDelay, row.staggerAtHalf);
        EXPECT_EQ(engine.creditPerSample, iterations);
        EXPECT_EQ(engine.detector.analysisInterval, row.hopSize);
    }
}

TEST(ScheduledEngineSettings, UnsupportedAndSubstitutedRates)
{
    struct Row
    {
        double rate;
        bool enabled;
        std::uint64_t analysisLatency, repairBudget, totalLatency, ringCapacity;
    };
    const Row rows[] = {
        {7999, false, 316, 480, 796, 8192},
        {8000, true, 316, 480, 796, 8192},
        {384001, false, 15169, 23040, 38209, 524288},
        {2000000, false, 79000, 23040, 102040, 1048576},
        {5000000, false, 79000, 23040, 102040, 1048576},
        {1, false, 1, 1, 2, 8192},
        {0, true, 1739, 2646, 4385, 65536},
        {-44100, true, 1739, 2646, 4385, 65536},
        {std::numeric_limits<double>::quiet_NaN(), true, 1739, 2646, 4385, 65536},
        {std::numeric_limits<double>::infinity(), true, 1739, 2646, 4385, 65536},
        {-std::numeric_limits<double>::infinity(), true, 1739, 2646, 4385, 65536},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE("rate " + std::to_string(row.rate));
        ScheduledOmbrixEngine engine;
        prepareLikeProcessor(engine, row.rate);
        EXPECT_EQ(engine.detectionEnabled, row.enabled);
        EXPECT_EQ(engine.analysisLatency, row.analysisLatency);
        EXPECT_EQ(engine.repairBudget, row.repairBudget);
        EXPECT_EQ(engine.totalLatency, row.totalLatency);
        EXPECT_EQ(engine.ringCapacity, row.ringCapacity);
        if (!row.enabled)
        {
            EXPECT_EQ(engine.frameLength, 32u);
            EXPECT_EQ(engine.hopSize, 8u);
            EXPECT_EQ(engine.centreOffset, 12u);
            // A disabled engine uses a flat 32-sample frame with an 8-sample hop, whatever the
            // rate.
            EXPECT_EQ(engine.window, std::vector<double>(32, 1.0));
        }
        else
        {
            EXPECT_EQ(engine.sampleRate, std::isfinite(row.rate) && row.rate > 0 ? row.rate : 44100.0);
        }
    }
}

TEST(ScheduledEngineSettings, WindowIsTheSymmetricSineWindow)
{
    ScheduledOmbrixEngine engine;
    prepareLikeProcessor(engine, 44100.0);
    for (std::uint64_t i = 0; i < engine.frameLength; ++i)
    {
        EXPECT_GT(engine.window[i], 0.0);
        EXPECT_NEAR(engine.window[i], engine.window[engine.frameLength - 1 - i], 1e-15) << "index " << i;
    }
    // The first value lies half a sample in from the window's zero, so neither end of the window
    // is zero.
    EXPECT_DOUBLE_EQ(engine.window[0], std::sin(0.5 * M_PI / 880.0));
}

// Frames of up to 960 samples (every rate up to 48 kHz) keep the step of 60 bins in 1025; longer
// frames have narrower bins and keep the step's width in hertz.
TEST(ScheduledEngineSettings, SparsityStepKeepsItsWidthInHertzBeyond960Samples)
{
    // The step is bins × 60 / 1025 for frames up to 960 and bins × 60 × 960 / (1025 × frame)
    // beyond, rounded up and never below 1: 2049 × 60 × 960 / (1025 × 1280) is about 89.96, which
    // gives 90. The rows with top and all show that products past 64 bits still round exactly.
    constexpr std::uint64_t top = std::uint64_t{1} << 63;
    constexpr std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
    struct Case
    {
        std::uint64_t bins, frameLength, step;
    };
    const Case cases[] = {
        {257, 160, 16},
        {1025, 880, 60},
        {1025, 960, 60},
        {1025, 961, 60},
        {2049, 1280, 90},
        {1025, 1764, 33},
        {1025, 1920, 30},
        {2049, 3840, 30},
        {4097, 7680, 30},
        {0, 0, 1},
        {1, 32, 1},
        // Products far beyond 64 bits, still exact.
        {top, 1, 539904704596377121},
        {top, 960, 539904704596377121},
        {(top >> 1) + 1, 7680, 33744044037273571},
        {all, 961, 1078685778173823176},
        {top, top, 57},
        {all, all, 57},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE("bins " + std::to_string(row.bins) + ", frame " + std::to_string(row.frameLength));
        EXPECT_EQ(ScheduledOmbrixEngine::sparsityStepFor(row.bins, row.frameLength), row.step);
    }
}

TEST(ScheduledEnginePrepare, InvalidSettingsThrowAndLeaveTheEngineUnchanged)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row
    {
        const char* name;
        double repairSeconds, phase;
    };
    // The repair time must be finite and positive and the phase finite and within [0, 1); phase 0
    // itself is accepted elsewhere.
    const Row rows[] = {
        {"repair 0", 0.0, 0.0}, {"repair -1", -1.0, 0.0},   {"repair NaN", nan, 0.0}, {"repair inf", INFINITY, 0.0},
        {"phase 1", 0.06, 1.0}, {"phase -0.1", 0.06, -0.1}, {"phase NaN", 0.06, nan}, {"phase inf", 0.06, INFINITY},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        ScheduledOmbrixEngine engine;
        prepareLikeProcessor(engine, 48000.0);
        expectThrowWithMessage<std::invalid_argument>(
            [&] { engine.prepare(96000.0, row.repairSeconds, 32, row.phase, 1); }, "Invalid scheduled Ombrix settings");
        // The engine keeps every 48 kHz value, so the rejected call changed nothing.
        EXPECT_EQ(engine.sampleRate, 48000.0);
        EXPECT_EQ(engine.totalLatency, 4776u);
        EXPECT_EQ(engine.frameLength, 960u);
    }
}

TEST(ScheduledEnginePrepare, ZeroOversamplingFailsOnlyOnTheSupportedPath)
{
    ScheduledOmbrixEngine engine;
    prepareLikeProcessor(engine, 48000.0);
    // Zero oversampling is refused only after the rate-derived values have been set, so the engine
    // is left half at 44.1 kHz.
    expectThrowWithMessage<std::invalid_argument>([&] { engine.prepare(44100.0, 0.06, 32, 0.0, 0); },
                                                  "Invalid scheduled FFT oversampling");
    // The rate-derived values are already the new ones; the rest is untouched.
    EXPECT_EQ(engine.sampleRate, 44100.0);
    EXPECT_EQ(engine.repairBudget, 2646u);
    EXPECT_EQ(engine.frameLength, 880u);
    EXPECT_EQ(engine.hopSize, 220u);
    EXPECT_EQ(engine.centreOffset, 330u);
    // totalLatency and the reconstruction frame keep their 48 kHz values while the repair budget
    // is already the 44.1 kHz one, so totalLatency is set after the oversampling check.
    EXPECT_EQ(engine.totalLatency, 4776u);
    EXPECT_EQ(engine.config.frameLength, 960u);

    // The disabled path at 7999 Hz never uses the oversampling, so zero goes through there.
    EXPECT_NO_THROW(engine.prepare(7999.0, 0.06, 32, 0.0, 0));
    EXPECT_EQ(engine.totalLatency, 796u);
}

TEST(ScheduledEnginePrepare, HugeOversamplingIsRefused)
{
    ScheduledOmbrixEngine engine;
    // 880 × (2^64 − 1) does not fit 64 bits, so the oversampling itself is refused.
    expectThrowWithMessage<std::invalid_argument>(
        [&] { engine.prepare(44100.0, 0.06, 32, 0.0, std::numeric_limits<std::uint64_t>::max()); },
        "Invalid scheduled FFT oversampling");
    // 880 × 2^54 fits 64 bits, but the FFT would have to round up to 2^64, so the capacity check
    // throws instead.
    expectThrowWithMessage<std::overflow_error>([&] { engine.prepare(44100.0, 0.06, 32, 0.0, std::uint64_t{1} << 54); },
                                                "Scheduled engine capacity overflow");
}

// Sizes that do not fit 64 bits, or that no vector can hold, whatever the arithmetic would wrap them
// to. No row reaches the allocator: each is refused before anything is allocated, so the sanitizer
// build runs them too. At 32768 Hz the budget is an exact product (analysis latency 1289, frame 652),
// and the ring of 4 x (652 + 2 x (1289 + budget)) samples reaches 2^63 at a budget of 2^60 - 1615.
TEST(ScheduledEnginePrepare, OutOfRangeSizesEndInTheirOwnException)
{
    const std::string overflow = "std::overflow_error: Scheduled engine capacity overflow";
    const std::string badOversampling = "std::invalid_argument: Invalid scheduled FFT oversampling";
    const std::string allocationFailure = "std::bad_alloc";
    // The largest oversampling for which 880 × oversampling still fits 64 bits; its FFT would
    // round up beyond 2^63.
    const std::uint64_t widestOversamplingAt441 = std::numeric_limits<std::uint64_t>::max() / 880;
    struct Case
    {
        const char* name;
        double rate;
        double repairSeconds;
        std::uint64_t fftOversampling;
        const std::string& expected;
    };
    const Case cases[] = {
        {"6e13 s at 44.1 kHz: ring beyond 2^63", 44100, 6e13, 2, overflow},
        {"7e13 s at 44.1 kHz", 44100, 7e13, 2, overflow},
        {"1e15 s at 44.1 kHz: budget beyond 2^64", 44100, 1e15, 2, overflow},
        {"1e20 s at 44.1 kHz", 44100, 1e20, 2, overflow},
        {"1e300 s at 44.1 kHz", 44100, 1e300, 2, overflow},
        {"largest double of seconds at 44.1 kHz: infinite product", 44100, std::numeric_limits<double>::max(), 2,
         overflow},
        {"6e13 s at 7999 Hz: ring of 2^62 samples", 7999, 6e13, 2, allocationFailure},
        {"7e13 s at 7999 Hz: ring of 2^62 samples", 7999, 7e13, 2, allocationFailure},
        {"1e15 s at 7999 Hz", 7999, 1e15, 2, overflow},
        {"1e20 s at 7999 Hz", 7999, 1e20, 2, overflow},
        {"1e300 s at 7999 Hz", 7999, 1e300, 2, overflow},
        {"2^45 - 1 s at 32768 Hz: ring of exactly 2^63", 32768, 0x1p45 - 1.0, 2, allocationFailure},
        {"2^45 s at 32768 Hz: ring just beyond 2^63", 32768, 0x1p45, 2, overflow},
        {"2^49 - 1/16 s at 32768 Hz: budget just below 2^64", 32768, 0x1p49 - 0x1p-4, 2, overflow},
        {"2^49 s at 32768 Hz: budget of exactly 2^64", 32768, 0x1p49, 2, overflow},
        {"oversampling 2^52 at 44.1 kHz: FFT of 2^62", 44100, 0.06, std::uint64_t{1} << 52, allocationFailure},
        {"oversampling 2^53 at 44.1 kHz: FFT of 2^63", 44100, 0.06, std::uint64_t{1} << 53, allocationFailure},
        {"widest oversampling whose product fits: FFT beyond 2^63", 44100, 0.06, widestOversamplingAt441, overflow},
        {"one more: product beyond 2^64 - 1", 44100, 0.06, widestOversamplingAt441 + 1, badOversampling},
        {"1e300 s with oversampling 0: the oversampling is tested first", 44100, 1e300, 0, badOversampling},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScheduledOmbrixEngine engine;
        // Each row starts from an engine prepared at 8000 Hz, so anything a failure leaves
        // untouched keeps its 8 kHz value.
        prepareLikeProcessor(engine, 8000.0);
        EXPECT_EQ(outcomeOf([&] { engine.prepare(c.rate, c.repairSeconds, iterations, 0.0, c.fftOversampling); }),
                  c.expected);

        // Whatever else a failure leaves half done, the mask never reaches beyond a ring.
        EXPECT_EQ(engine.ringMask + 1, engine.ringCapacity);
        for (const auto ringLength :
             {engine.sourceRing.size(), engine.outputRing.size(), engine.readyRing.size(), engine.repairedFlags.size()})
            EXPECT_EQ(ringLength, engine.ringCapacity);

        if (c.expected == badOversampling)
        {
            // The rate's frame is already the new one; nothing after it has changed.
            EXPECT_EQ(engine.sampleRate, c.rate);
            // A frame of 880 with latency 796 and a 160-sample reconstruction frame: the 44.1 kHz
            // frame has been set while the rest still holds 8 kHz values.
            EXPECT_EQ(engine.frameLength, 880u);
            EXPECT_EQ(engine.hopSize, 220u);
            EXPECT_EQ(engine.centreOffset, 330u);
            EXPECT_EQ(engine.totalLatency, 796u);
            EXPECT_EQ(engine.ringCapacity, 8192u);
            EXPECT_EQ(engine.sourceRing.size(), 8192u);
            EXPECT_EQ(engine.config.frameLength, 160u);
            EXPECT_EQ(engine.config.fftSize, 512u);
            EXPECT_EQ(engine.tasks.size(), 20u);
        }

        // Whatever the failure left behind, the next prepare makes a working engine.
        prepareLikeProcessor(engine, 48000.0);
        ASSERT_EQ(engine.totalLatency, 4776u);
        ASSERT_EQ(engine.ringCapacity, 65536u);
        ASSERT_EQ(engine.tasks.size(), 20u);
        for (std::uint64_t k = 0; k < 4776 + 10; ++k)
        {
            const auto result = engine.processSample(0.25);
            // Outputs become valid exactly at call 4776, the 48 kHz total latency, so nothing
            // earlier is left in the rings.
            ASSERT_EQ(result.valid, k >= 4776) << "call " << k;
        }
    }
}

TEST(ScheduledEnginePassThrough, OutputIsTheInputOneLatencyLater)
{
    // The list includes 7999 and 2000000 Hz, so pass-through holds with detection disabled as
    // well.
    for (double rate : {8000.0, 7999.0, 44100.0, 96000.0, 384000.0, 2000000.0})
    {
        SCOPED_TRACE("rate " + std::to_string(rate));
        ScheduledOmbrixEngine engine;
        prepareLikeProcessor(engine, rate);
        const std::uint64_t latency = engine.totalLatency;
        // Seeded noise of three latencies plus 1000 samples; every output is required to come out
        // unrepaired.
        const auto input = ombrix::test::noise(7, 0.5, static_cast<std::size_t>(latency * 3 + 1000));
        for (std::size_t k = 0; k < input.size(); ++k)
        {
            const auto result = engine.processSample(input[k]);
            if (k < latency)
            {
                // Until one latency has passed, the output is 0.0 and not valid.
                ASSERT_EQ(result.outputSample, 0.0) << "call " << k;
                ASSERT_FALSE(result.valid) << "call " << k;
                ASSERT_FALSE(result.repaired) << "call " << k;
            }
            else
            {
                ASSERT_EQ(result.outputSample, input[k - latency]) << "call " << k;
                ASSERT_TRUE(result.valid) << "call " << k;
                ASSERT_FALSE(result.repaired) << "call " << k;
            }
        }
    }
}

TEST(ScheduledEnginePassThrough, NonFiniteInputIsStoredAsZero)
{
    ScheduledOmbrixEngine engine;
    prepareLikeProcessor(engine, 44100.0);
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(), INFINITY, -INFINITY};
    std::vector<double> input(10000, 0.25);
    // NaN, +infinity and −infinity at three adjacent inputs must each come out as 0.0 one latency
    // later, while the samples around them are unchanged.
    input[100] = specials[0];
    input[101] = specials[1];
    input[102] = specials[2];
    for (std::size_t k = 0; k < input.size(); ++k)
    {
        const auto result = engine.processSample(input[k]);
        if (k >= engine.totalLatency)
        {
            const double expected = std::isfinite(input[k - engine.totalLatency]) ? 0.25 : 0.0;
            ASSERT_EQ(result.outputSample, expected) << "call " << k;
            ASSERT_TRUE(result.valid);
        }
    }
}

TEST(ScheduledEnginePassThrough, PreparingAgainDiscardsSamplesInFlight)
{
    ScheduledOmbrixEngine engine;
    prepareLikeProcessor(engine, 44100.0);
    // These 6000 samples at 0.5 are still in flight, since 6000 exceeds the 4385-sample latency by
    // only 1615.
    for (int k = 0; k < 6000; ++k)
        engine.processSample(0.5);
    prepareLikeProcessor(engine, 48000.0);
    ASSERT_EQ(engine.totalLatency, 4776u);
    // Preparing again resets the write count, so the 0.5 samples are never read out.
    ASSERT_EQ(engine.written, 0u);
    for (std::uint64_t k = 0; k < 4776 + 10; ++k)
    {
        const auto result = engine.processSample(0.25);
        if (k < 4776)
        {
            ASSERT_FALSE(result.valid) << "call " << k;
            // Only zeros leave until the new 48 kHz latency has passed; none of the old 0.5
            // samples appears.
            ASSERT_EQ(result.outputSample, 0.0) << "call " << k;
        }
        else
        {
            ASSERT_TRUE(result.valid);
            ASSERT_EQ(result.outputSample, 0.25);
        }
    }
}

TEST(ScheduledEngineRings, SourceAvailabilityEdges)
{
    ScheduledOmbrixEngine engine;
    prepareLikeProcessor(engine, 44100.0);
    const auto expectGone = [&](std::uint64_t index)
    {
        expectThrowWithMessage<std::out_of_range>([&] { engine.sourceAt(index); },
                                                  "Scheduled engine source is no longer available");
    };
    // Before anything is written, index 0 is not available.
    expectGone(0);
    // One hundred samples past a full ring at 44.1 kHz: 65636 written, so indices 100 to 65635 are
    // held.
    const std::uint64_t total = engine.ringCapacity + 100;
    for (std::uint64_t k = 0; k < total; ++k)
        engine.processSample(static_cast<double>(k % 1000) / 1000.0);
    // An index not yet written is refused like one already overwritten.
    expectGone(total);
    // Index 99 is the newest sample the ring has overwritten.
    expectGone(total - engine.ringCapacity - 1);
    EXPECT_EQ(engine.sourceAt(total - engine.ringCapacity),
              static_cast<double>((total - engine.ringCapacity) % 1000) / 1000.0);
    EXPECT_EQ(engine.sourceAt(total - 1), static_cast<double>((total - 1) % 1000) / 1000.0);
}

TEST(ScheduledEngineRealTime, ProcessSampleAllocatesNothing)
{
    for (double rate : {44100.0, 7999.0, 192000.0})
    {
        ScheduledOmbrixEngine engine;
        prepareLikeProcessor(engine, rate);
        const auto input = ombrix::test::noise(3, 0.9, 100000);
        // The counter starts after prepare, so only per-sample work is counted, at an enabled, a
        // disabled and a high rate.
        ombrix::test::ScopedAllocationCounter counter;
        for (double x : input)
            engine.processSample(x);
        EXPECT_EQ(counter.count(), 0u) << "rate " << rate;
    }
}

namespace
{

// The engine alone (the audio thread's iterations finish every task) on clipped material; returns
// what left it, one latency later.
std::vector<double> engineOutput(double rate, const std::vector<double>& input)
{
    ScheduledOmbrixEngine engine;
    prepareLikeProcessor(engine, rate);
    std::vector<double> output;
    output.reserve(input.size());
    // totalLatency zeros follow the input, so its last sample also leaves and output[i] lines up
    // with input[i].
    for (std::size_t k = 0; k < input.size() + engine.totalLatency; ++k)
    {
        const auto result = engine.processSample(k < input.size() ? input[k] : 0.0);
        if (k >= engine.totalLatency)
            output.push_back(result.outputSample);
    }
    return output;
}

// 0.3 sin(440 Hz) + 0.25 sin(660 Hz) + 0.2 sin(990 Hz), each tone starting at the given phase.
std::vector<double> threeNoteChord(double rate, std::size_t length, double phase = 0.0)
{
    const auto a = ombrix::test::sine(rate, 440.0, 0.3, length, phase);
    const auto b = ombrix::test::sine(rate, 660.0, 0.25, length, phase);
    const auto c = ombrix::test::sine(rate, 990.0, 0.2, length, phase);
    std::vector<double> x(length);
    for (std::size_t i = 0; i < length; ++i)
        x[i] = a[i] + b[i] + c[i];
    return x;
}

// The chord hard-clipped at 0.8 of its peak.
std::vector<double> clippedThreeNoteChord(double rate, std::size_t length)
{
    const auto x = threeNoteChord(rate, length);
    double peak = 0.0;
    for (double v : x)
        peak = std::max(peak, std::abs(v));
    // Clipping at 0.8 of the measured peak guarantees clipped samples at every rate and phase.
    return ombrix::test::hardClip(x, 0.8 * peak);
}

} // namespace

// Up to 48 kHz a frame holds at most 960 samples, and the reconstruction's settings are the ones
// these fingerprints were recorded with: every output sample must stay as it was, bit for bit.
TEST(ScheduledEngineRepair, OutputsUpTo48kHzAreTheRecordedOnes)
{
    struct Case
    {
        double rate;
        std::uint64_t chord, music;
    };
    const Case cases[] = {
        {8000, 0x3a32e08508451efdull, 0x3eb28b6f11add5bbull},  {22050, 0x3427842eabd83b34ull, 0x8c54c9fe8e29a27eull},
        {32000, 0x1b524863b92ec6dbull, 0x548d583661b06799ull}, {44100, 0x38b287a2267a6a4dull, 0xaff85869adeaa4ddull},
        {48000, 0x7b44c8ba07c40a66ull, 0x93798720ea8feec4ull},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE("rate " + std::to_string(row.rate));
        const auto length = static_cast<std::size_t>(row.rate * 1.5);
        const auto music = ombrix::test::quantise16(ombrix::test::musicLike(row.rate, 31, 0.9, length));
        const auto chordIn = clippedThreeNoteChord(row.rate, length);
        const auto chordOut = engineOutput(row.rate, chordIn);
        // Music rounded to 16-bit steps and then clipped at a level of 14746/32768.
        const auto musicOut = engineOutput(row.rate, ombrix::test::hardClip(music, 14746.0 / 32768.0));
        // Ensures the engine changed the chord, so its fingerprint is of repaired output and not
        // of the clipped input.
        ASSERT_NE(chordOut, chordIn) << "nothing was repaired";
        EXPECT_EQ(ombrix::test::fingerprint(chordOut), row.chord);
        EXPECT_EQ(ombrix::test::fingerprint(musicOut), row.music);
    }
}

// Above 48 kHz a frame is longer and its bins narrower; with the step's width in hertz kept, the
// reconstruction rebuilds a clipped chord there as well as at 48 kHz.
TEST(ScheduledEngineRepair, ClippedChordIsRebuiltAtHighRatesAsAt48kHz)
{
    const auto rebuiltSdr = [](double rate, double phase)
    {
        const auto length = static_cast<std::size_t>(rate * 0.75);
        const auto clean = threeNoteChord(rate, length, phase);
        double peak = 0.0;
        for (double x : clean)
            peak = std::max(peak, std::abs(x));
        const auto clipped = ombrix::test::hardClip(clean, 0.8 * peak);
        const auto output = engineOutput(rate, clipped);
        // From 0.25 s on, when both ceilings are confirmed.
        std::vector<std::size_t> indices;
        for (std::size_t i = static_cast<std::size_t>(rate * 0.25); i < length; ++i)
            if (clipped[i] != clean[i])
                indices.push_back(i);
        return std::make_pair(ombrix::test::sdrDb(clean, clipped, indices),
                              ombrix::test::sdrDb(clean, output, indices));
    };
    struct Case
    {
        const char* name;
        double phase;
        double leastDb; // on the clipped samples, rebuilt
    };
    const Case chords[] = {{"tones starting at zero", 0.0, 30.0}, {"tones starting at their crests", M_PI / 2.0, 35.0}};
    for (const auto& chord : chords)
    {
        // The 48 kHz result is computed once per chord and serves as the reference for every
        // higher rate.
        const double at48k = rebuiltSdr(48000.0, chord.phase).second;
        for (double rate : {64000.0, 88200.0, 96000.0, 192000.0, 384000.0})
        {
            SCOPED_TRACE(std::string(chord.name) + ", rate " + std::to_string(rate));
            const auto [before, after] = rebuiltSdr(rate, chord.phase);
            // Repair must gain more than 10 dB, stay within 2 dB of the 48 kHz figure and reach
            // the chord's floor.
            EXPECT_GT(after, before + 10.0);
            EXPECT_GT(after, at48k - 2.0) << "48 kHz: " << at48k << " dB";
            EXPECT_GE(after, chord.leastDb);
        }
    }
}
