#include "AllocationCounter.h"
#include "ClippedBlockSequence.h"
#include "DirectProcessor.h"
#include "HostFixture.h"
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
    for (const auto& row : allocationCases)
    {
        SCOPED_TRACE(row.name);
        auto plugin = loadPlugin();
        ASSERT_NE(plugin, nullptr);
        plugin->prepare(44100, 4096, row.doublePrecision);
        ombrix::host::DirectProcessor processor(*plugin, 2);
        const auto outputId = vst3IdOf(plugin->parameter("Output"));
        const auto bypassId = vst3IdOf(plugin->parameter("Bypass"));

        playClippedBlocks(latencyAt44100,
                          [&](int round, int size, std::size_t position, juce::AudioBuffer<float>& floatBlock,
                              juce::AudioBuffer<double>& doubleBlock)
                          {
                              if (row.automated)
                              {
                                  processor.setParameter(outputId, outputNormalised(round % 2 == 0 ? -6.0 : -1.5));
                                  processor.setParameter(bypassId, size == 64 ? 1.0 : 0.0);
                              }

                              bool processed = false;
                              std::uint64_t allocations = 0;
                              {
                                  const ScopedAllocationCounter counter;
                                  processed = row.doublePrecision ? processor.process(doubleBlock)
                                                                  : processor.process(floatBlock);
                                  allocations = counter.count();
                              }
                              EXPECT_TRUE(processed);
                              EXPECT_EQ(allocations, wrapperAllocationsPerCall)
                                  << "block of " << size << " samples at sample " << position;
                              return processed && allocations == wrapperAllocationsPerCall;
                          });
    }
}
