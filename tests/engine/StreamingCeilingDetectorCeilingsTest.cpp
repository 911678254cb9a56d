/*
 * Tests a streaming detector that marks samples sitting at a clipping ceiling, by reading its
 * per-sample mask of +1, -1 or 0 through maskAt or finalMask. Every case builds its own detector
 * and calls prepareForRate before any sample is pushed. Samples then go in one at a time through
 * pushSample, and the mask, plateau list and ceiling list are inspected afterwards. Some tests
 * seed the public mask, plateaus and ceilings directly and call single steps (markClipped,
 * markFlatRuns, confirmCeiling, registerPlateau) to check each rule alone. The signal tests
 * compare the mask with clippedSigns on clipped sines, chords, noise and 16-bit versions, check
 * that finalized marks never change, and check that pushing allocates nothing.
 */
#include "AllocationCounter.h"
#include "DetectorMasks.h"
#include "Signals.h"
#include "StreamingCeilingDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

using ombrix::StreamingCeilingDetector;
using CeilingRegion = StreamingCeilingDetector::CeilingRegion;
using Plateau = StreamingCeilingDetector::Plateau;
using ombrix::test::chord;
using ombrix::test::hardClip;
using ombrix::test::quantise16;
using ombrix::test::sine;

namespace
{

using ombrix::test::clippedSigns;
using ombrix::test::finalMask;
using ombrix::test::prepareForRate;

// One step of the 16-bit grid, 2^-15. It places ceilings on quantised samples and bounds how far
// an extra mark may lie from its ceiling.
constexpr double gridStep = 1.0 / 32768.0;
// 2^40 samples, far beyond any signal here, so a ceiling with this hold never runs out by time
// during a test.
constexpr std::uint64_t farAway = std::uint64_t{1} << 40;

// Pushes the samples in order. The detector keeps its state between calls, so feeding a signal in
// two parts matches feeding it whole.
void feed(StreamingCeilingDetector& detector, const std::vector<double>& signal)
{
    for (double x : signal)
        detector.pushSample(x);
}

// Renders the mask over [from, to) as '+', '-' or '.', one character per sample, so the
// expectations read as strings; from == to gives an empty string.
std::string maskText(const StreamingCeilingDetector& detector, std::uint64_t from, std::uint64_t to)
{
    std::string text;
    for (std::uint64_t i = from; i < to; ++i)
    {
        const int m = detector.maskAt(i);
        text += m > 0 ? '+' : (m < 0 ? '-' : '.');
    }
    return text;
}

// Counts marks of either sign.
std::size_t countMarks(const std::vector<int>& mask)
{
    return static_cast<std::size_t>(std::count_if(mask.begin(), mask.end(), [](int m) { return m != 0; }));
}

// Builds head, then `repeats` copies of `repeated`, then tail; for example ({0.1}, 16, 0.5, {0.1})
// gives 18 samples with 0.5 at indices 1 to 16.
std::vector<double> samplesOf(std::initializer_list<double> head, std::size_t repeats, double repeated,
                              std::initializer_list<double> tail)
{
    std::vector<double> x(head);
    x.insert(x.end(), repeats, repeated);
    x.insert(x.end(), tail);
    return x;
}

std::string repeatedText(char c, std::size_t n)
{
    return std::string(n, c);
}

// Builds a ceiling record from level, tolerance, start and until, with the remaining fields fixed
// so that the tests treat it as an active ceiling.
CeilingRegion activeCeiling(double level, double tolerance, std::uint64_t start, std::uint64_t until)
{
    return {level, tolerance, start, until, 0, true, false};
}

} // namespace

TEST(StreamingCeilingDetectorMarks, MarkClippedWritesOnlyTheLevelsSideAndNeverFlipsAMark)
{
    StreamingCeilingDetector detector;
    // At 8 kHz the run limits are small (16 samples), so short hand-written signals reach them.
    prepareForRate(detector, 8000.0);
    feed(detector, {0.5, 0.0, -0.5, 0.5, -0.5, 0.5});
    detector.mask[3] = -1; // a mark that a later write must not flip
    // Only samples equal to the level get a '+', at indices 0, 3 and 5. Index 3 holds 0.5 but
    // keeps its seeded -1, so the result is "+..-.+".
    detector.markClipped(0, 6, 0.5);
    EXPECT_EQ(maskText(detector, 0, 6), "+..-.+");
    // The -0.5 samples at indices 2 and 4 become '-', and index 3 stays '-', giving "+.---+".
    detector.markClipped(0, 6, -0.5);
    EXPECT_EQ(maskText(detector, 0, 6), "+.---+");
}

