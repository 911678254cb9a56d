/*
 * Builds the deterministic test signals, distorts them and measures the results. The generators
 * return whole vectors, hardClip and the quantisers distort them, resample changes their rate, and
 * sdrDb and fingerprint compare outputs. Every random source is a std::mt19937 seeded by the
 * caller, so the same arguments always give the same samples. Among the anonymous helpers,
 * quantise serves the two bit depths, besselI0 serves resample's Kaiser window and fnv1a serves
 * both fingerprints.
 */
#include "Signals.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace ombrix::test
{

namespace
{
constexpr double twoPi = 6.283185307179586;
constexpr double pi = 3.14159265358979323846;

std::vector<double> quantise(const std::vector<double>& signal, double stepsPerUnit)
{
    // Nothing limits samples to [-1, 1]. Example at 32768 steps: 0.3 becomes 9830.4 steps, rounds
    // to 9830 and comes back as about 0.2999878.
    std::vector<double> out(signal.size());
    for (std::size_t n = 0; n < signal.size(); ++n)
        out[n] = std::nearbyint(signal[n] * stepsPerUnit) / stepsPerUnit;
    return out;
}

// Modified Bessel function of the first kind, order 0, by its power series.
double besselI0(double x)
{
    double sum = 1.0;
    double term = 1.0;
    // Term k is ((x/2)^k / k!)^2, built from the one before it; the loop stops after 59 terms or
    // once a term no longer moves the sum in double precision. besselI0(10) comes to about 2815.7.
    for (int k = 1; k < 60 && term > sum * 1e-17; ++k)
    {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

std::uint64_t fnv1a(std::uint64_t hash, std::uint64_t word)
{
    for (int byte = 0; byte < 8; ++byte)
    {
        // Bytes go in low to high, each XORed in before the multiply by the 64-bit FNV prime.
        hash ^= (word >> (8 * byte)) & 0xff;
        hash *= 1099511628211ull;
    }
    return hash;
}

constexpr std::uint64_t fnvOffset = 14695981039346656037ull;
} // namespace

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
        // Partial k starts at 0.7 * k radians and has unit amplitude before the peak scaling.
        const double phase = 0.7 * static_cast<double>(k);
        for (std::size_t n = 0; n < length; ++n)
            out[n] += std::sin(twoPi * frequenciesHz[k] * static_cast<double>(n) / sampleRate + phase);
    }
    double maxAbs = 0.0;
    for (double v : out)
        maxAbs = std::max(maxAbs, std::abs(v));
    // An empty frequency list or a zero length leaves the signal all zero and unscaled, with no
    // division by zero.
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
        // Notes start 0.08 to 0.38 s apart, and the first one starts after such a gap, not at
        // zero.
        onset += (0.08 + 0.3 * unit(rng)) * sampleRate;
        if (onset >= static_cast<double>(length))
            break;
        // Four octaves above 55 Hz, so fundamentals span 55 to 880 Hz.
        const double fundamentalHz = 55.0 * std::pow(2.0, 4.0 * unit(rng));
        const double decaySeconds = 0.3 + 1.5 * unit(rng);
        const double loudness = 0.3 + 0.7 * unit(rng);
        const auto start = static_cast<std::size_t>(onset);
        // Each note lasts four decay times or until the signal ends.
        const auto end = std::min(length, start + static_cast<std::size_t>(4.0 * decaySeconds * sampleRate));
        // At most eight partials, stopping before any reaches 0.45 of the sample rate; partial k
        // has amplitude loudness / k.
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
                // A 5 ms linear fade-in times an exponential decay. With a 1 s decay, partial 3
                // has tau = 1 / 1.6 = 0.625 s, so after 1 s it has fallen to exp(-1.6), about 0.2.
                const double envelope = std::min(1.0, t / 0.005) * std::exp(-t / tau);
                out[n] += amplitude * envelope * std::sin(twoPi * frequencyHz * t + phase);
            }
        }
    }
    // The hiss comes from the same generator after all the notes, and the scaling uses the whole
    // signal's peak, so a longer length with the same seed does not extend a shorter one.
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
    // A position at or past the end gives an all-zero signal.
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
    // Energy is divided by 10^(sdr / 10): at 20 dB the clipping error may hold one hundredth of
    // the signal's energy.
    const double allowedError = energy / std::pow(10.0, sdrDb / 10.0);
    // The clipping error only shrinks as the ceiling rises.
    double low = 0.0;
    double high = peak;
    // Sixty halvings of [0, peak] reach double precision. Each step raises low when the ceiling
    // clips too much and lowers high otherwise, so high always meets the target, starting from
    // peak where the error is zero; an empty signal gives 0.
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
    return quantise(signal, 32768.0);
}

