/*
 * Unit tests for StreamingCeilingDetector that read its public fields to check the per-rate
 * settings, the sample and mask rings, the analysis schedule, the plateau search and the crest
 * classifier. Each test prepares a fresh detector and feeds it synthetic signals one sample at a
 * time through pushSample. It then inspects plateaus, scanPosition, finalizedUntil or maskAt.
 * Signals come from the Signals.h helpers and from two local builders. crestsCutTo cuts a periodic
 * sine so that every positive crest keeps a chosen run length. crestSignal plants one hand-shaped
 * crest at index 300 for direct calls to classifyPlateau.
 */
#include "StreamingCeilingDetector.h"
#include "Signals.h"

#include "ExpectThrow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

using ombrix::StreamingCeilingDetector;
using Plateau = StreamingCeilingDetector::Plateau;

namespace
{

// One step of the 16-bit grid, the same 1/32768 spacing the rounding in these tests uses. Grid
// plateaus get a tolerance of 2.1 of these steps.
constexpr double gridStep = 1.0 / 32768.0;

// The analysis interval used throughout: a quarter of 20 ms, floored. At 44.1 kHz, 44100 * 0.005 =
// 220.5 gives 220. At 48 kHz the result is exactly 240. These are the intervals the settings tests
// expect.
std::uint64_t hopFor(double rate)
{
    return static_cast<std::uint64_t>(std::floor(rate * 0.02 * 0.25));
}

// Prepares with hopFor's interval, so the schedule matches the per-rate settings table.
void prepareForRate(StreamingCeilingDetector& detector, double rate)
{
    detector.prepare(rate, hopFor(rate));
}

// Analyses run inside pushSample on the push that brings the written count to nextAnalysisAt.
// Feeding samples in order is therefore all a test needs to trigger searches.
void feed(StreamingCeilingDetector& detector, const std::vector<double>& signal)
{
    for (double x : signal)
        detector.pushSample(x);
}

using ombrix::test::expectThrowWithMessage;

// A sine of `period` samples (amplitude 0.9) whose positive crests are cut flat so that each
// keeps exactly `runLength` samples at the ceiling; on the 16-bit grid when `onGrid`.
std::vector<double> crestsCutTo(std::size_t period, std::size_t runLength, std::size_t length, bool onGrid,
                                double* ceilingOut = nullptr)
{
    // A rate equal to the period with a 1 Hz tone gives exactly one cycle per `period` samples.
    // With an integer period, every cycle repeats the first one's samples, so one ceiling cuts all
    // crests alike.
    auto wave = ombrix::test::sine(static_cast<double>(period), 1.0, 0.9, length, 0.1234);
    if (onGrid)
        wave = ombrix::test::quantise16(wave);
    std::vector<double> cycle(wave.begin(), wave.begin() + static_cast<std::ptrdiff_t>(period));
    // Sorting one cycle from highest down puts first the samples that should end up clipped. The
    // ceiling is halfway between the last of them and the next one, so exactly runLength samples
    // per cycle lie above it. For example, runLength 20 averages cycle[19] and cycle[20].
    std::sort(cycle.rbegin(), cycle.rend());
    double ceiling = (cycle[runLength - 1] + cycle[runLength]) / 2.0;
    // Rounding to the grid can move the ceiling by up to half a step. The checks below confirm
    // that it still separates the run from the samples around it.
    if (onGrid)
        ceiling = std::nearbyint(ceiling * 32768.0) / 32768.0;
    // The samples next to a run must lie clearly below it, or the run would take them in.
    EXPECT_GT(ceiling - cycle[runLength], 3.0 * gridStep);
    // Rounding must not lift the ceiling to or above the smallest sample meant to be cut, or each
    // run would lose that sample.
    EXPECT_LT(ceiling, cycle[runLength - 1]);
    if (ceilingOut)
        *ceilingOut = ceiling;
    // The negative threshold of 2.0 is beyond the 0.9 amplitude, so only positive crests are
    // flattened and the troughs keep their shape.
    return ombrix::test::hardClip(wave, ceiling, 2.0);
}

} // namespace

// A default-constructed detector already holds the 44.1 kHz derived settings. Its capacity is 0
// and both rings are empty, so only prepare gives the rings a size.
TEST(StreamingCeilingDetectorSettings, NeverPreparedHasThe441DefaultsAndNoRings)
{
    StreamingCeilingDetector detector;
    EXPECT_EQ(detector.sampleRate, 44100.0);
    EXPECT_EQ(detector.analysisInterval, 220u);
    EXPECT_EQ(detector.contextRadius, 880u);
    EXPECT_EQ(detector.maxPlateauLength, 89u);
    EXPECT_EQ(detector.flatnessRadius, 177u);
    EXPECT_EQ(detector.plateauMemory, 44100u);
    EXPECT_EQ(detector.ceilingHold, 88200u);
    EXPECT_EQ(detector.capacity, 0u);
    EXPECT_EQ(detector.nextAnalysisAt, 0u);
    EXPECT_TRUE(detector.input.empty());
    EXPECT_TRUE(detector.mask.empty());
}