TEST(StreamingCeilingDetectorMarks, MarkFlatRunsMarksOnlyShortRunsBetweenLowerSamples)
{
    struct Case
    {
        const char* name;
        std::vector<double> samples;
        std::uint64_t from, to;
        std::string expected;
    };
    // Level 0.5, tolerance 0.01, 8 kHz: runs of up to 16 samples.
    const Case cases[] = {
        {"runs between lower samples", {0.1, 0.5, 0.5, 0.1, 0.5, 0.1}, 0, 6, ".++.+."},
        {"within the tolerance", {0.1, 0.509, 0.491, 0.1}, 0, 4, ".++."},
        {"run at index 0", {0.5, 0.5, 0.1, 0.5, 0.1}, 0, 5, "...+."},
        {"run reaching the newest sample", {0.1, 0.5, 0.1, 0.5, 0.5}, 0, 5, ".+..."},
        {"a higher sample does not stop the walk", {0.1, 0.5, 0.6, 0.5, 0.1, 0.5, 0.1}, 0, 7, ".....+."},
        {"range ends inside a run", {0.1, 0.5, 0.5, 0.5, 0.1}, 0, 3, "....."},
        {"range starts inside a run", {0.1, 0.5, 0.5, 0.1}, 2, 4, "...."},
        {"run of 16", samplesOf({0.1}, 16, 0.5, {0.1}), 0, 18, "." + repeatedText('+', 16) + "."},
        {"run of 17", samplesOf({0.1}, 17, 0.5, {0.1}), 0, 19, repeatedText('.', 19)},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        StreamingCeilingDetector detector;
        prepareForRate(detector, 8000.0);
        feed(detector, row.samples);
        // A run is marked only when it lies wholly inside [from, to), is at most 16 samples long
        // and has a lower sample on both sides. A run at index 0 or at the newest sample has no
        // closing neighbour and stays unmarked. In the "higher sample" case the stretch 0.5, 0.6,
        // 0.5 is not flat within 0.01, yet the walk goes past it and still finds the lone 0.5 at
        // index 5.
        detector.markFlatRuns(row.from, row.to, 0.5, 0.01);
        // The comparison spans everything written, so it also shows that nothing outside the range
        // was marked.
        EXPECT_EQ(maskText(detector, 0, detector.written), row.expected);
    }
}

TEST(StreamingCeilingDetectorCeilings, ActiveCeilingFollowsArrivingSamples)
{
    struct Case
    {
        const char* name;
        double level;
        std::uint64_t until;
        std::vector<double> samples;
        std::string expected;
        bool active;
        std::uint64_t untilAfter;
    };
    // Tolerance 0.01, 8 kHz: runs of up to 16 samples; a sample above 0.52 breaks a 0.5 ceiling.
    const Case cases[] = {
        {"run between lower samples", 0.5, 1000, {0.1, 0.5, 0.5, 0.5, 0.1}, ".+++.", true, 1000},
        {"within the tolerance", 0.5, 1000, {0.1, 0.5, 0.509, 0.491, 0.1}, ".+++.", true, 1000},
        {"negative ceiling", -0.5, 1000, {-0.1, -0.5, -0.5, -0.1, 0.5, 0.5, 0.1}, ".--....", true, 1000},
        {"run of 16", 0.5, 1000, samplesOf({0.1}, 16, 0.5, {0.1}), "." + repeatedText('+', 16) + ".", true, 1000},
        {"run of 17", 0.5, 1000, samplesOf({0.1}, 17, 0.5, {0.1}), repeatedText('.', 19), true, 1000},
        {"run at index 0", 0.5, 1000, {0.5, 0.5, 0.1}, "...", true, 1000},
        {"run not yet ended", 0.5, 1000, {0.1, 0.5, 0.5}, "...", true, 1000},
        {"run ending at a higher sample", 0.5, 1000, {0.1, 0.5, 0.5, 0.515, 0.1}, ".....", true, 1000},
        {"run starting after a higher sample", 0.5, 1000, {0.515, 0.5, 0.5, 0.1}, "....", true, 1000},
        {"sample above the ceiling ends it", 0.5, 1000, {0.1, 0.5, 0.5, 0.521, 0.1, 0.5, 0.1}, ".......", false, 3},
        {"hold runs out during a run", 0.5, 3, {0.1, 0.5, 0.5, 0.1, 0.5, 0.1}, "......", false, 3},
        {"hold runs out after a run", 0.5, 4, {0.1, 0.5, 0.5, 0.1, 0.5, 0.1}, ".++...", false, 4},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        StreamingCeilingDetector detector;
        prepareForRate(detector, 8000.0);
        // The seeded ceiling starts at 0 and holds until row.until, so pushed samples are judged
        // against it as they arrive.
        detector.ceilings.push_back(activeCeiling(row.level, 0.01, 0, row.until));
        // A run gets its marks only when a lower sample closes it and a lower sample opened it. A
        // sample of 0.515 (beyond 0.01 but within 0.02 of 0.5) ends the run unmarked and leaves
        // the ceiling active. A sample of 0.521 (above 0.5 + 2·0.01) ends the ceiling, and its
        // index, 3, becomes until. With until 3 the run 1..2 is still open when the hold runs out
        // and is dropped; with until 4 it closes at index 3 and keeps its marks.
        feed(detector, row.samples);
        EXPECT_EQ(maskText(detector, 0, detector.written), row.expected);
        EXPECT_EQ(detector.ceilings[0].active, row.active);
        EXPECT_EQ(detector.ceilings[0].until, row.untilAfter);
        if (!row.active)
        {
            // Ending a ceiling also clears its in-run state, so no half-seen run survives it.
            EXPECT_FALSE(detector.ceilings[0].inRun);
        }
    }
}

