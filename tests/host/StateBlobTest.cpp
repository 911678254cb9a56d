#include "HostFixture.h"

#include <cstdint>

using ombrix::test::loadPlugin;
using ombrix::test::outputNormalised;

namespace
{

std::string xmlOf(const std::string& bypass, const std::string& output, const std::string& root = "PARAMS")
{
    return R"(<?xml version="1.0" encoding="UTF-8"?> <)" + root + R"(><PARAM id="bypass" value=")" + bypass +
           R"("/><PARAM id="output" value=")" + output + R"("/></)" + root + ">";
}

// "VC2!", the text's length as a 32-bit little-endian number, the text and a zero byte.
std::string blobOf(const std::string& text)
{
    std::string blob = "VC2!";
    for (int shift = 0; shift < 32; shift += 8)
        blob += static_cast<char>((text.size() >> shift) & 0xff);
    return blob + text + '\0';
}

// What JUCE's VST3 wrapper appends to the processor's blob in the component's state: a zero word, the
// size of its own private data (none, as the processor has its own bypass parameter) and its marker.
const std::string wrapperTrailer = std::string(16, '\0') + "JUCEPrivateData";

std::string bytesOf(const juce::MemoryBlock& block)
{
    return std::string(static_cast<const char*>(block.getData()), block.getSize());
}

juce::MemoryBlock blockOf(const std::string& bytes)
{
    return juce::MemoryBlock(bytes.data(), bytes.size());
}

const std::string freshXml = xmlOf("0.0", "0.0");
const std::string savedXml = xmlOf("1.0", "-6.0");

// A hosted instance set to -6 dB, bypassed, the way a user sets it: -6.04 typed in snaps to -6.0.
std::unique_ptr<ombrix::host::HostedPlugin> loadSetToMinusSixAndBypassed()
{
    auto plugin = loadPlugin();
    if (plugin != nullptr)
    {
        plugin->parameter("Output")->setValueNotifyingHost(outputNormalised(-6.04));
        plugin->parameter("Bypass")->setValueNotifyingHost(1.0f);
    }
    return plugin;
}

} // namespace

TEST(HostedState, FreshInstanceSavesThe129ByteBlob)
{
    auto plugin = loadPlugin();
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(freshXml.size(), 120u);
    const auto blob = blobOf(freshXml);
    ASSERT_EQ(blob.size(), 129u);
    EXPECT_EQ(blob.substr(0, 8), std::string("\x56\x43\x32\x21\x78\x00\x00\x00", 8));
    EXPECT_EQ(bytesOf(plugin->componentState()), blob + wrapperTrailer);
}

TEST(HostedState, OutputAtMinusSixAndBypassSaveThe130ByteBlob)
{
    auto plugin = loadSetToMinusSixAndBypassed();
    ASSERT_NE(plugin, nullptr);
    const auto blob = blobOf(savedXml);
    ASSERT_EQ(blob.size(), 130u);
    EXPECT_EQ(bytesOf(plugin->componentState()), blob + wrapperTrailer);
}

TEST(HostedState, ASavedStateLoadsIntoANewInstanceAndSavesTheSameBytes)
{
    auto source = loadSetToMinusSixAndBypassed();
    ASSERT_NE(source, nullptr);
    const auto saved = source->componentState();

    auto plugin = loadPlugin();
    ASSERT_NE(plugin, nullptr);
    plugin->setComponentState(saved);
    EXPECT_EQ(bytesOf(plugin->componentState()), bytesOf(saved));
    EXPECT_EQ(plugin->parameter("Output")->getValue(), outputNormalised(-6.0));
    EXPECT_EQ(plugin->parameter("Bypass")->getValue(), 1.0f);
}

// Each blob would set -12 dB and bypass off if it were taken.
TEST(HostedState, MalformedBlobsLeaveTheParametersUnchanged)
{
    const auto otherXml = xmlOf("0.0", "-12.0");
    const auto other = blobOf(otherXml);
    const auto withByte = [&other](std::size_t index, char value)
    {
        auto bytes = other;
        bytes[index] = value;
        return bytes;
    };
    const auto withLengthField = [&other](std::uint32_t length)
    {
        auto bytes = other;
        for (int i = 0; i < 4; ++i)
            bytes[4 + static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xff);
        return bytes;
    };

    struct Case
    {
        const char* name;
        std::string blob;
    };
    const Case cases[] = {
        {"8 bytes", other.substr(0, 8)},
        {"wrong magic", withByte(0, 'W')},
        {"length field 0", withLengthField(0)},
        {"negative length field", withLengthField(0x80000000u)},
        {"text that is not XML", blobOf("output -12 dB, bypass off")},
        {"XML cut short", blobOf(otherXml.substr(0, 70))},
        {"another root tag", blobOf(xmlOf("0.0", "-12.0", "STATE"))},
    };

    auto plugin = loadSetToMinusSixAndBypassed();
    ASSERT_NE(plugin, nullptr);
    const auto saved = bytesOf(plugin->componentState());
    ASSERT_EQ(saved, blobOf(savedXml) + wrapperTrailer);

    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        plugin->setComponentState(blockOf(row.blob + wrapperTrailer));
        EXPECT_EQ(bytesOf(plugin->componentState()), saved);
        EXPECT_EQ(plugin->parameter("Output")->getValue(), outputNormalised(-6.0));
        EXPECT_EQ(plugin->parameter("Bypass")->getValue(), 1.0f);
    }

    // The same path does take a well-formed blob, so the rows above were refused, not lost.
    plugin->setComponentState(blockOf(other + wrapperTrailer));
    EXPECT_EQ(bytesOf(plugin->componentState()), other + wrapperTrailer);
    EXPECT_EQ(plugin->parameter("Output")->getValue(), outputNormalised(-12.0));
}