// In every row, contextRadius is four intervals, plateauMemory equals the rate and ceilingHold is
// twice the rate. Capacity is a power of two, so indexMask = capacity - 1 maps a stream index to
// its slot. Capacity grows with rate, from 4096 at 8 kHz to 131072 at 384 kHz.
TEST(StreamingCeilingDetectorSettings, SettingsAndCapacitiesPerRate)
{
    struct Case
    {
        double rate;
        std::uint64_t interval, contextRadius, maxPlateauLength, flatnessRadius, plateauMemory, ceilingHold, capacity;
    };
    const Case cases[] = {
        {8000, 40, 160, 16, 32, 8000, 16000, 4096},           {22050, 110, 440, 45, 89, 22050, 44100, 8192},
        {44100, 220, 880, 89, 177, 44100, 88200, 16384},      {48000, 240, 960, 96, 192, 48000, 96000, 16384},
        {88200, 441, 1764, 177, 353, 88200, 176400, 32768},   {96000, 480, 1920, 192, 384, 96000, 192000, 32768},
        {192000, 960, 3840, 384, 768, 192000, 384000, 65536}, {384000, 1920, 7680, 768, 1536, 384000, 768000, 131072},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE("rate " + std::to_string(row.rate));
        StreamingCeilingDetector detector;
        detector.prepare(row.rate, row.interval);
        EXPECT_EQ(detector.sampleRate, row.rate);
        EXPECT_EQ(detector.analysisInterval, row.interval);
        EXPECT_EQ(detector.contextRadius, row.contextRadius);
        EXPECT_EQ(detector.maxPlateauLength, row.maxPlateauLength);
        EXPECT_EQ(detector.flatnessRadius, row.flatnessRadius);
        EXPECT_EQ(detector.plateauMemory, row.plateauMemory);
        EXPECT_EQ(detector.ceilingHold, row.ceilingHold);
        EXPECT_EQ(detector.capacity, row.capacity);
        EXPECT_EQ(detector.indexMask, row.capacity - 1);
        EXPECT_EQ(detector.input.size(), row.capacity);
        EXPECT_EQ(detector.mask.size(), row.capacity);
        // prepare reserves room for maxRecords plateaus and ceilings up front.
        EXPECT_GE(detector.plateaus.capacity(), StreamingCeilingDetector::maxRecords);
        EXPECT_GE(detector.ceilings.capacity(), StreamingCeilingDetector::maxRecords);
        EXPECT_EQ(detector.written, 0u);
        // Right after prepare the first analysis is due one interval in.
        // FirstSearchAtWritten1320At441 shows that at 44.1 kHz the first real search comes only at
        // 1320 samples.
        EXPECT_EQ(detector.nextAnalysisAt, row.interval);
        EXPECT_EQ(detector.finalizedUntil, 0u);
        EXPECT_EQ(detector.scanPosition, 0u);
    }
}

// Rates outside 8000 to 384000 Hz, non-finite rates and a zero interval are rejected. A detector
// already prepared at 48 kHz with one sample written must keep its settings, capacity and stored
// sample, so validation has to come before any field changes.
TEST(StreamingCeilingDetectorSettings, InvalidSettingsThrowAndChangeNothing)
{
    struct Case
    {
        const char* name;
        double rate;
        std::uint64_t interval;
    };
    // The bounds are probed a thousandth of a hertz outside the range. 8000 and 384000 themselves
    // remain valid, and the settings table uses both.
    const Case cases[] = {
        {"just below 8000", 7999.999, 40},
        {"just above 384000", 384000.001, 1920},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), 220},
        {"infinity", std::numeric_limits<double>::infinity(), 220},
        {"minus infinity", -std::numeric_limits<double>::infinity(), 220},
        {"interval 0", 44100.0, 0},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        StreamingCeilingDetector detector;
        prepareForRate(detector, 48000.0);
        detector.pushSample(0.5);
        expectThrowWithMessage<std::invalid_argument>([&] { detector.prepare(row.rate, row.interval); },
                                                      "Invalid streaming detector settings");
        EXPECT_EQ(detector.sampleRate, 48000.0);
        EXPECT_EQ(detector.analysisInterval, 240u);
        EXPECT_EQ(detector.contextRadius, 960u);
        EXPECT_EQ(detector.capacity, 16384u);
        EXPECT_EQ(detector.written, 1u);
        EXPECT_EQ(detector.inputAt(0), 0.5);
    }
}