TEST(StreamingCeilingDetectorCeilings, ConfirmationExtendsAMatchingActiveCeilingOrCreatesOne)
{
    struct Case
    {
        const char* name;
        double level, tolerance;
        std::uint64_t anchor;
        bool existingActive;
        std::uint64_t existingUntil;
        std::size_t ceilingsAfter;
        double toleranceAfter;
        std::uint64_t untilAfter;
    };
    // The existing ceiling: level 0.5, tolerance 0.01, start 100; hold 16000 at 8 kHz.
    const Case cases[] = {
        {"nearby level extends and widens", 0.505, 0.01, 1000, true, 5000, 1, 0.015, 17000},
        {"extension never shortens", 0.5, 0.001, 1000, true, 20000, 1, 0.01, 20000},
        {"tolerance capped at half the level", 0.5, 0.4, 1000, true, 5000, 1, 0.25, 17000},
        {"inactive ceiling is not confirmed", 0.5, 0.01, 1000, false, 5000, 2, 0.01, 5000},
        {"opposite polarity", -0.5, 0.01, 1000, true, 5000, 2, 0.01, 5000},
        {"level beyond both tolerances", 0.53, 0.01, 1000, true, 5000, 2, 0.01, 5000},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        StreamingCeilingDetector detector;
        prepareForRate(detector, 8000.0);
        // 2000 samples of 0.1 give the detector a history that covers the plateau's positions,
        // 1340 to 1670, before confirmation.
        feed(detector, std::vector<double>(2000, 0.1));
        detector.ceilings.push_back(activeCeiling(0.5, 0.01, 100, row.existingUntil));
        detector.ceilings[0].active = row.existingActive;
        // The plateau is 1500..1510 with its context ending at 1670, and the anchor is 1000. If an
        // active ceiling of the same sign lies within the sum of the two tolerances, it is
        // extended instead of adding a ceiling. For 0.505 the gap is 0.005, so the tolerance
        // widens to 0.01 + 0.005 = 0.015 and until becomes 1000 + 16000 = 17000. Until never moves
        // back: 20000 stays, and the tolerance does not narrow to 0.001. The tolerance is capped
        // at half the level, 0.25. With 0.53 the gap of 0.03 exceeds 0.02, so a second ceiling is
        // created.
        detector.confirmCeiling({1500, 1510, 1340, 1670, row.level, row.tolerance}, row.anchor);
        ASSERT_EQ(detector.ceilings.size(), row.ceilingsAfter);
        const auto& existing = detector.ceilings[0];
        EXPECT_EQ(existing.level, 0.5);
        EXPECT_EQ(existing.start, 100u);
        EXPECT_DOUBLE_EQ(existing.tolerance, row.toleranceAfter);
        EXPECT_EQ(existing.until, row.untilAfter);
        if (row.ceilingsAfter == 2)
        {
            const auto& created = detector.ceilings[1];
            EXPECT_EQ(created.level, row.level);
            EXPECT_EQ(created.tolerance, row.tolerance);
            EXPECT_EQ(created.start, row.anchor);
            // A new ceiling starts at the anchor and holds for ceilingHold samples from there.
            EXPECT_EQ(created.until, row.anchor + detector.ceilingHold);
            EXPECT_TRUE(created.active);
        }
    }
}

TEST(StreamingCeilingDetectorCeilings, TwoAgreeingPlateausConfirmACeiling)
{
    struct Case
    {
        const char* name;
        Plateau earlier, later;
        bool confirmed;
        std::uint64_t earlierAt = 1000; // samples pushed when the earlier plateau is registered
    };
    // 8 kHz: plateauMemory 8000, contextRadius 160. The later plateau at 8300 looks back to 300.
    const Plateau later{8300, 8310, 8140, 8470, 0.5, 1e-5};
    const auto with = [](Plateau p, double level, double tolerance)
    {
        p.level = level;
        p.tolerance = tolerance;
        return p;
    };
    const Case cases[] = {
        {"same level", {400, 410, 240, 570, 0.5, 1e-5}, later, true},
        {"earlier ends at the memory limit", {290, 300, 130, 460, 0.5, 1e-5}, later, true},
        {"earlier ends one sample before it", {289, 299, 129, 459, 0.5, 1e-5}, later, false},
        {"levels within the sum of tolerances", {400, 410, 240, 570, 0.500015, 1e-5}, later, true},
        {"levels apart", {400, 410, 240, 570, 0.5001, 1e-5}, later, false},
        // Tolerances wider than the analysis ever makes, so that only the polarity keeps these apart.
        {"opposite polarity, overlapping tolerances", {400, 410, 240, 570, -0.2, 0.25}, with(later, 0.2, 0.25), false},
        {"same polarity, same tolerances", {400, 410, 240, 570, 0.21, 0.25}, with(later, 0.2, 0.25), true},
        {"a plateau starting after the new one", {8304, 8307, 8144, 8467, 0.5, 1e-5}, later, false, 8480},
        {"the larger context end is the anchor", {400, 410, 240, 8475, 0.5, 1e-5}, later, true},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        StreamingCeilingDetector detector;
        prepareForRate(detector, 8000.0);
        // A baseline with flat runs at 0.5 where the plateaus lie and one more inside the later
        // plateau's context; with its flat approach no run passes the classifier by itself.
        std::vector<double> signal(8480, 0.1);
        // Ten-sample runs at 0.5 where both plateaus lie. Each is approached from a flat 0.1, so
        // none is found by the detector itself; only registerPlateau records them.
        for (std::uint64_t k = 0; k < 10; ++k)
        {
            signal[row.earlier.start + k] = 0.5;
            signal[8300 + k] = 0.5;
        }
        // A three-sample run inside the later plateau's context (8140 to 8470). It is marked only
        // if a confirmed ceiling at 0.5 makes the detector walk the flat runs there.
        signal[8330] = signal[8331] = signal[8332] = 0.5;
        // earlierAt decides how many samples exist when the earlier plateau is registered. The
        // 8480 case registers it after all samples, with a start of 8304, later than the new
        // plateau's 8300, and that pair must not confirm.
        const auto split = signal.begin() + static_cast<std::ptrdiff_t>(row.earlierAt);
        feed(detector, std::vector<double>(signal.begin(), split));
        detector.registerPlateau(row.earlier);
        feed(detector, std::vector<double>(split, signal.end()));
        // Exactly one plateau is listed at this point, so the feed itself registered nothing.
        ASSERT_EQ(detector.plateaus.size(), 1u);
        // The later plateau starts at 8300 and looks back plateauMemory = 8000 samples to 300. An
        // earlier plateau ending at 300 agrees, while one ending at 299 is out of reach. Levels
        // agree within the summed tolerances: a gap of 1.5e-5 is within 2e-5, while a gap of 1e-4
        // is not.
        detector.registerPlateau(row.later);

        ASSERT_EQ(detector.ceilings.size(), row.confirmed ? 1u : 0u);
        // With level 0.2 and tolerance 0.25 the 0.5 samples lie 0.3 away, outside the tolerance,
        // so the extra run stays unmarked even when a ceiling is confirmed.
        const bool flatRunsWalked = row.confirmed && row.later.level == 0.5;
        EXPECT_EQ(detector.maskAt(8330), flatRunsWalked ? 1 : 0);
        // Registering a plateau marks its own samples whether or not a ceiling follows.
        EXPECT_EQ(detector.maskAt(8300), row.later.level > 0.0 ? 1 : 0) << "the plateau itself";
        if (row.confirmed)
        {
            const auto& ceiling = detector.ceilings[0];
            EXPECT_EQ(ceiling.level, row.later.level);
            EXPECT_EQ(ceiling.tolerance, row.later.tolerance);
            // The ceiling starts at the later of the two context ends; in the last case that is
            // the earlier plateau's 8475.
            EXPECT_EQ(ceiling.start, std::max(row.earlier.contextEnd, row.later.contextEnd));
            EXPECT_EQ(ceiling.until, ceiling.start + detector.ceilingHold);
            EXPECT_TRUE(ceiling.active);
        }
    }
}

