#include "ValidationFixture.h"

#include <random>

using namespace ombrix::validation;
using ombrix::test::latencyAt44100;
using ombrix::test::loadPlugin;
using ombrix::test::outputNormalised;

namespace
{

constexpr int maximumBlock = 8192;

// The listed sizes first, then seeded random ones up to the maximum; restarted at every segment.
class BlockProgram
{
public:
    explicit BlockProgram(bool isVaried)
        : varied(isVaried)
    {
    }

    void restart()
    {
        next = 0;
        random.seed(1234);
    }

    int operator()()
    {
        if (!varied)
            return 1;
        static constexpr int listed[] = {0, 1, 2, 3, 63, 64, 511, 4096, 8192};
        if (next < std::size(listed))
            return listed[next++];
        return std::uniform_int_distribution<int>(0, maximumBlock)(random);
    }

private:
    bool varied;
    std::size_t next = 0;
    std::mt19937 random;
};

// Parameter changes land at the start of a segment in both runs, so the ramps that follow cross
// the same samples whatever the block sizes.
struct Segment
{
    double outputDb;
    bool bypass;
    std::size_t length;
};

template <typename Sample>
Channels playSegments(const Channels& input, const std::vector<Segment>& segments, bool varied)
{
    auto plugin = loadPlugin();
    if (plugin == nullptr)
        return {};
    plugin->prepare(44100, maximumBlock, std::is_same_v<Sample, double>);
    CountedProcessor processor(*plugin, 2);
    const auto outputId = vst3IdOf(plugin->parameter("Output"));
    const auto bypassId = vst3IdOf(plugin->parameter("Bypass"));

    Channels output(input.size());
    BlockProgram program(varied);
    std::size_t start = 0;
    for (const auto& segment : segments)
    {
        processor.setParameter(outputId, outputNormalised(segment.outputDb));
        processor.setParameter(bypassId, segment.bypass ? 1.0 : 0.0);
        program.restart();
        const auto part =
            processor.play<Sample>(ombrix::test::slice(input, start, segment.length), maximumBlock, std::ref(program));
        for (std::size_t ch = 0; ch < output.size(); ++ch)
            output[ch].insert(output[ch].end(), part[ch].begin(), part[ch].end());
        start += segment.length;
    }
    processor.expectCleanCalls();
    return output;
}

} // namespace

// The plug-in works sample by sample, so how the host cuts the stream must not change a single bit.
// The varied run takes 0, 1, 2, 3, 63, 64, 511, 4096 and 8192 samples, then seeded random sizes; the
// reference takes one sample per call.
//
// Unclipped noise: every hop passes through, so both runs are fully determined and must agree bit for
// bit, across gain ramps and bypass cross-fades that span many blocks.
//
// Clipped chord: whether a repair is committed before its sample is due depends on when the repair
// thread ran, which no test controls. Every repair whose sample was valid is the same arithmetic on
// the same frame whichever thread ran it, so a sample may differ between the runs only where one of
// them fell back to the delayed input. At 0 dB that fallback is the delayed input itself, so the rule
// is checked exactly: each sample is equal in both runs, or one of the two is the delayed input.
TEST(ValidationBlockSizes, AnyBlockSizesGiveTheSameOutputAsOneSampleAtATime)
{
    struct Case
    {
        const char* name;
        bool doublePrecision;
        bool clipped;
    };
    const Case cases[] = {
        {"float, unclipped, with ramps", false, false},
        {"double, unclipped, with ramps", true, false},
        {"float, clipped", false, true},
        {"double, clipped", true, true},
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        const std::vector<Segment> segments = row.clipped ? std::vector<Segment>{{0.0, false, 60000}}
                                                          : std::vector<Segment>{{0.0, false, 24000},
                                                                                 {-9.5, false, 20000},
                                                                                 {-9.5, true, 20000},
                                                                                 {-24.0, false, 20000},
                                                                                 {0.0, true, 20000}};
        std::size_t length = 0;
        for (const auto& segment : segments)
            length += segment.length;
        const auto input = row.clipped ? clippedChord(2, length) : unclippedNoise(2, 0.5, length);

        const auto varied = row.doublePrecision ? playSegments<double>(input, segments, true)
                                                : playSegments<float>(input, segments, true);
        const auto reference = row.doublePrecision ? playSegments<double>(input, segments, false)
                                                   : playSegments<float>(input, segments, false);
        ASSERT_EQ(varied.size(), 2u);
        ASSERT_EQ(reference.size(), 2u);

        if (!row.clipped)
        {
            expectIdentical(varied, reference, row.name);
            continue;
        }
        const auto delayedInput =
            row.doublePrecision ? delayed<double>(input, latencyAt44100) : delayed<float>(input, latencyAt44100);
        std::size_t repairedInBoth = 0;
        for (std::size_t ch = 0; ch < 2; ++ch)
            for (std::size_t i = 0; i < length; ++i)
            {
                const double a = varied[ch][i];
                const double b = reference[ch][i];
                const double d = delayedInput[ch][i];
                if (a == b)
                {
                    repairedInBoth += a != d ? 1 : 0;
                    continue;
                }
                if (a != d && b != d)
                {
                    ADD_FAILURE() << "channel " << ch << ", sample " << i << ": " << a << " and " << b
                                  << ", and neither is the delayed input " << d;
                    break;
                }
            }
        EXPECT_GT(repairedInBoth, 0u) << "no repaired sample to compare";
    }
}
