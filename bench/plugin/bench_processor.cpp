// Drives the processor with its repair thread the way a host does and prints, per sample rate:
// the audio thread's cost per sample on clean and on heavily clipped stereo, the repair thread's CPU
// share, and the coverage, both as fast as possible and paced to real time. Coverage is the number of
// samples committed as repaired over the number of samples the detector marked as clipped (counted
// by a second detector fed the same input, which marks exactly what the engines' detectors mark);
// "at ceiling" gives the share of all samples at the clipping ceiling whose value was changed.
//
//   bench_processor [secondsPerRun] [rate ...]
#include "VumoPluginAudioProcessor.h"

#include "Signals.h"
#include "StreamingCeilingDetector.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

namespace
{

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Material
{
    std::vector<double> channels[2];
    double positiveCeiling[2];
    double negativeCeiling[2];
};

// A chord per channel, hard-clipped so that every hop holds clipped samples; clean: not clipped.
Material makeMaterial(double sampleRate, double seconds, bool clipped)
{
    const auto length = static_cast<std::size_t>(sampleRate * seconds);
    Material m{};
    m.channels[0] = ombrix::test::chord(sampleRate, {220.0, 277.18, 329.63, 440.0}, 0.9, length);
    m.channels[1] = ombrix::test::chord(sampleRate, {246.94, 311.13, 369.99, 493.88}, 0.9, length);
    m.positiveCeiling[0] = 0.54;
    m.negativeCeiling[0] = 0.54;
    m.positiveCeiling[1] = 0.58;
    m.negativeCeiling[1] = 0.5;
    if (clipped)
        for (int ch = 0; ch < 2; ++ch)
            m.channels[ch] = ombrix::test::hardClip(m.channels[ch], m.positiveCeiling[ch], m.negativeCeiling[ch]);
    return m;
}

// Samples below `limit` that a detector fed this channel marks as clipped.
std::size_t markedSamples(double sampleRate, const std::vector<double>& channel, std::size_t limit)
{
    ombrix::StreamingCeilingDetector detector;
    detector.prepare(sampleRate, static_cast<std::uint64_t>(sampleRate * 0.02 * 0.25));
    std::size_t marked = 0;
    std::uint64_t next = 0;
    for (double x : channel)
    {
        detector.pushSample(x);
        for (; next < detector.finalizedUntil && next < limit; ++next)
            marked += detector.maskAt(next) != 0 ? 1 : 0;
    }
    return marked;
}

struct Result
{
    double audioNsPerSample = 0.0; // per channel-sample
    double audioCoreShare = 0.0;   // of one core, per channel, at real time
    double workerCoreShare = 0.0;  // of one core, at real time
    double coverage = 0.0;
    double ceilingCoverage = 0.0;
};

Result run(double sampleRate, const Material& material, bool clipped, bool paced)
{
    constexpr int blockSize = 512;
    VumoPluginAudioProcessor processor;
    processor.setPlayConfigDetails(2, 2, sampleRate, blockSize);
    processor.prepareToPlay(sampleRate, blockSize);
    const auto latency = static_cast<std::size_t>(processor.getLatencySamples());

    const std::size_t length = material.channels[0].size();
    std::vector<double> output[2] = {std::vector<double>(length), std::vector<double>(length)};
    juce::AudioBuffer<double> buffer(2, blockSize);
    juce::MidiBuffer midi;

    const double processStart = processCpuSeconds();
    double audioCpu = 0.0;
    const auto wallStart = std::chrono::steady_clock::now();
    for (std::size_t start = 0; start + blockSize <= length; start += blockSize)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                buffer.setSample(ch, i, material.channels[ch][start + static_cast<std::size_t>(i)]);
        const double before = threadCpuSeconds();
        processor.processBlock(buffer, midi);
        audioCpu += threadCpuSeconds() - before;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                output[ch][start + static_cast<std::size_t>(i)] = buffer.getSample(ch, i);
        if (paced)
            std::this_thread::sleep_until(
                wallStart + std::chrono::duration<double>(static_cast<double>(start + blockSize) / sampleRate));
    }
    const double totalCpu = processCpuSeconds() - processStart;
    const auto repairedCount = static_cast<std::size_t>(processor.repairedSampleCount.load());
    processor.releaseResources();

    const double audioSeconds = static_cast<double>(length) / sampleRate;
    Result r;
    r.audioNsPerSample = audioCpu * 1e9 / (2.0 * static_cast<double>(length));
    r.audioCoreShare = audioCpu / audioSeconds / 2.0;
    r.workerCoreShare = (totalCpu - audioCpu) / audioSeconds;

    if (clipped)
    {
        // The counter covers every sample that left the plug-in: inputs below length - latency.
        std::size_t marked = 0;
        for (int ch = 0; ch < 2; ++ch)
            marked += markedSamples(sampleRate, material.channels[ch], length - latency);
        r.coverage = marked == 0 ? 0.0 : static_cast<double>(repairedCount) / static_cast<double>(marked);

        std::size_t atCeiling = 0;
        std::size_t changed = 0;
        for (int ch = 0; ch < 2; ++ch)
        {
            for (std::size_t k = 0; k + latency < length; ++k)
            {
                const double x = material.channels[ch][k];
                if (x >= material.positiveCeiling[ch] || x <= -material.negativeCeiling[ch])
                {
                    ++atCeiling;
                    changed += output[ch][k + latency] != x ? 1 : 0;
                }
            }
        }
        r.ceilingCoverage = atCeiling == 0 ? 0.0 : static_cast<double>(changed) / static_cast<double>(atCeiling);
    }
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    std::vector<double> rates;
    for (int i = 2; i < argc; ++i)
        rates.push_back(std::atof(argv[i]));
    if (rates.empty())
        rates = {44100.0, 48000.0, 96000.0, 192000.0, 384000.0};

    std::printf("%9s %-8s %-6s %12s %14s %14s %10s %11s\n", "rate", "material", "pacing", "audio ns/smp",
                "audio %/chan", "worker %core", "coverage", "at ceiling");
    for (double rate : rates)
    {
        const auto clean = makeMaterial(rate, seconds, false);
        const auto clipped = makeMaterial(rate, seconds, true);
        struct Row
        {
            const char* material;
            const Material* signal;
            bool clipped;
            bool paced;
        };
        const Row rows[] = {
            {"clean", &clean, false, false}, {"clipped", &clipped, true, false}, {"clipped", &clipped, true, true}};
        for (const auto& row : rows)
        {
            const auto r = run(rate, *row.signal, row.clipped, row.paced);
            std::printf("%9.0f %-8s %-6s %12.1f %13.2f%% %13.2f%%", rate, row.material, row.paced ? "1x" : "max",
                        r.audioNsPerSample, 100.0 * r.audioCoreShare, 100.0 * r.workerCoreShare);
            if (row.clipped)
                std::printf(" %9.2f%% %10.2f%%", 100.0 * r.coverage, 100.0 * r.ceilingCoverage);
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    return 0;
}
