/*
 * Drives the built bundle through JUCE's VST3 hosting and checks what a host sees of the plug-in's
 * shape: one main bus each way and the only layouts it takes, its two parameters with their IDs,
 * names, units, defaults and texts, its single factory program, and the latency it reports and
 * updates. Each test loads a fresh instance with loadPlugin, so nothing carries over between
 * tests. Where a test loops over a table of cases, every case runs on the same instance in table
 * order, so later rows start from the state the earlier ones left.
 */
#include "HostFixture.h"

#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstunits.h>

using ombrix::test::loadPlugin;
using ombrix::test::outputNormalised;

namespace
{

// Converts a null-terminated UTF-16 string from a VST3 struct into std::string through JUCE's
// UTF-16 reader, which reads the same 16-bit code units as Steinberg's char16.
std::string utf8(const Steinberg::char16* text)
{
    return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(text)))
        .toStdString();
}

// The VST3 parameter ID that JUCE's wrapper derives from a parameter's string ID, as the host sees it.
juce::String vst3ParameterId(const juce::String& id)
{
    // hashCode is a signed int, so the cast and the mask clear the top bit and keep the ID
    // non-negative; the number is then written as decimal text, the form the test expects
    // getParameterID to return.
    return juce::String(static_cast<juce::uint32>(id.hashCode()) & 0x7fffffffu);
}

} // namespace

// Defaults as the host finds them: one stereo bus in and out, named Input and Output, no MIDI
// either way and no tail.
TEST(HostedBuses, OneMainStereoBusEachWay)
{
    auto plugin = loadPlugin();
    ASSERT_NE(plugin, nullptr);
    auto& instance = plugin->instance();
    ASSERT_EQ(instance.getBusCount(true), 1);
    ASSERT_EQ(instance.getBusCount(false), 1);
    EXPECT_EQ(instance.getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(instance.getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(instance.getChannelLayoutOfBus(true, 0), juce::AudioChannelSet::stereo());
    EXPECT_EQ(instance.getChannelLayoutOfBus(false, 0), juce::AudioChannelSet::stereo());
    EXPECT_FALSE(instance.acceptsMidi());
    EXPECT_FALSE(instance.producesMidi());
    EXPECT_EQ(instance.getTailLengthSeconds(), 0.0);
}

TEST(HostedBuses, AcceptsMonoToMonoAndStereoToStereoOnly)
{
    using Set = juce::AudioChannelSet;
    struct Case
    {
        const char* name;
        Set in, out;
        bool accepted;
    };
    const Case cases[] = {
        {"mono to stereo", Set::mono(), Set::stereo(), false},
        {"stereo to mono", Set::stereo(), Set::mono(), false},
        {"two discrete channels", Set::discreteChannels(2), Set::discreteChannels(2), false},
        {"LCR", Set::createLCR(), Set::createLCR(), false},
        {"quadraphonic", Set::quadraphonic(), Set::quadraphonic(), false},
        {"5.1", Set::create5point1(), Set::create5point1(), false},
        {"mono", Set::mono(), Set::mono(), true},
        {"stereo", Set::stereo(), Set::stereo(), true},
    };

    auto plugin = loadPlugin();
    ASSERT_NE(plugin, nullptr);
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(row.in);
        layout.outputBuses.add(row.out);
        // Captured for each row because an accepted row changes the layout: the stereo row starts
        // from the mono layout that the row before it left.
        const auto before = plugin->instance().getBusesLayout();
        EXPECT_EQ(plugin->setLayout(layout), row.accepted);
        // A rejected layout must leave the instance exactly as it was, not half-applied.
        EXPECT_TRUE(plugin->instance().getBusesLayout() == (row.accepted ? layout : before));
    }
}

TEST(HostedParameters, OutputThenBypassWithTheirIdsNamesRangesAndDefaults)
{
    struct Case
    {
        const char* id;
        const char* name;
        const char* label;
        float defaultNormalised;
        int steps;
    };
    const Case cases[] = {
        // Continuous for the host; the plug-in snaps to its 0.1 dB grid itself.
        {"output", "Output", "dB", 1.0f, juce::AudioProcessor::getDefaultNumParameterSteps()},
        {"bypass", "Bypass", "", 0.0f, 2},
    };

    auto plugin = loadPlugin();
    ASSERT_NE(plugin, nullptr);
    const auto& parameters = plugin->instance().getParameters();
    // No program-change parameter: the one program needs none.
    ASSERT_EQ(parameters.size(), 2);
    for (int index = 0; index < 2; ++index)
    {
        const auto& row = cases[index];
        SCOPED_TRACE(row.id);
        // The cast gives access to the ID string the wrapper assigned; a null result means the
        // host wrapped the parameter some other way.
        auto* parameter = dynamic_cast<juce::HostedAudioProcessorParameter*>(parameters[index]);
        ASSERT_NE(parameter, nullptr);
        EXPECT_EQ(parameter->getParameterID(), vst3ParameterId(row.id));
        // A length limit of 100 keeps the name from being shortened.
        EXPECT_EQ(parameter->getName(100), row.name);
        EXPECT_EQ(parameter->getLabel(), row.label);
        EXPECT_EQ(parameter->getDefaultValue(), row.defaultNormalised);
        // Default and current value must match, so a fresh instance starts with output at 1.0, the
        // top of its range, and bypass off.
        EXPECT_EQ(parameter->getValue(), row.defaultNormalised);
        EXPECT_EQ(parameter->getNumSteps(), row.steps);
        EXPECT_TRUE(parameter->isAutomatable());
    }
    // The host ties its own bypass switch to the second parameter.
    EXPECT_EQ(plugin->instance().getBypassParameter(), parameters[1]);
}

TEST(HostedParameters, OutputMapsLinearlyOntoDecibelsOnATenthOfADecibelGrid)
{
    struct Case
    {
        float normalised;
        const char* text;
    };
    // outputNormalised maps -24 to 0 dB linearly onto 0 to 1, so 0.5 is -12 dB; -6.04 dB gives
    // 17.96 / 24, about 0.7483, which the text rounds to one decimal as -6.0.
    const Case cases[] = {
        {0.0f, "-24.0"},
        {0.5f, "-12.0"},
        {1.0f, "0.0"},
        {outputNormalised(-6.04), "-6.0"},
    };

    auto plugin = loadPlugin();
    ASSERT_NE(plugin, nullptr);
    auto* output = plugin->parameter("Output");
    ASSERT_NE(output, nullptr);
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(output->getText(row.normalised, 100), row.text);
    }
    auto* bypass = plugin->parameter("Bypass");
    ASSERT_NE(bypass, nullptr);
    EXPECT_EQ(bypass->getText(0.0f, 100), "Off");
    EXPECT_EQ(bypass->getText(1.0f, 100), "On");
}

