#pragma once

#include "Signals.h"
#include "SpadeReconstruction.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

// Frames as the engine hands them to the reconstruction, and bitwise comparisons of their buffers.
namespace ombrix::test
{

// The engine's settings at a rate (frame, hop, FFT size and keep-count step as it derives them).
struct EngineFrameSettings
{
    const char* name;
    double rate;
    std::uint64_t frameLength, hopSize, oversampling, fftSize, sparsityStep;
};

constexpr EngineFrameSettings engine44k{"44.1 kHz", 44100.0, 880, 220, 2, 2048, 60};
constexpr EngineFrameSettings engine96k{"96 kHz", 96000.0, 1920, 480, 1, 2048, 30};
constexpr EngineFrameSettings engine192k{"192 kHz", 192000.0, 3840, 960, 1, 4096, 30};

inline SpadeReconstruction::Config engineConfig(const EngineFrameSettings& s)
{
    SpadeReconstruction::Config config;
    config.frameLength = s.frameLength;
    config.hopSize = s.hopSize;
    config.oversampling = s.oversampling;
    config.fftSize = s.fftSize;
    config.sparsityStep = s.sparsityStep;
    config.sparsityEvery = 3;
    config.maxIterations = 32;
    config.tolerance = 1e-4;
    config.useTolerance = false;
    return config;
}

// A clean signal clipped at ±ceiling, then sine-windowed as the engine windows its frames; the mask
// marks the samples that sit at the ceiling.
struct ClippedFrame
{
    std::vector<double> clean;   // windowed, before clipping
    std::vector<double> clipped; // windowed, after clipping: what the reconstruction sees
    std::vector<std::int8_t> mask;
    std::vector<std::size_t> clippedPositions;
};

inline ClippedFrame clippedWindowedFrame(const std::vector<double>& signal, double ceiling)
{
    constexpr double pi = 3.14159265358979323846;
    const std::size_t length = signal.size();
    const std::vector<double> hard = hardClip(signal, ceiling);
    ClippedFrame frame{std::vector<double>(length), std::vector<double>(length), std::vector<std::int8_t>(length), {}};
    for (std::size_t i = 0; i < length; ++i)
    {
        const double window = std::sin(((static_cast<double>(i) + 0.5) * pi) / static_cast<double>(length));
        frame.clean[i] = signal[i] * window;
        frame.clipped[i] = hard[i] * window;
        if (hard[i] >= ceiling)
            frame.mask[i] = 1;
        else if (hard[i] <= -ceiling)
            frame.mask[i] = -1;
        if (frame.mask[i] != 0)
            frame.clippedPositions.push_back(i);
    }
    return frame;
}

inline std::vector<double> testChord(double rate, std::size_t length)
{
    return chord(rate, {220.0, 277.18, 329.63, 440.0}, 1.0, length);
}

// Index of the first element whose bits differ, or -1; sizes must agree.
template <typename T>
std::ptrdiff_t firstBitDifference(const std::vector<T>& a, const std::vector<T>& b)
{
    if (a.size() != b.size())
        return 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0)
            return static_cast<std::ptrdiff_t>(i);
    return -1;
}

} // namespace ombrix::test