TEST(StreamingCeilingDetectorCeilings, FullPlateauListDropsItsOldest)
{
    StreamingCeilingDetector detector;
    prepareForRate(detector, 44100.0);
    feed(detector, std::vector<double>(2000, 0.1));
    // The list is filled to maxRecords with negative plateaus, so the positive one registered next
    // cannot agree with any of them.
    for (std::uint64_t k = 0; k < StreamingCeilingDetector::maxRecords; ++k)
        detector.plateaus.push_back({k, k + 1, 0, k + 1, -0.5, 1e-7});
    const auto reserved = detector.plateaus.capacity();
    // Registering into a full list removes the oldest (start 0) and appends the new one. Size and
    // capacity stay the same, so nothing is reallocated.
    detector.registerPlateau({1500, 1510, 620, 2000, 0.25, 1e-7});
    EXPECT_EQ(detector.plateaus.size(), StreamingCeilingDetector::maxRecords);
    EXPECT_EQ(detector.plateaus.capacity(), reserved);
    EXPECT_EQ(detector.plateaus.front().start, 1u);
    EXPECT_EQ(detector.plateaus.back().start, 1500u);
}

TEST(StreamingCeilingDetectorCeilings, FullCeilingListEvictsTheFirstInactiveOrRefuses)
{
    for (bool oneInactive : {false, true})
    {
        SCOPED_TRACE(oneInactive ? "one inactive" : "all active");
        StreamingCeilingDetector detector;
        prepareForRate(detector, 44100.0);
        // Negative ceilings that nothing in the signal reaches or breaks.
        for (std::size_t k = 0; k < StreamingCeilingDetector::maxRecords; ++k)
            detector.ceilings.push_back(activeCeiling(-1.5, 1e-9, 0, farAway + k));
        if (oneInactive)
            detector.ceilings[7].active = false;
        const auto reserved = detector.ceilings.capacity();

        // The negative cut at 2.0 never touches a unit sine, so only positive crests are clipped
        // at 0.7 and only positive ceilings can be confirmed.
        feed(detector, hardClip(sine(44100.0, 441.0, 1.0, 4410, 0.3), 0.7, 2.0));
        ASSERT_GE(detector.plateaus.size(), 2u);
        EXPECT_EQ(detector.ceilings.size(), StreamingCeilingDetector::maxRecords);
        EXPECT_EQ(detector.ceilings.capacity(), reserved);
        const auto positive = std::count_if(detector.ceilings.begin(), detector.ceilings.end(),
                                            [](const CeilingRegion& c) { return c.level > 0.0; });
        // With every ceiling active the new one is refused. With index 7 inactive, that entry is
        // removed, the rest shift down and the new positive ceiling is appended last.
        EXPECT_EQ(positive, oneInactive ? 1 : 0);
        if (oneInactive)
        {
            // Index 7 now holds the former index 8, whose until was farAway + 8.
            EXPECT_EQ(detector.ceilings[7].until, farAway + 8) << "the rest keep their order";
            EXPECT_GT(detector.ceilings.back().level, 0.0);
        }
        // The plateaus themselves are marked either way.
        for (const auto& plateau : detector.plateaus)
            EXPECT_EQ(maskText(detector, plateau.start, plateau.end), repeatedText('+', plateau.end - plateau.start));
    }
}