TEST(HostedPrograms, OneFactoryProgramNamedDefault)
{
    auto plugin = loadPlugin();
    ASSERT_NE(plugin, nullptr);
    // Queried from the component; the IUnitInfo interface is where VST3 lists programs.
    Steinberg::FUnknownPtr<Steinberg::Vst::IUnitInfo> units(plugin->component());
    ASSERT_TRUE(units);
    ASSERT_EQ(units->getProgramListCount(), 1);
    Steinberg::Vst::ProgramListInfo list{};
    ASSERT_EQ(units->getProgramListInfo(0, list), Steinberg::kResultOk);
    EXPECT_EQ(utf8(list.name), "Factory Presets");
    ASSERT_EQ(list.programCount, 1);
    Steinberg::Vst::String128 name{};
    // Takes the list's ID, not its index, together with the program's index in that list.
    ASSERT_EQ(units->getProgramName(list.id, 0, name), Steinberg::kResultOk);
    EXPECT_EQ(utf8(name), "Default");
}

TEST(HostedLatency, ReportedFromCreationOn)
{
    auto plugin = loadPlugin();
    ASSERT_NE(plugin, nullptr);
    // Read without the test calling prepare, so the value must already be there after loading.
    EXPECT_EQ(plugin->moduleLatencySamples(), ombrix::test::latencyAt44100);
}

// The engine's total latency at each rate; the module tells the host when it changes.
TEST(HostedLatency, FollowsTheSampleRateAndReachesTheHost)
{
    struct Case
    {
        double rate;
        int latency;
    };
    // Rates are revisited out of order, so a value that only grows or sticks at its first setting
    // fails; 7999 and 384001 sit just outside 8000 and 384000, one giving the same latency and the
    // other one sample more.
    const Case cases[] = {
        {44100, 4385},   {48000, 4776},   {96000, 9552}, {8000, 796}, {22050, 2193},   {88200, 8777},
        {192000, 19104}, {384000, 38208}, {44100, 4385}, {7999, 796}, {384001, 38209}, {48000, 4776},
    };

    auto plugin = loadPlugin();
    ASSERT_NE(plugin, nullptr);
    for (const auto& row : cases)
    {
        SCOPED_TRACE("rate " + std::to_string(row.rate));
        plugin->prepare(row.rate, 512);
        EXPECT_EQ(plugin->moduleLatencySamples(), row.latency);
        // The module's value is right at once, but the hosted instance's is expected to catch up
        // only while messages are dispatched, so the loop waits for it with a limit of 5000.
        const bool hostTold = ombrix::host::HostedPlugin::dispatchMessagesUntil(
            [&] { return plugin->instance().getLatencySamples() == row.latency; }, 5000);
        EXPECT_TRUE(hostTold) << "the host still has " << plugin->instance().getLatencySamples();
    }
}