// 4 x (interval + windows) must not wrap around to a small ring.
TEST(StreamingCeilingDetectorSettings, RingLongerThan2To63Overflows)
{
    // Four times 2^61 already reaches 2^63, so each of these intervals pushes the ring length past
    // the largest power of two a 64-bit count can hold.
    const std::uint64_t intervals[] = {std::uint64_t{1} << 61, std::uint64_t{1} << 62,
                                       std::numeric_limits<std::uint64_t>::max() - 100};
    for (std::uint64_t interval : intervals)
    {
        SCOPED_TRACE("interval " + std::to_string(interval));
        StreamingCeilingDetector detector;
        prepareForRate(detector, 48000.0);
        detector.pushSample(0.25);
        expectThrowWithMessage<std::overflow_error>([&] { detector.prepare(44100.0, interval); },
                                                    "Streaming detector capacity overflow");
        // The settings are the new ones; rings and stream are untouched.
        EXPECT_EQ(detector.sampleRate, 44100.0);
        EXPECT_EQ(detector.analysisInterval, interval);
        EXPECT_EQ(detector.contextRadius, 880u);
        EXPECT_EQ(detector.capacity, 16384u);
        EXPECT_EQ(detector.input.size(), 16384u);
        EXPECT_EQ(detector.written, 1u);
        EXPECT_EQ(detector.inputAt(0), 0.25);
    }
}

TEST(StreamingCeilingDetectorRings, AvailabilityEdges)
{
    StreamingCeilingDetector detector;
    prepareForRate(detector, 44100.0);
    // Each lambda requires the index to be outside its ring, with the exact out_of_range message
    // for that ring.
    const auto inputGone = [&](std::uint64_t index)
    {
        expectThrowWithMessage<std::out_of_range>([&] { detector.inputAt(index); },
                                                  "Streaming detector input is no longer available");
    };
    const auto maskGone = [&](std::uint64_t index)
    {
        expectThrowWithMessage<std::out_of_range>([&] { detector.maskAt(index); },
                                                  "Streaming detector mask is no longer available");
    };
    // Before anything is written, even index 0 is unavailable, because the held range [written -
    // capacity, written) is empty.
    inputGone(0);
    maskGone(0);

    // Writing capacity + 100 samples wraps the ring, overwriting the first 100, so the oldest held
    // index is 100. Values repeat every 1000 samples, so each held value can be recomputed from
    // its index.
    const std::uint64_t total = detector.capacity + 100;
    for (std::uint64_t k = 0; k < total; ++k)
        detector.pushSample(static_cast<double>(k % 1000) / 1000.0 - 0.5);
    const std::uint64_t oldest = total - detector.capacity;

    struct Case
    {
        const char* name;
        std::uint64_t index;
        bool held;
    };
    // Index `written` is the next sample to arrive, so it is not held yet. The indices just past
    // each end of the held range, and a far future one, must also throw.
    const Case cases[] = {
        {"written", total, false},
        {"newest", total - 1, true},
        {"oldest held", oldest, true},
        {"one before the oldest", oldest - 1, false},
        {"far ahead", total + 1000000, false},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        if (row.held)
        {
            EXPECT_EQ(detector.inputAt(row.index), static_cast<double>(row.index % 1000) / 1000.0 - 0.5);
            EXPECT_EQ(detector.maskAt(row.index), 0);
        }
        else
        {
            inputGone(row.index);
            maskGone(row.index);
        }
    }

    // reset empties the stream: both index 0 and the last index written before the reset are gone.
    detector.reset();
    inputGone(0);
    maskGone(0);
    inputGone(total - 1);
}

// NaN and both infinities are stored as 0.0 with no mark. A mark stays as long as its sample is
// held. When index capacity reuses slot 0, the old mark leaves with the old sample, so the new
// index reads 0.
TEST(StreamingCeilingDetectorRings, NonFiniteSamplesAreStoredAsZeroAndASlotsMarkLeavesWithItsSample)
{
    StreamingCeilingDetector detector;
    prepareForRate(detector, 44100.0);
    detector.pushSample(0.5);
    detector.pushSample(std::numeric_limits<double>::quiet_NaN());
    detector.pushSample(std::numeric_limits<double>::infinity());
    detector.pushSample(-std::numeric_limits<double>::infinity());
    EXPECT_EQ(detector.inputAt(0), 0.5);
    for (std::uint64_t i = 1; i < 4; ++i)
    {
        EXPECT_EQ(detector.inputAt(i), 0.0) << "index " << i;
        EXPECT_EQ(detector.maskAt(i), 0) << "index " << i;
    }

    detector.markClipped(0, 1, 0.5);
    ASSERT_EQ(detector.maskAt(0), 1);
    // Filling the ring exactly leaves index 0 as the oldest sample still held.
    while (detector.written < detector.capacity)
        detector.pushSample(0.0);
    EXPECT_EQ(detector.maskAt(0), 1);
    detector.pushSample(0.5); // index capacity reuses slot 0
    EXPECT_EQ(detector.maskAt(detector.capacity), 0);
}

