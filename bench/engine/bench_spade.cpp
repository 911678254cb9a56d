#include "Signals.h"
#include "SpadeReconstruction.h"
#include "SpadeTestFrames.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

using ombrix::SpadeReconstruction;

namespace
{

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
void oneIteration(benchmark::State& state, const ombrix::test::EngineFrameSettings& settings)
{
    const SpadeReconstruction::Config config = ombrix::test::engineConfig(settings);
    SpadeReconstruction::FrameWorkspace workspace(config);
    // A sine-windowed chord clipped at half its peak: most of the frame is clipped.
    const auto loaded = ombrix::test::clippedWindowedFrame(
        ombrix::test::testChord(settings.rate, static_cast<std::size_t>(settings.frameLength)), 0.5);
    const auto& frame = loaded.clipped;
    const auto& mask = loaded.mask;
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
BENCHMARK_CAPTURE(oneIteration, rate44k_L880_N2048, ombrix::test::engine44k)->ComputeStatistics("min", minimum);
BENCHMARK_CAPTURE(oneIteration, rate96k_L1920_N2048, ombrix::test::engine96k)->ComputeStatistics("min", minimum);
BENCHMARK_CAPTURE(oneIteration, rate192k_L3840_N4096, ombrix::test::engine192k)->ComputeStatistics("min", minimum);

BENCHMARK_MAIN();
