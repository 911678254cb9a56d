#include "StreamingCeilingDetector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace ombrix
{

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

    const std::uint64_t needed =
        4 * (analysisInterval + 64 + 2 * contextRadius + maxPlateauLength + flatnessRadius);
    const std::uint64_t target = std::max<std::uint64_t>(4096, needed);
    std::uint64_t newCapacity = 1;
    while (newCapacity < target)
    {
        if (newCapacity == (std::uint64_t {1} << 63))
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
    std::fill(mask.begin(), mask.end(), std::int8_t {0});
    written = 0;
    nextAnalysisAt = analysisInterval;
    finalizedUntil = 0;
    scanPosition = 0;
    plateaus.clear();
    ceilings.clear();
}

void StreamingCeilingDetector::pushSample(double x)
{
    if (!std::isfinite(x))
        x = 0.0;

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

double StreamingCeilingDetector::inputAt(std::uint64_t index) const
{
    if (!isHeld(index))
        throw std::out_of_range("Streaming detector input is no longer available");
    return input[index & indexMask];
}

std::int8_t StreamingCeilingDetector::maskAt(std::uint64_t index) const
{
    if (!isHeld(index))
        throw std::out_of_range("Streaming detector mask is no longer available");
    return mask[index & indexMask];
}

void StreamingCeilingDetector::analyzePending()
{
    if (written <= contextRadius + maxPlateauLength + flatnessRadius + 64)
        return;

    const std::uint64_t lim = written - contextRadius;
    if (scanPosition < lim)
        scanPosition = lim;

    finalizedUntil = lim > maxPlateauLength ? lim - maxPlateauLength : 0;
    pruneRecords(lim);
}

void StreamingCeilingDetector::advanceCeilings(std::uint64_t)
{
}

void StreamingCeilingDetector::pruneRecords(std::uint64_t lim)
{
    const std::uint64_t reach = plateauMemory + 2 * contextRadius;
    const std::uint64_t p = lim > reach ? lim - reach : 0;

    plateaus.erase(std::remove_if(plateaus.begin(), plateaus.end(), [p](const Plateau& q) { return q.end < p; }),
                   plateaus.end());
    ceilings.erase(std::remove_if(ceilings.begin(), ceilings.end(),
                                  [p](const CeilingRegion& c) { return !c.active && c.until < p; }),
                   ceilings.end());
}

} // namespace ombrix
