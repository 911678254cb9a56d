#include "StreamingCeilingDetector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace ombrix
{

namespace
{
constexpr std::uint64_t highestPowerOfTwo = std::uint64_t{1} << 63;
constexpr double gridStep = 1.0 / 32768.0;
constexpr double twentyFourBitStep = 1.0 / 8388608.0;
constexpr std::uint64_t gridWindowBefore = 16;
constexpr std::uint64_t gridWindowAfter = 32;

bool onSixteenBitGrid(double x) noexcept
{
    const double scaled = x * 32768.0;
    return std::abs(scaled - std::nearbyint(scaled)) <= 1e-6;
}

double polarityOf(double level) noexcept
{
    return level > 0.0 ? 1.0 : -1.0;
}

// a + b, or nothing when the sum does not fit.
bool addFits(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) noexcept
{
    sum = a + b;
    return sum >= a;
}
} // namespace

void StreamingCeilingDetector::prepare(double newSampleRate, std::uint64_t newInterval)
{
    if (!std::isfinite(newSampleRate) || newSampleRate < 8000.0 || newSampleRate > 384000.0 || newInterval == 0)
        throw std::invalid_argument("Invalid streaming detector settings");

    sampleRate = newSampleRate;
    analysisInterval = newInterval;
    contextRadius = 4 * static_cast<std::uint64_t>(std::floor((sampleRate * 0.02) * 0.25));
    maxPlateauLength = static_cast<std::uint64_t>(std::ceil(sampleRate * 0.002));
    flatnessRadius = static_cast<std::uint64_t>(std::ceil(sampleRate * 0.004));
    plateauMemory = static_cast<std::uint64_t>(std::ceil(sampleRate));
    ceilingHold = static_cast<std::uint64_t>(std::ceil(sampleRate + sampleRate));

    // A huge interval would wrap the ring length around to a small one; that is an overflow too.
    std::uint64_t windows = 0;
    const bool fits = addFits(analysisInterval, 64 + 2 * contextRadius + maxPlateauLength + flatnessRadius, windows) &&
                      windows <= std::numeric_limits<std::uint64_t>::max() / 4;
    const std::uint64_t needed = fits ? 4 * windows : std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t target = std::max<std::uint64_t>(maxRecords, needed);
    std::uint64_t newCapacity = 1;
    while (newCapacity < target)
    {
        if (newCapacity == highestPowerOfTwo)
            throw std::overflow_error("Streaming detector capacity overflow");
        newCapacity *= 2;
    }
    capacity = newCapacity;
    indexMask = capacity - 1;

    input.assign(capacity, 0.0);
    mask.assign(capacity, 0);

    plateaus.clear();
    ceilings.clear();
    if (plateaus.capacity() < maxRecords)
        plateaus.reserve(maxRecords);
    if (ceilings.capacity() < maxRecords)
        ceilings.reserve(maxRecords);

    reset();
}

void StreamingCeilingDetector::reset()
{
    std::fill(input.begin(), input.end(), 0.0);
    std::fill(mask.begin(), mask.end(), std::int8_t{0});
    written = 0;
    nextAnalysisAt = analysisInterval;
    finalizedUntil = 0;
    scanPosition = 0;
    plateaus.clear();
    ceilings.clear();
    gridCursor = 0;
    offGridEnd = 0;
    wideRunsHeldUntil = 0;
    plateausInOrder = true;
}

void StreamingCeilingDetector::pushSample(double x)
{
    if (!std::isfinite(x))
        x = 0.0;

    // The slot's previous sample has left the ring, and its mark with it.
    const std::uint64_t slot = written & indexMask;
    input[slot] = x;
    mask[slot] = 0;
    ++written;

    advanceCeilings(written - 1);

    if (written >= nextAnalysisAt)
    {
        analyzePending();
        while (nextAnalysisAt <= written)
            nextAnalysisAt += analysisInterval;
    }
}

void StreamingCeilingDetector::throwInputGone()
{
    throw std::out_of_range("Streaming detector input is no longer available");
}

// 2^-15 when every sample of [d - 16, d + 32) lies on the 16-bit grid, else 0.
double StreamingCeilingDetector::quantisationStepAt(std::uint64_t d)
{
    const std::uint64_t windowEnd = d + gridWindowAfter;
    for (; gridCursor < windowEnd; ++gridCursor)
        if (!onSixteenBitGrid(inputAt(gridCursor)))
            offGridEnd = gridCursor + 1;

    const std::uint64_t windowStart = d > gridWindowBefore ? d - gridWindowBefore : 0;
    return offGridEnd <= windowStart ? gridStep : 0.0;
}

void StreamingCeilingDetector::analyzePending()
{
    if (written <= contextRadius + maxPlateauLength + flatnessRadius + 64)
        return;

    // Every plateau keeps contextRadius samples of context after it.
    const std::uint64_t lim = written - contextRadius;

    while (scanPosition < lim)
    {
        const std::uint64_t d = scanPosition;
        const double g = inputAt(d);
        const double q = quantisationStepAt(d);
        const std::uint64_t shortest = q > 0.0 ? 4 : 2;
        double m = std::max(2.1 * q, baseTolerance(g));

        // d is held, so is everything after it.
        std::uint64_t j = findFirst(d + 1, written, [g, m](double x) { return !(std::abs(x - g) <= m); });
        // From 80 kHz the search also takes wide runs, for clipping that was resampled afterwards and
        // ripples around its level; but only where no flat run starts: a wide run would take the
        // slope samples beside a flat clip in, and the clip would no longer look flat.
        const bool wide = sampleRate >= 80000.0 && j - d < shortest;
        if (wide)
        {
            m = std::max(2.1 * q, levelTolerance(g));
            j = wideRunEnd(d, g, m, shortest);
        }
        const std::uint64_t n = j - d;

        if (n > maxPlateauLength)
        {
            scanPosition = std::min(j, lim);
            if (j > lim)
                break;
            continue;
        }
        if (n < (q > 0.0 ? 4u : 2u))
        {
            scanPosition = d + 1;
            continue;
        }
        // The run may still grow: the next analysis examines it again, in full.
        if (j > lim)
            break;

        Plateau candidate;
        candidate.start = d;
        candidate.end = j;
        candidate.level = g;
        double candidateTolerance = m;
        if (q > 0.0)
        {
            double sum = 0.0;
            for (std::uint64_t k = d; k < j; ++k)
                sum += input[k & indexMask];
            candidate.level = sum / static_cast<double>(n);
            double spread = 0.0;
            for (std::uint64_t k = d; k < j; ++k)
                spread = std::max(spread, std::abs(input[k & indexMask] - candidate.level));
            candidateTolerance = std::max(m, spread);
        }

        // A crest that touches a flat ceiling also fits a wide run; as a plateau it would give that
        // ceiling a wide tolerance, which takes in the slopes beside the clipped runs.
        const bool accepted = !(wide && d < wideRunsHeldUntil) && classifyPlateau(candidate, m, q, !wide);
        scanPosition = j;
        if (!accepted)
            continue;

        const double level = candidate.level;
        const double a = std::abs(level);
        const double b = std::max(baseTolerance(a), candidateTolerance);
        if (b >= a * 0.5)
            continue;

        const double s = polarityOf(level);
        const std::uint64_t contextStart = d > contextRadius ? d - contextRadius : 0;
        const std::uint64_t contextEnd = std::min(j + contextRadius, written);
        // A waveform cut flat at its peak never goes well beyond the cut nearby: the largest
        // s x x of the window must stay within two tolerances of the level.
        const double highest = (b + b) + a;
        if (anyBeyond(contextStart, contextEnd, s, highest))
            continue;
        registerPlateau({d, j, contextStart, contextEnd, level, b});
        if (!wide)
            wideRunsHeldUntil = j + ceilingHold;
    }

    finalizedUntil = lim > maxPlateauLength ? lim - maxPlateauLength : 0;
    pruneRecords(lim);
}

// End of the wide run from start: the samples within tolerance of level, up to (not into) the first
// stretch of `shortest` exactly equal samples that no earlier sample of the run passes, in the
// level's polarity: the flat top of a clip, which the search takes as a flat run of its own. Inside
// a plateau that ripples, a stretch that settles below the ripple's peaks does not end the run. The
// samples from start on are held.
std::uint64_t StreamingCeilingDetector::wideRunEnd(std::uint64_t start, double level, double tolerance,
                                                   std::uint64_t shortest) const
{
    const double s = polarityOf(level);
    double highest = s * input[start & indexMask]; // over [start, equalSince)
    std::uint64_t equalSince = start + 1;
    for (std::uint64_t k = start + 1; k < written; ++k)
    {
        const double x = input[k & indexMask];
        if (!(std::abs(x - level) <= tolerance))
            return k;
        const double previous = input[(k - 1) & indexMask];
        if (k > start + 1 && x != previous)
        {
            highest = std::max(highest, s * previous);
            equalSince = k;
        }
        else if (k + 1 - equalSince >= shortest && s * x >= highest)
        {
            return equalSince;
        }
    }
    return written;
}

// Whether s x x > limit for some sample of [first, last). Four samples per step: the windows
// are long, and the answer rarely comes early.
bool StreamingCeilingDetector::anyBeyond(std::uint64_t first, std::uint64_t last, double s, double limit) const
{
    requireHeld(first, last);
    bool found = false;
    visitStretches(first, last,
                   [&](const double* samples, std::uint64_t, std::uint64_t count)
                   {
                       std::uint64_t k = 0;
                       for (; k + 4 <= count && !found; k += 4)
                           found = (s * samples[k] > limit) | (s * samples[k + 1] > limit) |
                                   (s * samples[k + 2] > limit) | (s * samples[k + 3] > limit);
                       for (; k < count && !found; ++k)
                           found = s * samples[k] > limit;
                       return found;
                   });
    return found;
}

bool StreamingCeilingDetector::classifyPlateau(const Plateau& candidate, double m, double q, bool flatRun) const
{
    const double level = candidate.level;
    const double a = std::abs(level);
    const double s = polarityOf(level);
    const std::uint64_t start = candidate.start;
    const std::uint64_t end = candidate.end;

    if (a < 1e-6 || (q > 0.0 && a < 256.0 * q))
        return false;
    if (start < 3)
        return false;

    // A wide run is what the search takes from 80 kHz where no flat run starts.
    const bool wideRun = sampleRate >= 80000.0 && !flatRun;

    // A wide run takes in a smooth, unclipped crest as well; such a crest turns only once, a
    // clipped plateau wobbles around its level.
    if (wideRun && q == 0.0)
    {
        double hi = inputAt(start);
        double lo = hi;
        for (std::uint64_t k = start + 1; k < end; ++k)
        {
            const double x = inputAt(k);
            hi = std::max(hi, x);
            lo = std::min(lo, x);
        }
        if (hi - lo > baseTolerance(a))
        {
            const double th = std::max(0.02 * m, baseTolerance(a));
            int previous = 0;
            int reversals = 0;
            for (std::uint64_t k = start + 1; k < end; ++k)
            {
                const double step = inputAt(k) - inputAt(k - 1);
                const int direction = step > th ? 1 : (step < -th ? -1 : 0);
                if (direction == 0)
                    continue;
                if (previous != 0 && direction != previous)
                    ++reversals;
                previous = direction;
            }
            if (reversals < 2)
                return false;
        }
    }

    const double margin = q > 0.0 ? q * 0.5 : m;
    const double before1 = inputAt(start - 1);
    const double before2 = inputAt(start - 2);
    const double after1 = inputAt(end);
    const double after2 = inputAt(end + 1);
    const double rise = s * (level - before1);
    const double fall = s * (level - after1);
    const double approach = s * (before1 - before2);
    const double departure = s * (after1 - after2);
    if (rise <= margin || fall <= margin || approach <= margin || departure <= margin)
        return false;

    if (rise > 2.5 * approach || fall > 2.5 * departure || std::max(rise, fall) > a * 0.5)
        return false;

    const std::uint64_t w0 = start > flatnessRadius ? start - flatnessRadius : 0;
    const std::uint64_t w1 = end + std::min(flatnessRadius, written - end);
    const double gridTolerance = 2.1 * q;
    std::uint64_t flatCount = 0;
    requireHeld(w0, w1);
    double previousSample = input[w0 & indexMask];
    visitStretches(w0 + 1, w1,
                   [&](const double* samples, std::uint64_t, std::uint64_t count)
                   {
                       for (std::uint64_t k = 0; k < count; ++k)
                       {
                           const double x = samples[k];
                           const double tolerance = wideRun ? levelTolerance(x) : baseTolerance(x);
                           if (std::abs(x) >= 1e-6 &&
                               std::abs(x - previousSample) <= std::max(gridTolerance, tolerance))
                               ++flatCount;
                           previousSample = x;
                       }
                       return false;
                   });
    const double flatness = static_cast<double>(flatCount) / static_cast<double>(w1 - w0 - 1);
    if (flatness > 0.65)
        return false;

    const double approach2 = s * (before2 - inputAt(start - 3));
    const double departure2 = s * (after2 - inputAt(end + 2));
    const double h = (s * before1 + (approach + approach)) + 3.0 * (approach - approach2);
    const double jHeight = (s * after1 + (departure + departure)) + 3.0 * (departure - departure2);
    if (q > 0.0 && std::min(jHeight, h) - a <= 4.0 * q)
        return false;
    // From 80 kHz the crest of a smooth low tone stored with 24 bits keeps a few equal samples. Its
    // own extrapolation does not pass its top, and rounding to that grid moves the height against
    // the run's level by less than 10 steps; a clipped crest overshoots by far more.
    if (sampleRate >= 80000.0 && flatRun && q == 0.0 && std::min(jHeight, h) - a <= 10.0 * twentyFourBitStep)
        return false;
    const double overshoot = std::min((jHeight - a) / departure, (h - a) / approach);
    if (overshoot <= 0.08)
        return false;

    const double confidence =
        (1.0 - std::clamp(flatness / 0.65, 0.0, 1.0)) * 0.1 + (std::clamp(overshoot / 0.6, 0.0, 1.0) * 0.2 + 0.7);
    return confidence >= 0.8;
}

void StreamingCeilingDetector::pruneRecords(std::uint64_t lim)
{
    const std::uint64_t reach = plateauMemory + 2 * contextRadius;
    const std::uint64_t p = lim > reach ? lim - reach : 0;

    const auto ended = [p](const Plateau& q) { return q.end < p; };
    if (plateausInOrder)
        plateaus.erase(plateaus.begin(), std::find_if_not(plateaus.begin(), plateaus.end(), ended));
    else
        plateaus.erase(std::remove_if(plateaus.begin(), plateaus.end(), ended), plateaus.end());
    ceilings.erase(std::remove_if(ceilings.begin(), ceilings.end(),
                                  [p](const CeilingRegion& c) { return !c.active && c.until < p; }),
                   ceilings.end());
}

} // namespace ombrix
