/*
 * Checks that a hosted plugin's component state survives a save and reload. saveChangedState sets
 * output to -6 dB and bypass on in a new instance, then saves its state. checkLoadedState loads
 * those bytes into a fresh instance, reads both parameters back and saves again. Each saved stream
 * must begin with the blob built from changedXml. The second save must also equal the first byte
 * for byte.
 */
#include "StateExchange.h"

#include "HostedPlugin.h"

#include <cmath>
#include <cstring>

namespace
{
// Any change to this text, even the space after the declaration, changes the expected bytes.
const std::string changedXml = R"(<?xml version="1.0" encoding="UTF-8"?> )"
                               R"(<PARAMS><PARAM id="bypass" value="1.0"/><PARAM id="output" value="-6.0"/></PARAMS>)";

std::unique_ptr<ombrix::host::HostedPlugin> load(const juce::File& bundle, CheckLog& log)
{
    juce::String error;
    auto plugin = ombrix::host::HostedPlugin::load(bundle, error);
    log.expect(plugin != nullptr, "state: the host creates an instance", error.toStdString());
    return plugin;
}

// "VC2!", the text length, the text and its zero byte.
std::string blobOf(const std::string& text)
{
    std::string blob = "VC2!";
    // Writes the length as four bytes, low byte first: the 121-character changedXml gives 0x79 0 0
    // 0, so the blob is 4 + 4 + 121 + 1 = 130 bytes.
    for (int shift = 0; shift < 32; shift += 8)
        blob += static_cast<char>((text.size() >> shift) & 0xff);
    return blob + text + '\0';
}

std::string printable(const juce::MemoryBlock& bytes)
{
    std::string text;
    for (const auto byte : bytes)
    {
        const auto c = static_cast<unsigned char>(byte);
        // Keeps printable ASCII and writes any other byte as \xNN, so the zero byte shows as \x00.
        if (c >= 0x20 && c < 0x7f)
            text += static_cast<char>(c);
        else
            text += "\\x" + juce::String::toHexString(static_cast<int>(c)).paddedLeft('0', 2).toStdString();
    }
    return text + " (" + std::to_string(bytes.getSize()) + " bytes)";
}

bool startsWithChangedBlob(const juce::MemoryBlock& stream, const std::string& name, CheckLog& log)
{
    const auto expected = blobOf(changedXml);
    // The size test comes first so memcmp never reads past the stream, and only the prefix is
    // compared, so the trailer is not checked here.
    const bool ok =
        stream.getSize() >= expected.size() && std::memcmp(stream.getData(), expected.data(), expected.size()) == 0;
    return log.expect(ok, name, printable(stream));
}
} // namespace

juce::MemoryBlock saveChangedState(const juce::File& bundle, CheckLog& log)
{
    auto plugin = load(bundle, log);
    if (plugin == nullptr)
        return {};
    // -6 dB is three quarters of the way from -24 dB to 0 dB.
    plugin->parameter("Output")->setValueNotifyingHost(0.75f);
    plugin->parameter("Bypass")->setValueNotifyingHost(1.0f);
    auto stream = plugin->componentState();
    startsWithChangedBlob(stream, "state: -6 dB with bypass on saves the 130-byte blob", log);
    return stream;
}

void checkLoadedState(const juce::File& bundle, const juce::MemoryBlock& saved, CheckLog& log)
{
    auto plugin = load(bundle, log);
    if (plugin == nullptr)
        return;
    plugin->setComponentState(saved);
    // The tolerance allows for rounding when the loaded value is turned back into a normalized
    // one.
    log.expect(std::abs(plugin->parameter("Output")->getValue() - 0.75f) < 1.0e-6f, "state: loaded output is -6 dB");
    log.expect(plugin->parameter("Bypass")->getValue() == 1.0f, "state: loaded bypass is on");
    const auto again = plugin->componentState();
    startsWithChangedBlob(again, "state: saving the loaded state gives the same blob", log);
    // Unlike the prefix check, this compares the whole stream, trailer included.
    log.expect(again == saved, "state: saving the loaded state gives the same component stream",
               printable(again) + " instead of " + printable(saved));
}
