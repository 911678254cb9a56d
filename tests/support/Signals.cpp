#include "Signals.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace ombrix::test
{

namespace
{
constexpr double twoPi = 6.283185307179586;
}

std::vector<double> sine(double sampleRate, double frequencyHz, double amplitude, std::size_t length,
                         double phaseRadians)
{
    std::vector<double> out(length);
    for (std::size_t n = 0; n < length; ++n)
        out[n] = amplitude * std::sin(twoPi * frequencyHz * static_cast<double>(n) / sampleRate + phaseRadians);
    return out;
}

std::vector<double> chord(double sampleRate, const std::vector<double>& frequenciesHz, double peak, std::size_t length)
{
    std::vector<double> out(length, 0.0);
    for (std::size_t k = 0; k < frequenciesHz.size(); ++k)
    {
        const double phase = 0.7 * static_cast<double>(k);
        for (std::size_t n = 0; n < length; ++n)
            out[n] += std::sin(twoPi * frequenciesHz[k] * static_cast<double>(n) / sampleRate + phase);
    }
    double maxAbs = 0.0;
    for (double v : out)
        maxAbs = std::max(maxAbs, std::abs(v));
    if (maxAbs > 0.0)
        for (double& v : out)
            v *= peak / maxAbs;
    return out;
}

std::vector<double> noise(std::uint32_t seed, double amplitude, std::size_t length)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-amplitude, amplitude);
    std::vector<double> out(length);
    for (double& v : out)
        v = dist(rng);
    return out;
}

std::vector<double> impulse(std::size_t length, std::size_t position, double amplitude)
{
    std::vector<double> out(length, 0.0);
    if (position < length)
        out[position] = amplitude;
    return out;
}

std::vector<double> hardClip(const std::vector<double>& signal, double positiveCeiling, double negativeCeiling)
{
    std::vector<double> out(signal.size());
    for (std::size_t n = 0; n < signal.size(); ++n)
        out[n] = std::clamp(signal[n], -negativeCeiling, positiveCeiling);
    return out;
}

std::vector<double> quantise16(const std::vector<double>& signal)
{
    std::vector<double> out(signal.size());
    for (std::size_t n = 0; n < signal.size(); ++n)
        out[n] = std::nearbyint(signal[n] * 32768.0) / 32768.0;
    return out;
}

double sdrDb(const std::vector<double>& reference, const std::vector<double>& estimate,
             const std::vector<std::size_t>& indices)
{
    double signal = 0.0;
    double error = 0.0;
    for (std::size_t i : indices)
    {
        signal += reference[i] * reference[i];
        const double e = reference[i] - estimate[i];
        error += e * e;
    }
    if (error == 0.0)
        return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(signal / error);
}

} // namespace ombrix::test
