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

std::vector<double> musicLike(double sampleRate, std::uint32_t seed, double peak, std::size_t length)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> out(length, 0.0);
    double onset = 0.0;
    for (;;)
    {
        onset += (0.08 + 0.3 * unit(rng)) * sampleRate;
        if (onset >= static_cast<double>(length))
            break;
        const double fundamentalHz = 55.0 * std::pow(2.0, 4.0 * unit(rng));
        const double decaySeconds = 0.3 + 1.5 * unit(rng);
        const double loudness = 0.3 + 0.7 * unit(rng);
        const auto start = static_cast<std::size_t>(onset);
        const auto end = std::min(length, start + static_cast<std::size_t>(4.0 * decaySeconds * sampleRate));
        for (int k = 1; k <= 8 && fundamentalHz * k < 0.45 * sampleRate; ++k)
        {
            const double frequencyHz = fundamentalHz * k;
            const double amplitude = loudness / k;
            // Higher partials die away sooner, as a struck or plucked string's do.
            const double tau = decaySeconds / (1.0 + 0.3 * (k - 1));
            const double phase = twoPi * unit(rng);
            for (std::size_t n = start; n < end; ++n)
            {
                const double t = static_cast<double>(n - start) / sampleRate;
                const double envelope = std::min(1.0, t / 0.005) * std::exp(-t / tau);
                out[n] += amplitude * envelope * std::sin(twoPi * frequencyHz * t + phase);
            }
        }
    }
    std::uniform_real_distribution<double> hiss(-0.01, 0.01);
    double maxAbs = 0.0;
    for (double& v : out)
    {
        v += hiss(rng);
        maxAbs = std::max(maxAbs, std::abs(v));
    }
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

double ceilingForSdr(const std::vector<double>& signal, double sdrDb)
{
    double energy = 0.0;
    double peak = 0.0;
    for (double v : signal)
    {
        energy += v * v;
        peak = std::max(peak, std::abs(v));
    }
    const double allowedError = energy / std::pow(10.0, sdrDb / 10.0);
    // The clipping error only shrinks as the ceiling rises.
    double low = 0.0;
    double high = peak;
    for (int i = 0; i < 60; ++i)
    {
        const double ceiling = 0.5 * (low + high);
        double error = 0.0;
        for (double v : signal)
        {
            const double e = v - std::clamp(v, -ceiling, ceiling);
            error += e * e;
        }
        (error > allowedError ? low : high) = ceiling;
    }
    return high;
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
