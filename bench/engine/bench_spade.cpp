#include "Signals.h"
#include "SpadeReconstruction.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

using ombrix::SpadeReconstruction;

namespace
{

constexpr double pi = 3.14159265358979323846;

// The engine's settings at a rate: frame and hop of the frame grid, FFT size and keep-count step.
struct RateSettings
{
    double rate;
    std::uint64_t frameLength, hopSize, oversampling, fftSize, sparsityStep;
};

constexpr RateSettings rate44k{44100.0, 880, 220, 2, 2048, 60};
constexpr RateSettings rate96k{96000.0, 1920, 480, 1, 2048, 60};
constexpr RateSettings rate192k{192000.0, 3840, 960, 1, 4096, 120};

SpadeReconstruction::Config configFor(const RateSettings& s)
{
    SpadeReconstruction::Config config;
    config.frameLength = s.frameLength;
    config.hopSize = s.hopSize;
    config.oversampling = s.oversampling;
    config.fftSize = s.fftSize;
    config.sparsityStep = s.sparsityStep;
    config.sparsityEvery = 3;
    config.maxIterations = 32;
    config.useTolerance = false;
    return config;
}

// A sine-windowed chord clipped at half its peak: most of the frame is clipped.
void loadClippedChord(const RateSettings& s, std::vector<double>& frame, std::vector<std::int8_t>& mask)
{
    const double ceiling = 0.5;
    const std::vector<double> clean = ombrix::test::chord(s.rate, {220.0, 277.18, 329.63, 440.0}, 1.0, s.frameLength);
    const std::vector<double> clipped = ombrix::test::hardClip(clean, ceiling);
    frame.assign(s.frameLength, 0.0);
    mask.assign(s.frameLength, 0);
    for (std::uint64_t i = 0; i < s.frameLength; ++i)
    {
        const double window = std::sin(((static_cast<double>(i) + 0.5) * pi) / static_cast<double>(s.frameLength));
        frame[i] = clipped[i] * window;
        if (clipped[i] >= ceiling)
            mask[i] = 1;
        else if (clipped[i] <= -ceiling)
            mask[i] = -1;
    }
}

void fftOnce(benchmark::State& state, std::uint64_t frameLength, std::uint64_t fftSize)
{
    const SpadeReconstruction::RealFrame transform(frameLength, 1, fftSize);
    std::vector<SpadeReconstruction::Complex> data(fftSize);
    const std::vector<double> values = ombrix::test::noise(7, 1.0, 2 * fftSize);
    for (std::uint64_t i = 0; i < fftSize; ++i)
        data[i] = {values[2 * i], values[2 * i + 1]};
    bool inverse = false;
    for (auto _ : state)
    {
        // Alternating directions keeps the values bounded.
        transform.fft(data, inverse);
        inverse = !inverse;
        benchmark::DoNotOptimize(data.data());
    }
}

// One iteration with the budget of 1 that the engine passes; the frame is reloaded (not timed) when it
// finishes, so every measured call is an ordinary iteration, the last one with its finalisation.
void oneIteration(benchmark::State& state, const RateSettings& settings)
{
    const SpadeReconstruction::Config config = configFor(settings);
    SpadeReconstruction::FrameWorkspace workspace(config);
    std::vector<double> frame;
    std::vector<std::int8_t> mask;
    loadClippedChord(settings, frame, mask);
    SpadeReconstruction::startFrame(frame, mask, config, workspace);
    for (auto _ : state)
    {
        SpadeReconstruction::advanceFrameInPlace(workspace, 1);
        if (workspace.finished)
        {
            state.PauseTiming();
            SpadeReconstruction::startFrame(frame, mask, config, workspace);
            state.ResumeTiming();
        }
    }
    // A fully clipped stereo stream needs 2 x (rate / hop) frames of maxIterations iterations per second:
    // this counter is the time that takes, per second of audio, on one core.
    const double iterationsPerSecond =
        2.0 * settings.rate / static_cast<double>(settings.hopSize) * static_cast<double>(config.maxIterations);
    state.counters["coreSecondsPerSecond"] = benchmark::Counter(
        1.0 / iterationsPerSecond, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

double minimum(const std::vector<double>& values)
{
    return *std::min_element(values.begin(), values.end());
}

} // namespace

// With --benchmark_repetitions the minimum is the figure least disturbed by other work on the machine.
BENCHMARK_CAPTURE(fftOnce, radix4_M1024, 2048, 2048)->ComputeStatistics("min", minimum);
BENCHMARK_CAPTURE(fftOnce, radix2_M2048, 4096, 4096)->ComputeStatistics("min", minimum);
BENCHMARK_CAPTURE(oneIteration, rate44k_L880_N2048, rate44k)->ComputeStatistics("min", minimum);
BENCHMARK_CAPTURE(oneIteration, rate96k_L1920_N2048, rate96k)->ComputeStatistics("min", minimum);
BENCHMARK_CAPTURE(oneIteration, rate192k_L3840_N4096, rate192k)->ComputeStatistics("min", minimum);

BENCHMARK_MAIN();