TEST(StreamingCeilingDetectorSignals, ClippedSignalsAreMarkedWithTheirSign)
{
    struct Case
    {
        const char* name;
        std::vector<double> original;
        double positiveCeiling, negativeCeiling;
        bool onGrid;
    };
    const double rate = 44100.0;
    const std::size_t length = 44100;
    const auto tone = sine(rate, 441.0, 1.0, length, 0.3);
    const auto slowTone = sine(rate, 150.0, 0.95, length, 1.1);
    const auto music = chord(rate, {220.0, 277.18, 329.63, 440.0}, 1.0, length);
    const auto inverted = [](std::vector<double> x)
    {
        for (double& v : x)
            v = -v;
        return x;
    };
    // Rounds a ceiling to the nearest 16-bit step, so that quantised samples clipped there equal
    // it exactly.
    const auto grid = [](double v) { return std::nearbyint(v * 32768.0) * gridStep; };
    const Case cases[] = {
        {"sine", tone, 0.7, 0.7, false},
        {"inverted sine", inverted(tone), 0.7, 0.7, false},
        {"sine, asymmetric", tone, 0.6, 0.8, false},
        {"slow sine, asymmetric", slowTone, 0.85, 0.75, false},
        {"sine, 16-bit", quantise16(tone), grid(0.7), grid(0.7), true},
        {"slow sine, 16-bit, asymmetric", quantise16(slowTone), grid(0.75), grid(0.85), true},
        {"chord", music, 0.6, 0.6, false},
        {"inverted chord, asymmetric", inverted(music), 0.5, 0.7, false},
        {"chord, 16-bit", quantise16(music), grid(0.6), grid(0.6), true},
        {"inverted chord, 16-bit, asymmetric", quantise16(inverted(music)), grid(0.7), grid(0.55), true},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        const auto clipped = hardClip(row.original, row.positiveCeiling, row.negativeCeiling);
        const auto truth = clippedSigns(row.original, clipped);
        StreamingCeilingDetector detector;
        prepareForRate(detector, rate);
        const auto mask = finalMask(detector, clipped);
        // The final mask must cover more than all but the last 2000 samples, so the checks below
        // reach nearly the whole signal.
        ASSERT_GT(mask.size(), length - 2000);

        std::size_t clippedCount = 0;
        std::size_t extraMarks = 0;
        std::size_t runStart = 0;
        for (std::size_t i = 0; i < mask.size(); ++i)
        {
            // runStart follows the start of the current clipped run of one sign, so each clipped
            // sample knows how much approach its run had.
            if (truth[i] != 0 && (i == 0 || truth[i - 1] != truth[i]))
                runStart = i;
            if (truth[i] != 0)
            {
                ++clippedCount;
                // A run that starts before index 3 has no room for its approach and is never a plateau.
                ASSERT_EQ(mask[i], runStart >= 3 ? truth[i] : 0) << "clipped sample " << i;
            }
            else if (mask[i] != 0)
            {
                // On the grid a ceiling's tolerance is 2.1 steps: a sample a step or two below the
                // ceiling next to a clipped run is part of that run.
                ++extraMarks;
                ASSERT_TRUE(row.onGrid) << "unclipped sample " << i << " marked";
                // The ceiling taken has the polarity of the mark; the negative ceiling is stored
                // as a magnitude, so it is negated here.
                const double ceiling = mask[i] > 0 ? row.positiveCeiling : -row.negativeCeiling;
                ASSERT_LE(std::abs(clipped[i] - ceiling), 2.1 * gridStep) << "unclipped sample " << i << " marked";
                // An extra mark must sit right next to a clipped sample of the same sign, so it
                // can only extend a run.
                ASSERT_TRUE(truth[i - 1] == mask[i] || truth[i + 1] == mask[i]) << "sample " << i;
            }
        }
        EXPECT_GT(clippedCount, 1000u);
    }
}

TEST(StreamingCeilingDetectorSignals, ClippedRunsLongerThanMaxPlateauLengthStayUnmarked)
{
    // 97 Hz at 0.9: cut at 0.6 each crest keeps about 121 samples, cut at -0.8 about 69.
    const auto original = sine(44100.0, 97.0, 0.9, 44100, 0.3);
    const auto clipped = hardClip(original, 0.6, 0.8);
    const auto truth = clippedSigns(original, clipped);
    StreamingCeilingDetector detector;
    prepareForRate(detector, 44100.0);
    const auto mask = finalMask(detector, clipped);

    // Lengths of the complete clipped runs of each polarity.
    std::vector<std::size_t> runs[2]; // negative, positive
    // Collects runs that start at a change of sign at index 1 or later and end before the mask
    // does; runs cut off at either end are skipped.
    for (std::size_t i = 1; i < mask.size(); ++i)
    {
        if (truth[i] == 0 || truth[i - 1] == truth[i])
            continue;
        std::size_t end = i;
        while (end < mask.size() && truth[end] == truth[i])
            ++end;
        if (end < mask.size())
            runs[truth[i] > 0].push_back(end - i);
    }
    ASSERT_GT(runs[0].size(), 50u);
    ASSERT_GT(runs[1].size(), 50u);
    // Every positive run is longer than maxPlateauLength and every negative run is within it, so
    // the signal tests both sides of the limit.
    EXPECT_GT(*std::min_element(runs[1].begin(), runs[1].end()), detector.maxPlateauLength);
    EXPECT_LE(*std::max_element(runs[0].begin(), runs[0].end()), detector.maxPlateauLength);

    // The mask must therefore equal the truth on negative runs and be zero everywhere else.
    for (std::size_t i = 0; i < mask.size(); ++i)
        ASSERT_EQ(mask[i], truth[i] < 0 ? -1 : 0) << "index " << i;
}