// At 44.1 kHz nothing is searched or finalised while fewer than 1320 samples are written, whatever
// the signal. The search then covers up to the limit written - contextRadius = 1320 - 880 = 440.
// finalizedUntil becomes that limit less maxPlateauLength, 440 - 89 = 351. One interval later the
// same rule gives 1540 - 880 - 89 = 571.
TEST(StreamingCeilingDetectorSchedule, FirstSearchAtWritten1320At441)
{
    struct Case
    {
        const char* name;
        std::vector<double> signal;
    };
    const Case cases[] = {
        {"noise", ombrix::test::noise(11, 0.8, 1600)},
        {"clipped sine", ombrix::test::hardClip(ombrix::test::sine(44100.0, 441.0, 1.0, 1600, 0.3), 0.7)},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        StreamingCeilingDetector detector;
        prepareForRate(detector, 44100.0);
        for (std::size_t k = 0; k < 1319; ++k)
        {
            detector.pushSample(row.signal[k]);
            ASSERT_EQ(detector.scanPosition, 0u) << "written " << detector.written;
            ASSERT_EQ(detector.finalizedUntil, 0u) << "written " << detector.written;
            ASSERT_TRUE(detector.plateaus.empty()) << "written " << detector.written;
        }
        EXPECT_EQ(detector.nextAnalysisAt, 1320u);
        for (std::uint64_t i = 0; i < 1319; ++i)
            ASSERT_EQ(detector.maskAt(i), 0) << "index " << i;

        detector.pushSample(row.signal[1319]);
        EXPECT_EQ(detector.finalizedUntil, 351u);
        EXPECT_EQ(detector.nextAnalysisAt, 1540u);
        // The search covers 0..439; a run crossing 440 waits for the next analysis.
        EXPECT_LE(detector.scanPosition, 440u);
        // A run that starts near the limit might reach past it, so it is left for the next
        // analysis. scanPosition may therefore stop up to maxPlateauLength - 1 samples short of
        // 440.
        EXPECT_GE(detector.scanPosition, 440u - detector.maxPlateauLength + 1);
        for (const auto& plateau : detector.plateaus)
            EXPECT_LE(plateau.end, 440u);

        for (std::size_t k = 1320; k < 1540; ++k)
            detector.pushSample(row.signal[k]);
        EXPECT_EQ(detector.finalizedUntil, 571u);
    }
    // Noise has no run to wait for, so the scan reaches the limit exactly.
    StreamingCeilingDetector detector;
    prepareForRate(detector, 44100.0);
    feed(detector, ombrix::test::noise(11, 0.8, 1320));
    EXPECT_EQ(detector.scanPosition, 440u);
}

// A run of maxPlateauLength samples is found and one sample more is not: 89 versus 90 at 44.1 kHz,
// 16 versus 17 at 8 kHz. Feeding 4/3 of capacity makes the ring wrap. When nothing is found, no
// held sample may carry a mark.
TEST(StreamingCeilingDetectorSearch, RunLengthLimitIsMaxPlateauLength)
{
    struct Case
    {
        double rate;
        std::size_t period, runLength;
        bool found;
    };
    const Case cases[] = {
        {44100, 400, 89, true},
        {44100, 400, 90, false},
        {8000, 80, 16, true},
        {8000, 80, 17, false},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE("rate " + std::to_string(row.rate) + " run " + std::to_string(row.runLength));
        StreamingCeilingDetector detector;
        prepareForRate(detector, row.rate);
        feed(detector, crestsCutTo(row.period, row.runLength, 4 * detector.capacity / 3, false));
        EXPECT_EQ(!detector.plateaus.empty(), row.found);
        for (const auto& plateau : detector.plateaus)
            EXPECT_EQ(plateau.end - plateau.start, row.runLength);
        if (!row.found)
        {
            for (std::uint64_t i = detector.written - detector.capacity; i < detector.written; ++i)
                ASSERT_EQ(detector.maskAt(i), 0) << "index " << i;
        }
    }
}

