#include "Signals.h"
#include "StreamingCeilingDetector.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

// Cost of the ceiling detector per pushed sample at 44.1 kHz, in the streaming state it reaches
// on a long signal. Each iteration pushes one second of audio; the signal repeats seamlessly
// (whole cycles of every tone), so the detector sees one continuous stream.
namespace
{

constexpr double rate = 44100.0;
constexpr std::size_t blockLength = 44100;
const std::vector<double> tones = {220.0, 275.0, 330.0, 441.0};

std::vector<double> cleanChord()
{
    return ombrix::test::chord(rate, tones, 0.8, blockLength);
}

std::vector<double> cleanNoise()
{
    return ombrix::test::noise(7, 0.8, blockLength);
}

// A 441 Hz sine cut at 0.7: every hop of 220 samples holds about four clipped crests.
std::vector<double> clippedSine()
{
    return ombrix::test::hardClip(ombrix::test::sine(rate, 441.0, 1.0, blockLength, 0.3), 0.7);
}

// The chord cut at half its peak: crests of many lengths at both ceilings.
std::vector<double> clippedChord()
{
    return ombrix::test::hardClip(ombrix::test::chord(rate, tones, 1.0, blockLength), 0.5, 0.6);
}

// 2205 Hz cut at 0.7: twenty clipped crests per hop, the plateau list stays full.
std::vector<double> denselyClippedSine()
{
    return ombrix::test::hardClip(ombrix::test::sine(rate, 2205.0, 1.0, blockLength, 0.3), 0.7);
}

std::vector<double> sixteenBit(std::vector<double> x)
{
    return ombrix::test::quantise16(x);
}

void runDetector(benchmark::State& state, const std::vector<double>& signal)
{
    ombrix::StreamingCeilingDetector detector;
    detector.prepare(rate, static_cast<std::uint64_t>(std::floor(rate * 0.02 * 0.25)));
    // Reach the steady state first: rings full, plateau and ceiling lists at their usual size.
    for (int warm = 0; warm < 3; ++warm)
        for (double x : signal)
            detector.pushSample(x);

    for (auto _ : state)
    {
        for (double x : signal)
            detector.pushSample(x);
        benchmark::DoNotOptimize(detector.finalizedUntil);
    }
    const auto samples = static_cast<double>(state.iterations()) * static_cast<double>(signal.size());
    state.counters["per_sample"] =
        benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["marked"] = static_cast<double>(
        std::count_if(detector.mask.begin(), detector.mask.end(), [](std::int8_t m) { return m != 0; }));
    state.counters["plateaus"] = static_cast<double>(detector.plateaus.size());
}

void cleanChordAt44k(benchmark::State& state)
{
    runDetector(state, cleanChord());
}
void cleanNoiseAt44k(benchmark::State& state)
{
    runDetector(state, cleanNoise());
}
void cleanChord16BitAt44k(benchmark::State& state)
{
    runDetector(state, sixteenBit(cleanChord()));
}
void clippedSineAt44k(benchmark::State& state)
{
    runDetector(state, clippedSine());
}
void clippedChordAt44k(benchmark::State& state)
{
    runDetector(state, clippedChord());
}
void clippedChord16BitAt44k(benchmark::State& state)
{
    runDetector(state, sixteenBit(clippedChord()));
}
void denselyClippedSineAt44k(benchmark::State& state)
{
    runDetector(state, denselyClippedSine());
}

} // namespace

BENCHMARK(cleanChordAt44k)->Unit(benchmark::kMillisecond);
BENCHMARK(cleanNoiseAt44k)->Unit(benchmark::kMillisecond);
BENCHMARK(cleanChord16BitAt44k)->Unit(benchmark::kMillisecond);
BENCHMARK(clippedSineAt44k)->Unit(benchmark::kMillisecond);
BENCHMARK(clippedChordAt44k)->Unit(benchmark::kMillisecond);
BENCHMARK(clippedChord16BitAt44k)->Unit(benchmark::kMillisecond);
BENCHMARK(denselyClippedSineAt44k)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