TEST(StreamingCeilingDetectorSignals, CleanSignalsGetNoMark)
{
    struct Case
    {
        const char* name;
        double rate;
        std::vector<double> signal;
    };
    const auto ramp = [](std::size_t length)
    {
        std::vector<double> x(length);
        // Rises from -0.9 toward 0.9 without repeating a value, so it has no flat run.
        for (std::size_t i = 0; i < length; ++i)
            x[i] = -0.9 + 1.8 * static_cast<double>(i) / static_cast<double>(length);
        return x;
    };
    const std::vector<double> tones = {220.0, 277.18, 329.63, 440.0};
    const Case cases[] = {
        {"sine 20 Hz", 44100, sine(44100, 20.0, 0.9, 44100)},
        {"sine 441 Hz", 44100, sine(44100, 441.0, 0.9, 44100)},
        {"sine 5 kHz", 44100, sine(44100, 5000.0, 0.9, 44100)},
        {"full-scale sine", 44100, sine(44100, 441.0, 1.0, 44100, 0.3)},
        {"chord", 44100, chord(44100, tones, 0.9, 44100)},
        {"noise", 44100, ombrix::test::noise(5, 0.8, 44100)},
        {"silence", 44100, std::vector<double>(44100, 0.0)},
        {"slow ramp", 44100, ramp(44100)},
        {"16-bit quiet sine", 44100, quantise16(sine(44100, 200.0, 0.005, 44100))},
        {"16-bit loud 50 Hz sine", 44100, quantise16(sine(44100, 50.0, 0.9, 44100))},
        {"16-bit chord", 44100, quantise16(chord(44100, tones, 0.9, 44100))},
        {"sine 441 Hz at 96 kHz", 96000, sine(96000, 441.0, 0.9, 96000)},
        {"chord at 96 kHz", 96000, chord(96000, tones, 0.9, 96000)},
        {"16-bit quiet sine at 96 kHz", 96000, quantise16(sine(96000, 200.0, 0.005, 96000))},
        {"chord at 8 kHz", 8000, chord(8000, tones, 0.9, 16000)},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        StreamingCeilingDetector detector;
        prepareForRate(detector, row.rate);
        const auto mask = finalMask(detector, row.signal);
        EXPECT_EQ(countMarks(mask), 0u);
        // Checks every index the detector still holds, from written - capacity (clamped at 0 by
        // the min, so the unsigned subtraction cannot wrap) up to written.
        for (std::uint64_t i = detector.written - std::min(detector.written, detector.capacity); i < detector.written;
             ++i)
            ASSERT_EQ(detector.maskAt(i), 0) << "index " << i;
        EXPECT_TRUE(detector.plateaus.empty());
        EXPECT_TRUE(detector.ceilings.empty());
    }
}

TEST(StreamingCeilingDetectorSignals, RisingAboveAConfirmedCeilingEndsIt)
{
    // 441 Hz has 100 samples per cycle: cut at 0.7 for 110 cycles, then left whole.
    const std::size_t switchAt = 11000;
    const auto original = sine(44100.0, 441.0, 1.0, 16000, 0.3);
    const auto cut = hardClip(original, 0.7);
    auto signal = original;
    // The first 11000 samples (110 cycles) come from the clipped copy; from there on the sine is
    // whole.
    std::copy(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(switchAt), signal.begin());

    StreamingCeilingDetector detector;
    prepareForRate(detector, 44100.0);
    feed(detector, std::vector<double>(signal.begin(), signal.begin() + static_cast<std::ptrdiff_t>(switchAt)));
    // The cut crests confirm one ceiling of each polarity by the switch point.
    ASSERT_EQ(detector.ceilings.size(), 2u);
    // Picks whichever of the two ceilings is positive.
    const auto positive = detector.ceilings[0].level > 0.0 ? 0u : 1u;
    const CeilingRegion before = detector.ceilings[positive];
    ASSERT_TRUE(before.active);
    ASSERT_EQ(before.level, 0.7);
    std::size_t breaking = switchAt;
    // The ceiling breaks at the first sample above level + 2·tolerance, as in the single-step
    // cases, so this finds the sample expected to end it.
    while (signal[breaking] <= (before.tolerance + before.tolerance) + 0.7)
        ++breaking;

    for (std::size_t k = switchAt; k < breaking; ++k)
        detector.pushSample(signal[k]);
    ASSERT_TRUE(detector.ceilings[positive].active);
    detector.pushSample(signal[breaking]);
    // That sample ends the ceiling: until becomes its index and start keeps its confirmation
    // point.
    EXPECT_FALSE(detector.ceilings[positive].active);
    EXPECT_FALSE(detector.ceilings[positive].inRun);
    EXPECT_EQ(detector.ceilings[positive].until, breaking);
    EXPECT_EQ(detector.ceilings[positive].start, before.start);

    for (std::size_t k = breaking + 1; k < signal.size(); ++k)
        detector.pushSample(signal[k]);
    // The crests cut just before the switch are registered later and confirm new ceilings,
    // which the whole crests end at once.
    for (const auto& ceiling : detector.ceilings)
    {
        EXPECT_FALSE(ceiling.active);
        const double s = ceiling.level > 0.0 ? 1.0 : -1.0;
        std::size_t first = ceiling.start;
        // For each later ceiling, finds the first sample from its start that lies beyond 0.7 +
        // 2·tolerance in the ceiling's polarity. 0.7 serves both signs because the cut is
        // symmetric.
        while (s * signal[first] <= (ceiling.tolerance + ceiling.tolerance) + 0.7)
            ++first;
        EXPECT_EQ(ceiling.until, first);
    }
    // Whole crests past the switch must leave no finalized mark.
    for (std::uint64_t i = switchAt; i < detector.finalizedUntil; ++i)
        ASSERT_EQ(detector.maskAt(i), 0) << "index " << i;
}