// The signal is trimmed so that its first clipped run starts at `offset`. A run starting at index
// 0, 1 or 2 is neither recorded nor marked; one starting at 3 is both.
TEST(StreamingCeilingDetectorSearch, RunsStartingBeforeIndexThreeAreRejected)
{
    const std::size_t period = 100;
    double ceiling = 0.0;
    const auto crests = crestsCutTo(period, 20, 3000, false, &ceiling);
    // The first sample equal to the ceiling is the first sample of the first cut crest, because
    // clipping sets cut samples to exactly that value. At least three samples must precede it so
    // that every offset can be trimmed to.
    const auto firstRun = static_cast<std::size_t>(std::find(crests.begin(), crests.end(), ceiling) - crests.begin());
    ASSERT_GE(firstRun, 3u);
    for (std::size_t offset : {0u, 1u, 2u, 3u})
    {
        SCOPED_TRACE("run at " + std::to_string(offset));
        const std::vector<double> signal(crests.begin() + static_cast<std::ptrdiff_t>(firstRun - offset), crests.end());
        StreamingCeilingDetector detector;
        prepareForRate(detector, 44100.0);
        feed(detector, signal);
        ASSERT_FALSE(detector.plateaus.empty());
        const bool firstAccepted = detector.plateaus.front().start == offset;
        EXPECT_EQ(firstAccepted, offset == 3);
        EXPECT_EQ(detector.maskAt(offset), offset == 3 ? 1 : 0);
        // The next crest is accepted either way.
        EXPECT_EQ(detector.plateaus[firstAccepted ? 1 : 0].start, offset + period);
    }
}

// A run reaching past the analysis limit must not be cut short. The search stops at its start, and
// the next analysis records it with its full length of 25.
TEST(StreamingCeilingDetectorSearch, RunCrossingTheLimitIsExaminedAgainInFull)
{
    StreamingCeilingDetector detector;
    prepareForRate(detector, 44100.0);
    double ceiling = 0.0;
    const auto signal = crestsCutTo(100, 25, 20000, false, &ceiling);
    int crossings = 0;
    std::uint64_t waitingAt = 0;
    for (double x : signal)
    {
        // True when this push reaches nextAnalysisAt and so runs an analysis. It must be computed
        // before the push advances written.
        const bool analysis = detector.written + 1 == detector.nextAnalysisAt;
        detector.pushSample(x);
        if (!analysis || detector.plateaus.empty())
            continue;
        // The run left waiting by the previous analysis must now be among the plateaus, starting
        // where the scan stopped.
        if (waitingAt != 0)
        {
            const auto found = std::find_if(detector.plateaus.begin(), detector.plateaus.end(),
                                            [&](const Plateau& p) { return p.start == waitingAt; });
            ASSERT_NE(found, detector.plateaus.end()) << "run at " << waitingAt;
            EXPECT_EQ(found->end - found->start, 25u);
            waitingAt = 0;
        }
        // The same limit the search uses: written less contextRadius.
        const std::uint64_t lim = detector.written - detector.contextRadius;
        if (detector.scanPosition < lim)
        {
            // The search stopped at a run that reaches past the limit.
            EXPECT_EQ(detector.inputAt(detector.scanPosition), ceiling);
            EXPECT_GT(detector.scanPosition + 25, lim);
            EXPECT_LE(detector.plateaus.back().end, detector.scanPosition);
            waitingAt = detector.scanPosition;
            ++crossings;
        }
    }
    // Runs come every 100 samples and analyses every 220, so limits often fall inside a run. More
    // than 10 crossings shows the case was really exercised.
    EXPECT_GT(crossings, 10);
}

// A sample well above a plateau's level within contextRadius of it removes that plateau, while
// plateaus farther away stay.
TEST(StreamingCeilingDetectorSearch, ContextTestDropsPlateausWithAHigherSampleNearby)
{
    double ceiling = 0.0;
    const auto crests = crestsCutTo(100, 20, 8000, false, &ceiling);
    const std::uint64_t spikeAt = 4073; // in a trough, far from any crest's edges
    ASSERT_LT(crests[spikeAt], 0.0);
    const auto startsWithSpike = [&](double spikeTolerances)
    {
        auto signal = crests;
        StreamingCeilingDetector detector;
        prepareForRate(detector, 44100.0);
        // The spike height is counted in base tolerances of the ceiling. A height of 0 leaves the
        // signal untouched as the reference.
        if (spikeTolerances > 0.0)
            signal[spikeAt] = ceiling + spikeTolerances * detector.baseTolerance(ceiling);
        feed(detector, signal);
        std::vector<std::uint64_t> starts;
        for (const auto& plateau : detector.plateaus)
            starts.push_back(plateau.start);
        return std::make_pair(starts, detector.contextRadius);
    };
    const auto [clean, radius] = startsWithSpike(0.0);
    ASSERT_GT(clean.size(), 60u);
    // Up to two tolerances above the level is still the ceiling.
    EXPECT_EQ(startsWithSpike(1.5).first, clean);
    std::vector<std::uint64_t> far;
    // A plateau counts as far when its 20-sample run plus the radius ends by the spike, or when it
    // starts more than the radius after the spike.
    for (std::uint64_t start : clean)
        if (start + 20 + radius <= spikeAt || start > spikeAt + radius)
            far.push_back(start);
    // At least ten plateaus must lie near the spike, so the comparison below cannot pass
    // trivially.
    ASSERT_LT(far.size(), clean.size() - 10);
    EXPECT_EQ(startsWithSpike(3.0).first, far);
}

