#include "ValidationFixture.h"

#include <random>

using namespace ombrix::validation;
using ombrix::test::gainOf;
using ombrix::test::latencyAt44100;
using ombrix::test::loadPlugin;
using ombrix::test::outputNormalised;

namespace
{

constexpr double rate = 44100;
constexpr int blockSize = 32;
constexpr int gainRampSteps = 882;    // 20 ms
constexpr int crossFadeSamples = 441; // 10 ms
const double smallestGain = gainOf(-24.0);

// Random sign, magnitude between 0.25 and 0.5: never near zero, so the factor the plug-in applies
// (output over delayed input) can be read from every sample, and never flat, so nothing is repaired.
Channels noiseAwayFromZero(std::size_t length)
{
    std::mt19937 random(5);
    std::uniform_real_distribution<double> magnitude(0.25, 0.5);
    std::bernoulli_distribution negative(0.5);
    Channels signal(2, std::vector<double>(length));
    for (auto& channel : signal)
        for (auto& x : channel)
            x = negative(random) ? -magnitude(random) : magnitude(random);
    return signal;
}

struct Settled
{
    std::size_t position; // an output sample at least one gain ramp after the last change
    double factor;        // what the plug-in then applies
};

} // namespace

// Ten seconds with seeded random "output" and "bypass" changes at 32-sample block starts, some handed
// over by parameter flushes between blocks. With y = G*d + (d - G*d)*M the factor y/d must stay within
// [gain at -24 dB, 1] and move per sample by no more than one step of each ramp (the gain ramp at most
// 1 - 0.063 over 882 steps, the cross-fade at most 1 over 441). Every second the changes pause for longer
// than both ramps, and the factor must then have settled on the last values set.
TEST(ValidationAutomation, RandomChangesEvery32SamplesStayBoundedAndContinuous)
{
    struct Case
    {
        const char* name;
        bool doublePrecision;
        double tolerance; // of the factor, from rounding the output to the precision
    };
    const Case cases[] = {
        {"float", false, 2e-7},
        {"double", true, 1e-12},
    };

    const auto length = static_cast<std::size_t>(10 * rate);
    const auto input = noiseAwayFromZero(length);
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        auto plugin = loadPlugin();
        ASSERT_NE(plugin, nullptr);
        plugin->prepare(rate, blockSize, row.doublePrecision);
        CountedProcessor processor(*plugin, 2);
        const auto outputId = vst3IdOf(plugin->parameter("Output"));
        const auto bypassId = vst3IdOf(plugin->parameter("Bypass"));

        std::mt19937 random(2024);
        std::bernoulli_distribution changeOutput(1.0 / 8);
        std::bernoulli_distribution toggleBypass(1.0 / 16);
        std::bernoulli_distribution byFlush(0.5);
        std::uniform_int_distribution<int> tenths(0, 240);
        double outputDb = 0.0;
        bool bypass = false;
        std::vector<Settled> settled;
        const auto beforeBlock = [&](std::size_t position)
        {
            const auto inSecond = position % static_cast<std::size_t>(rate);
            const auto restStart = static_cast<std::size_t>(rate) - 4096;
            if (inSecond >= restStart)
            {
                if (inSecond + blockSize >= static_cast<std::size_t>(rate) && position >= latencyAt44100)
                    settled.push_back({position, bypass ? 1.0 : gainOf(outputDb)});
                return;
            }
            const bool flush = byFlush(random);
            bool changed = false;
            if (changeOutput(random))
            {
                outputDb = -24.0 + 0.1 * tenths(random);
                processor.setParameter(outputId, outputNormalised(outputDb));
                changed = true;
            }
            if (toggleBypass(random))
            {
                bypass = !bypass;
                processor.setParameter(bypassId, bypass ? 1.0 : 0.0);
                changed = true;
            }
            if (changed && flush)
                processor.flushParameters();
        };
        const auto output = row.doublePrecision ? processor.play<double>(
                                                      input, blockSize, [] { return blockSize; }, beforeBlock)
                                                : processor.play<float>(
                                                      input, blockSize, [] { return blockSize; }, beforeBlock);
        processor.expectCleanCalls();
        ASSERT_EQ(settled.size(), 10u);

        const auto delayedInput =
            row.doublePrecision ? delayed<double>(input, latencyAt44100) : delayed<float>(input, latencyAt44100);
        const double maximumStep = (1.0 - smallestGain) / gainRampSteps + 1.0 / crossFadeSamples + row.tolerance;
        for (std::size_t ch = 0; ch < 2; ++ch)
        {
            double previous = 0.0;
            for (std::size_t n = latencyAt44100; n < length; ++n)
            {
                const double factor = output[ch][n] / delayedInput[ch][n];
                if (!(factor >= smallestGain - row.tolerance && factor <= 1.0 + row.tolerance))
                {
                    ADD_FAILURE() << "channel " << ch << ", sample " << n << ": factor " << factor << " outside ["
                                  << smallestGain << ", 1]";
                    break;
                }
                if (n > latencyAt44100 && !(std::abs(factor - previous) <= maximumStep))
                {
                    ADD_FAILURE() << "channel " << ch << ", sample " << n << ": factor steps from " << previous
                                  << " to " << factor << ", more than " << maximumStep;
                    break;
                }
                previous = factor;
            }
            for (const auto& rest : settled)
            {
                const double factor = output[ch][rest.position] / delayedInput[ch][rest.position];
                EXPECT_NEAR(factor, rest.factor, 1e-6) << "channel " << ch << ", settled at sample " << rest.position;
            }
        }
    }
}