TEST(StreamingCeilingDetectorSignals, HoldTimeEndsACeiling)
{
    // Cut 441 Hz crests for 0.25 s, then a quiet tone with single samples and pairs of samples
    // at exactly the ceiling: only a ceiling marks those, since the search never accepts them.
    const std::size_t switchAt = 11000;
    const auto cut = hardClip(sine(44100.0, 441.0, 1.0, switchAt, 0.3), 0.7);
    auto signal = sine(44100.0, 441.0, 0.3, 104000, 0.3);
    std::copy(cut.begin(), cut.end(), signal.begin());

    StreamingCeilingDetector detector;
    prepareForRate(detector, 44100.0);
    // Stops 3000 samples after the cut ends, while the ceiling confirmed by the last cut crests is
    // still holding.
    feed(detector, std::vector<double>(signal.begin(), signal.begin() + static_cast<std::ptrdiff_t>(switchAt + 3000)));
    const auto positive = std::find_if(detector.ceilings.begin(), detector.ceilings.end(),
                                       [](const CeilingRegion& c) { return c.level > 0.0; });
    ASSERT_NE(positive, detector.ceilings.end());
    const auto index = static_cast<std::size_t>(positive - detector.ceilings.begin());
    const auto lastPlateau = std::find_if(detector.plateaus.rbegin(), detector.plateaus.rend(),
                                          [](const Plateau& p) { return p.level > 0.0; });
    const std::uint64_t until = positive->until;
    // The hold is counted from the context end of the last positive plateau, the anchor of its
    // most recent confirmation.
    EXPECT_EQ(until, lastPlateau->contextEnd + detector.ceilingHold);
    ASSERT_LT(until + 2000, signal.size());

    // Puts samples at exactly 0.7 into the quiet 0.3 tone: a single at until - 1000, a pair at
    // until - 500 and - 499, a pair straddling the end at until - 1 and until, and a single at
    // until + 500. Each has lower samples on both sides.
    for (std::size_t at : {until - 1000, until - 500, until - 499, until - 1, until, until + 500})
        signal[at] = 0.7;
    for (std::size_t k = switchAt + 3000; k + 1 < until; ++k)
        detector.pushSample(signal[k]);
    ASSERT_TRUE(detector.ceilings[index].active);
    // After this push the count of samples written reaches until, and the ceiling expires with
    // until unchanged.
    detector.pushSample(signal[until - 1]); // the first of a pair at the ceiling
    EXPECT_FALSE(detector.ceilings[index].active);
    EXPECT_FALSE(detector.ceilings[index].inRun);
    EXPECT_EQ(detector.ceilings[index].until, until);
    for (std::size_t k = until; k < until + 2000; ++k)
        detector.pushSample(signal[k]);

    // Before expiry a single sample and a pair are both marked; the pair that was still open at
    // expiry and the sample after it get nothing.
    EXPECT_EQ(maskText(detector, until - 1001, until - 998), ".+.");
    EXPECT_EQ(maskText(detector, until - 501, until - 497), ".++.");
    EXPECT_EQ(maskText(detector, until - 2, until + 2), "....") << "the run in progress is dropped";
    EXPECT_EQ(maskText(detector, until + 499, until + 502), "...");
}

TEST(StreamingCeilingDetectorSignals, SinglePlateausMarkThemselvesAndOppositePolaritiesNeverAgree)
{
    struct Case
    {
        std::size_t cycles, ceilings;
    };
    // One cycle gives one positive and one negative plateau, which never agree, so no ceiling. Two
    // cycles confirm one ceiling per polarity. A third cycle adds no further ceiling.
    const Case cases[] = {{1, 0}, {2, 2}, {3, 2}};
    for (const auto& row : cases)
    {
        SCOPED_TRACE(std::to_string(row.cycles) + " cycles");
        // Whole 441 Hz cycles cut at 0.7, in silence: one positive and one negative crest each.
        const auto original = sine(44100.0, 441.0, 1.0, 100 * row.cycles, 0.3);
        const auto burst = hardClip(original, 0.7);
        std::vector<double> signal(6000, 0.0);
        std::copy(burst.begin(), burst.end(), signal.begin() + 2000);
        StreamingCeilingDetector detector;
        prepareForRate(detector, 44100.0);
        feed(detector, signal);

        const auto positives = std::count_if(detector.plateaus.begin(), detector.plateaus.end(),
                                             [](const Plateau& p) { return p.level > 0.0; });
        EXPECT_EQ(static_cast<std::size_t>(positives), row.cycles);
        EXPECT_EQ(detector.plateaus.size(), 2 * row.cycles);
        EXPECT_EQ(detector.ceilings.size(), row.ceilings);
        const auto truth = clippedSigns(original, burst);
        // The burst begins at offset 2000 in the silence, and the mask must match its clipped
        // signs exactly.
        for (std::size_t k = 0; k < burst.size(); ++k)
            ASSERT_EQ(detector.maskAt(2000 + k), truth[k]) << "burst sample " << k;
    }
}