// Off the grid, a two-sample run is a plateau. On the 16-bit grid, runs of two and three are not,
// while four is. Period 20 checks that a three-sample grid run is still rejected when crests come
// twice as often.
TEST(StreamingCeilingDetectorSearch, SixteenBitGridRules)
{
    struct Case
    {
        const char* name;
        std::size_t period, runLength;
        bool onGrid, found;
    };
    const Case cases[] = {
        {"float run of 2", 40, 2, false, true},
        {"grid run of 2", 40, 2, true, false},
        {"grid run of 3", 40, 3, true, false},
        {"grid run of 4", 40, 4, true, true},
        {"grid run of 3, period 20", 20, 3, true, false},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        StreamingCeilingDetector detector;
        prepareForRate(detector, 44100.0);
        feed(detector, crestsCutTo(row.period, row.runLength, 20000, row.onGrid));
        EXPECT_EQ(!detector.plateaus.empty(), row.found);
        for (const auto& plateau : detector.plateaus)
        {
            EXPECT_EQ(plateau.end - plateau.start, row.runLength);
            // On the grid the tolerance is 2.1 steps, off it the relative tolerance.
            EXPECT_EQ(plateau.tolerance, row.onGrid ? 2.1 * gridStep : detector.baseTolerance(plateau.level));
        }
    }
}

// A grid plateau's level is the plain mean of its run, so dithered runs sit above the ceiling.
// Ceilings of 255 grid steps give no plateau, while 256 steps and above do.
TEST(StreamingCeilingDetectorSearch, GridLevelIsTheRunMeanWithA256StepFloor)
{
    // Crests cut at a grid ceiling; dithered, every other sample of each run is one step higher.
    const auto cutCrests = [](double ceiling, bool dither)
    {
        // The amplitude is 1.3 times the ceiling, so every crest of the 100-sample period passes
        // the ceiling and gets cut.
        auto wave = ombrix::test::quantise16(ombrix::test::sine(100.0, 1.0, ceiling * 1.3, 20000, 0.1234));
        wave = ombrix::test::hardClip(wave, ceiling, 2.0);
        // `up` flips on each sample at the ceiling and is cleared on any other sample. The 2nd,
        // 4th and later even samples of each run are raised one step. atCeiling is read before the
        // raise, so the raised sample still counts.
        bool up = false;
        for (double& x : wave)
        {
            const bool atCeiling = x == ceiling;
            if (atCeiling && dither && up)
                x += gridStep;
            up = atCeiling && !up;
        }
        return wave;
    };
    struct Case
    {
        double ceilingSteps;
        bool dither, found;
    };
    const Case cases[] = {
        {20000, true, true}, {20000, false, true}, {256, false, true},
        {256, true, true},   {255, true, false},   {255, false, false},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE("ceiling " + std::to_string(row.ceilingSteps) + " steps" + (row.dither ? ", dithered" : ""));
        const double ceiling = row.ceilingSteps * gridStep;
        const auto signal = cutCrests(ceiling, row.dither);
        StreamingCeilingDetector detector;
        prepareForRate(detector, 44100.0);
        feed(detector, signal);
        EXPECT_EQ(!detector.plateaus.empty(), row.found);
        for (const auto& plateau : detector.plateaus)
        {
            double sum = 0.0;
            for (std::uint64_t k = plateau.start; k < plateau.end; ++k)
                sum += signal[k];
            EXPECT_EQ(plateau.level, sum / static_cast<double>(plateau.end - plateau.start));
            // Dither lifts the mean above the ceiling; without dither, every run sample equals the
            // ceiling.
            EXPECT_EQ(plateau.level > ceiling, row.dither);
            EXPECT_EQ(plateau.tolerance, 2.1 * gridStep);
        }
    }
}