std::vector<double> quantise24(const std::vector<double>& signal)
{
    return quantise(signal, 8388608.0);
}

std::vector<double> resample(const std::vector<double>& signal, double fromRate, double toRate)
{
    // In input samples: the kernel widens when the output rate is the lower one.
    const double scale = std::min(1.0, toRate / fromRate);
    const double cutoff = 0.95 * scale; // of the input's Nyquist frequency
    // Example, 48 kHz to 44.1 kHz: scale 0.91875, cutoff about 0.873, half width about 34.83 input
    // samples, reach 35, table 35 * 1024 + 2 = 35842 entries. Upsampling keeps scale at 1 and the
    // half width at 32.
    const double halfWidth = 32.0 / scale;
    const auto reach = static_cast<long long>(std::ceil(halfWidth));
    constexpr double beta = 10.0;
    constexpr int tablePerSample = 1024;
    // Up to the whole reach, zero beyond the half width, and one entry more for the interpolation.
    const auto tableLength = static_cast<std::size_t>(reach) * tablePerSample + 2;
    std::vector<double> kernel(tableLength, 0.0);
    // Dividing by I0(beta) scales the Kaiser window to 1 at the centre; the factor cutoff in front
    // of the sinc keeps the pass-band gain near one as the cut-off narrows.
    const double windowNorm = besselI0(beta);
    for (std::size_t k = 0; k < tableLength; ++k)
    {
        const double tau = static_cast<double>(k) / tablePerSample;
        if (tau >= halfWidth)
            break;
        const double u = tau / halfWidth;
        const double x = cutoff * tau;
        const double sinc = x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x);
        kernel[k] = cutoff * sinc * besselI0(beta * std::sqrt(1.0 - u * u)) / windowNorm;
    }
    const auto kernelAt = [&](double tau)
    {
        const double position = std::abs(tau) * tablePerSample;
        const auto k = static_cast<std::size_t>(position);
        const double frac = position - static_cast<double>(k);
        // Linear interpolation between table points 1/1024 of a sample apart. The summing loop
        // keeps |tau| at most reach, so k + 1 stays inside the table.
        return kernel[k] + (kernel[k + 1] - kernel[k]) * frac;
    };

    // The output length is truncated: 1000 samples at 48 kHz become 918 at 44.1 kHz.
    const auto outLength = static_cast<std::size_t>(static_cast<double>(signal.size()) * toRate / fromRate);
    const auto inLength = static_cast<long long>(signal.size());
    std::vector<double> out(outLength, 0.0);
    for (std::size_t m = 0; m < outLength; ++m)
    {
        // Output sample m sits at input time m * from / to. Taps run from centre - reach + 1 to
        // centre + reach and are cut at the signal's ends, so samples outside the signal count as
        // zero.
        const double t = static_cast<double>(m) * fromRate / toRate;
        const auto centre = static_cast<long long>(std::floor(t));
        double sum = 0.0;
        for (long long n = std::max(0LL, centre - reach + 1); n <= std::min(inLength - 1, centre + reach); ++n)
            sum += signal[static_cast<std::size_t>(n)] * kernelAt(t - static_cast<double>(n));
        out[m] = sum;
    }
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
    // Identical samples give +infinity; a silent reference with any error gives log10(0), which is
    // minus infinity.
    if (error == 0.0)
        return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(signal / error);
}

std::uint64_t fingerprint(const std::vector<double>& values)
{
    // Starts from the FNV offset basis, so an empty vector fingerprints to the basis itself.
    std::uint64_t hash = fnvOffset;
    for (double v : values)
    {
        std::uint64_t bits = 0;
        // The bit pattern is hashed, not the value, so 0.0 and -0.0 hash differently.
        std::memcpy(&bits, &v, sizeof bits);
        hash = fnv1a(hash, bits);
    }
    return hash;
}

std::uint64_t fingerprint(const std::vector<int>& values)
{
    std::uint64_t hash = fnvOffset;
    for (int v : values)
        hash = fnv1a(hash, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
    return hash;
}

} // namespace ombrix::test