TEST(StreamingCeilingDetectorSignals, MaskBelowFinalizedUntilNeverChanges)
{
    struct Case
    {
        const char* name;
        double rate;
        std::vector<double> signal;
    };
    const std::vector<double> low = {220.0, 277.18, 329.63, 440.0};
    const std::vector<double> high = {660.0, 831.54, 988.89, 1320.0};
    // A chord whose level swells and falls, cut asymmetrically for 3 s and then left whole:
    // ceilings are confirmed, held, broken and confirmed again.
    const auto swelling =
        [](double rate, std::size_t length, std::size_t cutUntil, bool onGrid, const std::vector<double>& tones)
    {
        auto x = chord(rate, tones, 1.0, length);
        for (std::size_t i = 0; i < length; ++i)
            x[i] *= 0.6 + 0.5 * std::sin(6.283185307179586 * 0.7 * static_cast<double>(i) / rate);
        const auto cut = hardClip(x, 0.55, 0.6);
        std::copy(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(cutUntil), x.begin());
        return onGrid ? quantise16(x) : x;
    };
    const Case cases[] = {
        {"44.1 kHz", 44100, swelling(44100, 5 * 44100, 3 * 44100, false, low)},
        {"44.1 kHz, 16-bit", 44100, swelling(44100, 5 * 44100, 3 * 44100, true, low)},
        {"96 kHz, 16-bit", 96000, swelling(96000, 5 * 96000, 3 * 96000, true, high)},
        {"8 kHz", 8000, swelling(8000, 5 * 8000, 3 * 8000, false, low)},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        StreamingCeilingDetector detector;
        prepareForRate(detector, row.rate);
        std::vector<int> published;
        std::size_t endedCeilings = 0;
        for (double x : row.signal)
        {
            const std::uint64_t finalizedBefore = detector.finalizedUntil;
            detector.pushSample(x);
            // Checks run only when finalizedUntil has advanced.
            if (detector.finalizedUntil == finalizedBefore)
                continue;
            const std::uint64_t oldest = detector.written - std::min(detector.written, detector.capacity);
            // Every index already published that the detector still holds must read the same as
            // when it was published.
            for (std::uint64_t i = oldest; i < published.size(); ++i)
                ASSERT_EQ(detector.maskAt(i), published[i]) << "index " << i << " at written " << detector.written;
            // Newly finalized indices are appended, so published grows to finalizedUntil.
            while (published.size() < detector.finalizedUntil)
                published.push_back(detector.maskAt(published.size()));
            // Keeps the most ceilings seen inactive at once, to show that some ceiling ended
            // during the run.
            endedCeilings = std::max<std::size_t>(
                endedCeilings,
                static_cast<std::size_t>(std::count_if(detector.ceilings.begin(), detector.ceilings.end(),
                                                       [](const CeilingRegion& c) { return !c.active; })));
        }
        EXPECT_GT(countMarks(published), 500u);
        EXPECT_GT(endedCeilings, 0u);
    }
}

TEST(StreamingCeilingDetectorRealTime, NoAllocationAfterPrepare)
{
    struct Case
    {
        const char* name;
        double rate;
        std::vector<double> signal;
    };
    // 2 kHz crests fill the plateau list; a whole loud stretch breaks the ceilings and a new cut
    // confirms fresh ones.
    const auto churn = [](double rate)
    {
        const auto n = static_cast<std::size_t>(rate);
        auto x = hardClip(sine(rate, 2000.0, 1.0, 2 * n, 0.3), 0.7);
        const auto loud = sine(rate, 441.0, 1.0, n / 2);
        x.insert(x.end(), loud.begin(), loud.end());
        const auto recut = hardClip(sine(rate, 441.0, 1.0, 2 * n, 0.3), 0.5, 0.6);
        x.insert(x.end(), recut.begin(), recut.end());
        return x;
    };
    const Case cases[] = {
        {"44.1 kHz", 44100, churn(44100)},
        {"96 kHz", 96000, quantise16(hardClip(chord(96000, {660.0, 831.54, 988.89, 1320.0}, 1.0, 3 * 96000), 0.6))},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        StreamingCeilingDetector detector;
        prepareForRate(detector, row.rate);
        std::size_t mostPlateaus = 0;
        std::size_t mostCeilings = 0;
        {
            // The counter covers only the pushes, so allocations made by prepareForRate are not
            // counted.
            ombrix::test::ScopedAllocationCounter counter;
            for (double x : row.signal)
            {
                detector.pushSample(x);
                mostPlateaus = std::max(mostPlateaus, detector.plateaus.size());
                mostCeilings = std::max(mostCeilings, detector.ceilings.size());
            }
            EXPECT_EQ(counter.count(), 0u);
        }
        // More than 100 plateaus and at least two ceilings show that the list handling ran while
        // allocations were counted.
        EXPECT_GT(mostPlateaus, 100u);
        EXPECT_GE(mostCeilings, 2u);
    }
}