// baseTolerance is |v| * 1e-7 + 1e-12 at every rate. levelTolerance equals it below 80 kHz. From
// 80 kHz it becomes 0.001 + 0.02 * |v|, so 0.5 gives 0.011 and -1.0 gives 0.021, while 79999.99 Hz
// still uses the narrow form.
TEST(StreamingCeilingDetectorTolerance, BelowAndFrom80kHz)
{
    struct Case
    {
        double rate, v, base, level;
    };
    const Case cases[] = {
        {44100, 0.0, 1e-12, 1e-12},
        {44100, 0.5, 0.5 * 1e-7 + 1e-12, 0.5 * 1e-7 + 1e-12},
        {44100, -0.5, 0.5 * 1e-7 + 1e-12, 0.5 * 1e-7 + 1e-12},
        {79999.99, 1.0, 1e-7 + 1e-12, 1e-7 + 1e-12},
        {80000, 0.0, 1e-12, 0.001},
        {80000, 0.5, 0.5 * 1e-7 + 1e-12, 0.011},
        {96000, -1.0, 1e-7 + 1e-12, 0.021},
        {384000, 0.25, 0.25 * 1e-7 + 1e-12, 0.006},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE("rate " + std::to_string(row.rate) + " v " + std::to_string(row.v));
        StreamingCeilingDetector detector;
        detector.prepare(row.rate, 100);
        EXPECT_DOUBLE_EQ(detector.baseTolerance(row.v), row.base);
        EXPECT_DOUBLE_EQ(detector.levelTolerance(row.v), row.level);
    }
}

namespace
{

// A hand-made crest at index 300 of a busy background, with its approach and departure given
// as the three samples before the run (oldest first) and the three after it.
struct Crest
{
    double level = 0.8;
    std::size_t runLength = 10;
    // The three samples leading into the run, oldest first, written at indices 297 to 299.
    double before[3] = {0.60, 0.68, 0.75};
    // The three samples following the run, written right after its last sample.
    double after[3] = {0.75, 0.68, 0.60};
    std::vector<double> run; // when set, replaces the flat run
    // Multiplies the whole signal, background included, after the crest is placed.
    double scale = 1.0;
    std::size_t stairStep = 1; // the background repeats each value this many times
};

constexpr std::size_t crestStart = 300;

// Builds 900 samples of background 0.3 sin(0.7 t) + 0.05, where the integer division k / stairStep
// repeats t for stairStep samples. The run and the three samples on each side then overwrite that
// background, and scale multiplies everything.
std::vector<double> crestSignal(const Crest& crest)
{
    std::vector<double> x(900);
    for (std::size_t k = 0; k < x.size(); ++k)
    {
        // A sine background is busy; as a staircase it is flat in (stairStep - 1) of stairStep steps.
        const double t = static_cast<double>(k / crest.stairStep);
        x[k] = 0.3 * std::sin(t * 0.7) + 0.05;
    }
    for (std::size_t k = 0; k < crest.runLength; ++k)
        x[crestStart + k] = crest.run.empty() ? crest.level : crest.run[k];
    for (std::size_t k = 0; k < 3; ++k)
    {
        x[crestStart - 3 + k] = crest.before[k];
        x[crestStart + crest.runLength + k] = crest.after[k];
    }
    for (double& v : x)
        v *= crest.scale;
    return x;
}

// Feeds the crest through a prepared detector so that its rings hold the signal. It then asks
// classifyPlateau about a candidate built by hand at the planted run, without going through the
// search. The candidate's level is crest.level times scale, not the run's actual values. Its
// tolerance is the larger of 2.1 grid steps, or 0 off the grid, and levelTolerance.
bool classify(const Crest& crest, double rate, bool onGrid)
{
    StreamingCeilingDetector detector;
    prepareForRate(detector, rate);
    feed(detector, crestSignal(crest));
    const double q = onGrid ? gridStep : 0.0;
    const double level = crest.level * crest.scale;
    Plateau candidate;
    candidate.start = crestStart;
    candidate.end = crestStart + crest.runLength;
    candidate.level = level;
    return detector.classifyPlateau(candidate, std::max(2.1 * q, detector.levelTolerance(level)), q);
}

} // namespace

