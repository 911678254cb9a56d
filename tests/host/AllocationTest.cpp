#include "AllocationCounter.h"
#include "DirectProcessor.h"
#include "HostFixture.h"
#include "Signals.h"
#include "VstModule.h"

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstcomponent.h>

using namespace ombrix::test;

// Without this, a count of 0 below could mean that the module's allocations bypass the counter.
TEST(AllocationCounter, SeesAllocationsMadeInsideTheModule)
{
    std::string error;
    auto module = ombrix::host::VstModule::open(bundleFile().getFullPathName().toStdString(), error);
    ASSERT_NE(module, nullptr) << error;
    Steinberg::PClassInfo component{};
    ASSERT_EQ(module->factory().getClassInfo(0, &component), Steinberg::kResultOk);

    void* object = nullptr;
    Steinberg::tresult result = Steinberg::kResultFalse;
    std::uint64_t allocations = 0;
    {
        const ScopedAllocationCounter counter;
        // The module's code builds the component and, inside it, the processor with its engines.
        result = module->factory().createInstance(component.cid, Steinberg::Vst::IComponent::iid, &object);
        allocations = counter.count();
    }
    ASSERT_EQ(result, Steinberg::kResultOk);
    ASSERT_NE(object, nullptr);
    static_cast<Steinberg::Vst::IComponent*>(object)->release();
    EXPECT_GT(allocations, 0u);
}

namespace
{
std::uint32_t vst3IdOf(juce::AudioProcessorParameter* parameter)
{
    return static_cast<std::uint32_t>(
        dynamic_cast<juce::HostedAudioProcessorParameter&>(*parameter).getParameterID().getLargeIntValue());
}
} // namespace

// JUCE 7.0.5's VST3 wrapper inside the module copies each input bus's channel mapping, with its vector of
// channel indices, on every process call (juce_VST3Common.h, ClientBufferMapperData::setUpInputChannels:
// "const auto mapping = map[busIndex];"). That is one allocation per call; the processor and the engines
// add none (plugin_tests, ProcessorAllocation), so any count above it is ours.
constexpr std::uint64_t wrapperAllocationsPerCall = 1;

// The module's process call alone, through DirectProcessor: JUCE's hosting grows its own channel-pointer
// vectors on the first block after every prepare, which is none of the module's doing.
TEST(HostedAllocation, ProcessAllocatesNothingBeyondTheWrappersChannelMapCopy)
{
    struct Case
    {
        const char* name;
        bool doublePrecision;
        bool automated;
    };
    const Case cases[] = {
        {"float", false, false},
        {"double", true, false},
        {"float, output and bypass changing every block", false, true},
        {"double, output and bypass changing every block", true, true},
    };
    const int blockSizes[] = {0, 1, 7, 64, 512, 4096};
    constexpr int maximumBlock = 4096;
    // Past the first latency and long enough for repair tasks to run on the audio thread.
    constexpr std::size_t length = latencyAt44100 + 20 * maximumBlock;
    // A chord clipped hard, so that the engines find work.
    const auto clipped = hardClip(chord(44100, {220.0, 277.18, 329.63}, 0.9, length), 0.5);

    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        auto plugin = loadPlugin();
        ASSERT_NE(plugin, nullptr);
        plugin->prepare(44100, maximumBlock, row.doublePrecision);
        ombrix::host::DirectProcessor processor(*plugin, 2);
        const auto outputId = vst3IdOf(plugin->parameter("Output"));
        const auto bypassId = vst3IdOf(plugin->parameter("Bypass"));

        juce::AudioBuffer<float> floats(2, maximumBlock);
        juce::AudioBuffer<double> doubles(2, maximumBlock);
        std::size_t position = 0;
        for (int round = 0; position + maximumBlock <= length; ++round)
            for (const int size : blockSizes)
            {
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < size; ++i)
                    {
                        floats.setSample(ch, i, static_cast<float>(clipped[position + static_cast<std::size_t>(i)]));
                        doubles.setSample(ch, i, clipped[position + static_cast<std::size_t>(i)]);
                    }
                juce::AudioBuffer<float> floatBlock(floats.getArrayOfWritePointers(), 2, size);
                juce::AudioBuffer<double> doubleBlock(doubles.getArrayOfWritePointers(), 2, size);
                if (row.automated)
                {
                    processor.setParameter(outputId, outputNormalised(round % 2 == 0 ? -6.0 : -1.5));
                    processor.setParameter(bypassId, size == 64 ? 1.0 : 0.0);
                }

                bool processed = false;
                std::uint64_t allocations = 0;
                {
                    const ScopedAllocationCounter counter;
                    processed = row.doublePrecision ? processor.process(doubleBlock) : processor.process(floatBlock);
                    allocations = counter.count();
                }
                ASSERT_TRUE(processed);
                ASSERT_EQ(allocations, wrapperAllocationsPerCall)
                    << "block of " << size << " samples at sample " << position;
                position += static_cast<std::size_t>(size);
            }
    }
}
