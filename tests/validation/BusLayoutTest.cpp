#include "ValidationFixture.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/vstspeaker.h>

using namespace ombrix::validation;
using ombrix::test::latencyAt44100;
using ombrix::test::loadPlugin;

namespace
{

using Steinberg::Vst::SpeakerArrangement;

// The arrangement the plug-in itself holds on its main bus, whatever the host believes.
SpeakerArrangement arrangementOf(ombrix::host::HostedPlugin& plugin, Steinberg::Vst::BusDirection direction)
{
    Steinberg::FUnknownPtr<Steinberg::Vst::IAudioProcessor> processor(plugin.component());
    SpeakerArrangement arrangement = 0;
    if (processor == nullptr || processor->getBusArrangement(direction, 0, arrangement) != Steinberg::kResultOk)
        return ~SpeakerArrangement{0};
    return arrangement;
}

} // namespace

// Every pairing of these on the main input and output bus, in turn on one instance, each followed by
// processing in whatever layout the plug-in then has. Mono to mono and stereo to stereo must be taken;
// different channel counts and anything wider than stereo must be refused with the layout left as it
// was. VST3 carries speaker arrangements, not JUCE's channel sets, and lets the host switch a bus off
// with activateBus, which JUCE's wrapper grants whatever the processor's layout check says; so for the
// rest (one discrete channel reads as mono, a disabled side) only the plug-in's own arrangement is
// checked: it must still be mono to mono or stereo to stereo.
TEST(ValidationBusLayouts, OnlyMonoToMonoAndStereoToStereoAreTakenAndProcessingFollowsEachChange)
{
    using Set = juce::AudioChannelSet;
    namespace Speakers = Steinberg::Vst::SpeakerArr;
    struct NamedSet
    {
        const char* name;
        Set set;
    };
    const NamedSet sets[] = {
        {"disabled", Set::disabled()},
        {"mono", Set::mono()},
        {"stereo", Set::stereo()},
        {"1 discrete", Set::discreteChannels(1)},
        {"2 discrete", Set::discreteChannels(2)},
        {"8 discrete", Set::discreteChannels(8)},
        {"LCR", Set::createLCR()},
        {"LRS", Set::createLRS()},
        {"quadraphonic", Set::quadraphonic()},
        {"5.0", Set::create5point0()},
        {"5.1", Set::create5point1()},
        {"7.1", Set::create7point1()},
        {"7.1.4", Set::create7point1point4()},
        {"first-order ambisonic", Set::ambisonic(1)},
    };

    auto plugin = loadPlugin();
    ASSERT_NE(plugin, nullptr);
    int taken = 0;
    for (const auto& in : sets)
        for (const auto& out : sets)
        {
            const auto what = std::string(in.name) + " in, " + out.name + " out";
            SCOPED_TRACE(what);
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add(in.set);
            layout.outputBuses.add(out.set);
            const bool bothOn = !in.set.isDisabled() && !out.set.isDisabled();
            const bool mustTake = in.set == out.set && (in.set == Set::mono() || in.set == Set::stereo());
            const bool mustRefuse = bothOn && (in.set.size() != out.set.size() || in.set.size() > 2);
            const auto before = plugin->instance().getBusesLayout();

            const bool result = plugin->setLayout(layout);
            const auto now = plugin->instance().getBusesLayout();
            if (mustTake)
            {
                EXPECT_TRUE(result);
                EXPECT_TRUE(now == layout);
                taken += result ? 1 : 0;
            }
            if (mustRefuse)
            {
                EXPECT_FALSE(result);
                EXPECT_TRUE(now == before) << "the host now sees " << now.getMainInputChannelSet().getDescription()
                                           << " in, " << now.getMainOutputChannelSet().getDescription() << " out";
            }
            const auto input = arrangementOf(*plugin, Steinberg::Vst::kInput);
            const auto output = arrangementOf(*plugin, Steinberg::Vst::kOutput);
            EXPECT_TRUE(input == output && (input == Speakers::kMono || input == Speakers::kStereo))
                << "the plug-in holds arrangements " << input << " in, " << output << " out";

            // With a bus switched off the host still calls process; it then passes no channels here.
            const bool nowBothOn =
                !now.getMainInputChannelSet().isDisabled() && !now.getMainOutputChannelSet().isDisabled();
            const int channels = nowBothOn ? now.getMainInputChannelSet().size() : 0;
            ASSERT_LE(channels, 2);
            plugin->prepare(44100, 512);
            CountedProcessor processor(*plugin, channels);
            if (channels == 0)
            {
                juce::AudioBuffer<float> none(0, 512);
                for (int block = 0; block < 16; ++block)
                    processor.process(none);
            }
            else
            {
                const auto signal = unclippedNoise(channels, 0.3, latencyAt44100 + 1000);
                const auto played = processor.play<float>(signal, 512, [] { return 512; });
                expectIdentical(played, delayed<float>(signal, latencyAt44100), what);
            }
            processor.expectCleanCalls();
        }
    EXPECT_EQ(taken, 2);
}