// Each case changes the default crest (level 0.8, ten samples, slopes of 0.60, 0.68, 0.75 on both
// sides) just enough to trip one rule. Several rules have a near miss beside them, so the
// threshold is pinned from both sides. crestWith copies a default Crest and applies the change.
TEST(StreamingCeilingDetectorClassifier, EachTestRejectsItsOwnKindOfCrest)
{
    struct Case
    {
        const char* name;
        Crest crest;
        double rate;
        bool onGrid, accepted;
    };
    const auto crestWith = [](auto change)
    {
        Crest crest;
        change(crest);
        return crest;
    };
    const double q = gridStep;
    // 26214 grid steps, about 0.79999, so the grid crest sits exactly on a grid value just under
    // the default level.
    const double gridLevel = 26214 * q;
    const Crest smoothCrest = crestWith(
        [](Crest& c)
        {
            // A rounded top that climbs from 0.79 to 0.8 and back inside the run, with the level
            // set to its lowest value. At 96 kHz it is rejected only off the grid; on the grid, or
            // just below 80 kHz, the same crest passes.
            c.run = {0.79, 0.792, 0.795, 0.798, 0.8, 0.8, 0.798, 0.795, 0.792, 0.79};
            c.level = 0.79;
        });
    const Case cases[] = {
        {"sine-like cut crest", Crest{}, 44100, false, true},
        {"below 1e-6", crestWith([](Crest& c) { c.scale = 1e-6; }), 44100, false, false},
        {"approach flat before the rise", crestWith([](Crest& c) { c.before[0] = 0.75, c.before[1] = 0.75; }), 44100,
         false, false},
        {"departure flat after the fall", crestWith([](Crest& c) { c.after[1] = 0.75, c.after[2] = 0.75; }), 44100,
         false, false},
        // An accelerating approach keeps the overshoot: only the rise of 2.6 approaches rejects.
        {"jump onto the run", crestWith([](Crest& c) { c.before[0] = 0.60, c.before[1] = 0.62, c.before[2] = 0.67; }),
         44100, false, false},
        {"jump off the run", crestWith([](Crest& c) { c.after[0] = 0.67, c.after[1] = 0.62, c.after[2] = 0.60; }),
         44100, false, false},
        {"rise of 2.4 approaches",
         crestWith([](Crest& c) { c.before[0] = 0.606, c.before[1] = 0.626, c.before[2] = 0.68; }), 44100, false, true},
        {"rise above half the level",
         crestWith([](Crest& c) { c.before[0] = 0.0, c.before[1] = 0.15, c.before[2] = 0.35; }), 44100, false, false},
        {"flat surroundings", crestWith([](Crest& c) { c.stairStep = 4; }), 44100, false, false},
        {"half-flat surroundings", crestWith([](Crest& c) { c.stairStep = 2; }), 44100, false, true},
        {"settling approach, no overshoot", crestWith([](Crest& c) { c.before[0] = 0.5, c.before[1] = 0.7; }), 44100,
         false, false},
        {"weak overshoot", crestWith([](Crest& c) { c.before[0] = 0.5835, c.after[2] = 0.5835; }), 44100, false, true},
        {"weak overshoot in flat surroundings",
         crestWith([](Crest& c) { c.before[0] = 0.5835, c.after[2] = 0.5835, c.stairStep = 2; }), 44100, false, false},
        {"grid overshoot of 6 steps",
         crestWith(
             [&](Crest& c)
             {
                 c.level = gridLevel;
                 // Comma operators let one statement set all three samples on a side. The approach
                 // rises 4, 4 and 2 grid steps into the level.
                 c.before[2] = gridLevel - 2 * q, c.before[1] = gridLevel - 6 * q, c.before[0] = gridLevel - 10 * q;
                 c.after[0] = gridLevel - 2 * q, c.after[1] = gridLevel - 6 * q, c.after[2] = gridLevel - 10 * q;
             }),
         44100, true, true},
        {"grid overshoot of 3 steps",
         crestWith(
             [&](Crest& c)
             {
                 c.level = gridLevel;
                 // Only the outermost samples move, from 10 to 11 steps below the level, and that
                 // turns acceptance into rejection.
                 c.before[2] = gridLevel - 2 * q, c.before[1] = gridLevel - 6 * q, c.before[0] = gridLevel - 11 * q;
                 c.after[0] = gridLevel - 2 * q, c.after[1] = gridLevel - 6 * q, c.after[2] = gridLevel - 11 * q;
             }),
         44100, true, false},
        {"flat run at 96 kHz", Crest{}, 96000, false, true},
        {"smooth crest inside the run at 96 kHz", smoothCrest, 96000, false, false},
        {"smooth crest inside the run at 96 kHz, on the grid", smoothCrest, 96000, true, true},
        {"wobbling run at 96 kHz",
         crestWith([](Crest& c) { c.run = {0.8, 0.797, 0.802, 0.797, 0.802, 0.797, 0.802, 0.797, 0.802, 0.8}; }), 96000,
         false, true},
        {"smooth crest inside the run below 80 kHz", smoothCrest, 79999, false, true},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(classify(row.crest, row.rate, row.onGrid), row.accepted);
    }
}
