#pragma once

#include "StreamingCeilingDetector.h"

#include <cmath>
#include <cstdint>
#include <vector>

// Shared by the detector's tests.
namespace ombrix::test
{

// Prepares the detector as the engine does at this rate: with its hop as the analysis interval.
inline void prepareForRate(StreamingCeilingDetector& detector, double rate)
{
    detector.prepare(rate, static_cast<std::uint64_t>(std::floor(rate * 0.02 * 0.25)));
}

// Pushes the signal and reads each mask value as soon as it is final; the result covers every
// index below the last finalizedUntil.
inline std::vector<int> finalMask(StreamingCeilingDetector& detector, const std::vector<double>& signal)
{
    std::vector<int> mask;
    for (double x : signal)
    {
        detector.pushSample(x);
        while (mask.size() < detector.finalizedUntil)
            mask.push_back(detector.maskAt(mask.size()));
    }
    return mask;
}

// +1 / -1 where the clip changed the sample, 0 elsewhere: the mask a perfect detector would give.
inline std::vector<int> clippedSigns(const std::vector<double>& original, const std::vector<double>& clipped)
{
    std::vector<int> signs(original.size(), 0);
    for (std::size_t i = 0; i < original.size(); ++i)
        if (clipped[i] != original[i])
            signs[i] = original[i] > 0.0 ? 1 : -1;
    return signs;
}

} // namespace ombrix::test
