#pragma once

#include <cstdint>
#include <vector>

// Test signals shared by every test and benchmark; all deterministic.
namespace ombrix::test
{

std::vector<double> sine(double sampleRate, double frequencyHz, double amplitude, std::size_t length,
                         double phaseRadians = 0.0);

// Sum of sines at the given frequencies, scaled so that the peak magnitude is `peak`.
std::vector<double> chord(double sampleRate, const std::vector<double>& frequenciesHz, double peak, std::size_t length);

// A music-like mix: notes of decaying harmonic partials at seeded times and pitches over quiet noise,
// scaled so that the peak magnitude is `peak`.
std::vector<double> musicLike(double sampleRate, std::uint32_t seed, double peak, std::size_t length);

// Uniform white noise in [-amplitude, amplitude] from a seeded generator.
std::vector<double> noise(std::uint32_t seed, double amplitude, std::size_t length);

std::vector<double> impulse(std::size_t length, std::size_t position, double amplitude = 1.0);

// Hard clip at +positiveCeiling and -negativeCeiling.
std::vector<double> hardClip(const std::vector<double>& signal, double positiveCeiling, double negativeCeiling);
inline std::vector<double> hardClip(const std::vector<double>& signal, double ceiling)
{
    return hardClip(signal, ceiling, ceiling);
}

// The symmetric ceiling at which hard clipping leaves `signal` with the given signal-to-distortion
// ratio in dB over all of its samples.
double ceilingForSdr(const std::vector<double>& signal, double sdrDb);

// Rounds every sample to the 16-bit grid (steps of 2^-15).
std::vector<double> quantise16(const std::vector<double>& signal);

// Rounds every sample to the 24-bit grid (steps of 2^-23).
std::vector<double> quantise24(const std::vector<double>& signal);

// Band-limited resampling, as a good sample-rate converter does it: a long Kaiser-windowed sinc
// whose cut-off lies just below the lower rate's Nyquist frequency.
std::vector<double> resample(const std::vector<double>& signal, double fromRate, double toRate);

// Signal-to-distortion ratio in dB of `estimate` against `reference`, over the given indices.
double sdrDb(const std::vector<double>& reference, const std::vector<double>& estimate,
             const std::vector<std::size_t>& indices);

// FNV-1a over the values' bit patterns: tables of results recorded from a build compare against it.
std::uint64_t fingerprint(const std::vector<double>& values);
std::uint64_t fingerprint(const std::vector<int>& values);

} // namespace ombrix::test
