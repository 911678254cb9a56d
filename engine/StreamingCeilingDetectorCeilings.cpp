#include "StreamingCeilingDetector.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ombrix
{

namespace
{
bool samePolarity(double a, double b) noexcept
{
    return (a > 0.0) == (b > 0.0);
}

double polarityOf(double level) noexcept
{
    return level > 0.0 ? 1.0 : -1.0;
}
} // namespace

std::int8_t StreamingCeilingDetector::maskAt(std::uint64_t index) const
{
    if (!isHeld(index))
        throw std::out_of_range("Streaming detector mask is no longer available");
    return mask[index & indexMask];
}

void StreamingCeilingDetector::markClipped(std::uint64_t from, std::uint64_t to, double level)
{
    const double s = polarityOf(level);
    const std::int8_t sign = level > 0.0 ? 1 : -1;
    requireHeld(from, to);
    for (std::uint64_t i = from; i < to; ++i)
    {
        const std::uint64_t slot = i & indexMask;
        // A sample on the other side of zero was not cut by this ceiling, and a mark never flips.
        if (s * input[slot] > 0.0 && (mask[slot] == 0 || mask[slot] == sign))
            mask[slot] = sign;
    }
}

// True when at least two stored plateaus (p included) agree with p; anchor is then the largest
// context end among all that agree.
bool StreamingCeilingDetector::agreementConfirms(const Plateau& p, std::uint64_t& anchor) const
{
    const std::uint64_t lo = p.start > plateauMemory ? p.start - plateauMemory : 0;
    std::uint64_t count = 0;
    anchor = 0;
    // Newest first. In search order, ends and context ends only grow along the list, so the
    // walk may stop once plateaus end before lo, or once it has two and no earlier plateau can
    // raise the anchor.
    for (auto q = plateaus.rbegin(); q != plateaus.rend(); ++q)
    {
        if (plateausInOrder && q->end < lo)
            break;
        if (q->start <= p.start && q->end >= lo && samePolarity(q->level, p.level) &&
            q->tolerance + p.tolerance >= std::abs(p.level - q->level))
        {
            ++count;
            anchor = std::max(anchor, q->contextEnd);
        }
        if (plateausInOrder && count >= 2 && anchor >= q->contextEnd)
            break;
    }
    return count >= 2;
}

void StreamingCeilingDetector::registerPlateau(const Plateau& p)
{
    markClipped(p.start, p.end, p.level);

    if (plateaus.size() >= maxRecords)
        plateaus.erase(plateaus.begin());
    if (plateaus.empty())
        plateausInOrder = true;
    else if (p.start < plateaus.back().start || p.end < plateaus.back().end ||
             p.contextEnd < plateaus.back().contextEnd)
        plateausInOrder = false;
    plateaus.push_back(p);

    // One plateau may be a flattened crest of any kind; two at one level within plateauMemory
    // are taken as a ceiling.
    std::uint64_t anchor = 0;
    if (!agreementConfirms(p, anchor))
        return;
    markFlatRuns(p.start, p.contextEnd, p.level, p.tolerance);
    confirmCeiling(p, anchor);
}

void StreamingCeilingDetector::markFlatRuns(std::uint64_t from, std::uint64_t to, double level, double tolerance)
{
    const double s = polarityOf(level);
    const double below = std::abs(level) - tolerance;
    const auto atLevel = [level, tolerance](double x) { return std::abs(x - level) <= tolerance; };
    requireHeld(from, to);
    std::uint64_t i = from;
    while (i < to)
    {
        i = findFirst(i, to, atLevel);
        if (i == to)
            break;
        const std::uint64_t k = findFirst(i + 1, to, [&atLevel](double x) { return !atLevel(x); });
        // Only a run bounded by lower samples on both sides, both of which have arrived, is a cut.
        if (k - i <= maxPlateauLength && i != 0 && k != written && s * inputAt(i - 1) < below && s * inputAt(k) < below)
            markClipped(i, k, level);
        i = k;
    }
}

void StreamingCeilingDetector::confirmCeiling(const Plateau& p, std::uint64_t anchor)
{
    for (CeilingRegion& cl : ceilings)
    {
        if (!cl.active || !samePolarity(cl.level, p.level))
            continue;
        const double d = std::abs(cl.level - p.level);
        if (p.tolerance + cl.tolerance >= d)
        {
            cl.tolerance = std::min(std::max(cl.tolerance, d + p.tolerance), std::abs(cl.level) * 0.5);
            cl.until = std::max(cl.until, anchor + ceilingHold);
            return;
        }
    }

    if (ceilings.size() >= maxRecords)
    {
        const auto inactive =
            std::find_if(ceilings.begin(), ceilings.end(), [](const CeilingRegion& cl) { return !cl.active; });
        // The reserved room is all in use by live ceilings; growing here would allocate.
        if (inactive == ceilings.end())
            return;
        ceilings.erase(inactive);
    }

    ceilings.push_back({p.level, p.tolerance, anchor, anchor + ceilingHold, 0, true, false});
    scanCeiling(ceilings.back(), anchor, written);
}

void StreamingCeilingDetector::advanceCeilings(std::uint64_t index)
{
    if (ceilings.empty())
        return;
    const double x = inputAt(index);
    for (CeilingRegion& cl : ceilings)
    {
        if (!cl.active)
            continue;
        // scanCeiling (cl, index, index + 1), with the one sample already read.
        const std::uint64_t end = std::min(index + 1, cl.until);
        if (std::max(index, cl.start) < end && !examineSample(cl, index, x))
            continue;
        if (end == cl.until)
        {
            cl.active = false;
            cl.inRun = false;
        }
    }
}

// One step of a ceiling's scan; false when the sample ends the ceiling.
bool StreamingCeilingDetector::examineSample(CeilingRegion& cl, std::uint64_t i, double x)
{
    const double s = polarityOf(cl.level);
    const double a = std::abs(cl.level);
    // A sample well above the level shows that the signal was not cut here after all.
    if (s * x > (cl.tolerance + cl.tolerance) + a)
    {
        cl.until = i;
        cl.active = false;
        cl.inRun = false;
        return false;
    }
    if (std::abs(x - cl.level) <= cl.tolerance)
    {
        if (!cl.inRun)
        {
            cl.inRun = true;
            cl.runStart = i;
        }
    }
    else if (cl.inRun)
    {
        const std::uint64_t r = cl.runStart;
        const double below = a - cl.tolerance;
        if (i - r <= maxPlateauLength && r != 0 && s * inputAt(r - 1) < below && s * x < below)
            markClipped(r, i, cl.level);
        cl.inRun = false;
    }
    return true;
}

void StreamingCeilingDetector::scanCeiling(CeilingRegion& cl, std::uint64_t from, std::uint64_t to)
{
    const std::uint64_t end = std::min(to, cl.until);
    for (std::uint64_t i = std::max(from, cl.start); i < end; ++i)
        if (!examineSample(cl, i, inputAt(i)))
            return;
    if (end == cl.until)
    {
        cl.active = false;
        cl.inRun = false;
    }
}

} // namespace ombrix
