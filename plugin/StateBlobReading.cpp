#include "StateBlobReading.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace
{
// Whether `text` is well-formed UTF-8: no sequence cut short, no overlong form, no surrogate, nothing
// above U+10FFFF.
bool isWellFormedUtf8(const unsigned char* text, int length)
{
    for (int i = 0; i < length;)
    {
        const auto lead = text[i];
        if (lead < 0x80)
        {
            ++i;
            continue;
        }
        // The range of the second byte, then how many bytes follow in 0x80..0xbf after it.
        unsigned char low = 0x80;
        unsigned char high = 0xbf;
        int more = 0;
        if (lead >= 0xc2 && lead <= 0xdf)
            more = 0;
        else if (lead >= 0xe0 && lead <= 0xef)
        {
            more = 1;
            low = lead == 0xe0 ? 0xa0 : 0x80;
            high = lead == 0xed ? 0x9f : 0xbf;
        }
        else if (lead >= 0xf0 && lead <= 0xf4)
        {
            more = 2;
            low = lead == 0xf0 ? 0x90 : 0x80;
            high = lead == 0xf4 ? 0x8f : 0xbf;
        }
        else
            return false;
        if (i + 1 + more >= length || text[i + 1] < low || text[i + 1] > high)
            return false;
        for (int k = 2; k <= more + 1; ++k)
            if (text[i + k] < 0x80 || text[i + k] > 0xbf)
                return false;
        i += more + 2;
    }
    return true;
}

// The blob as the framework's XML parser can read it safely, or nothing where the blob holds no text
// the parser would take or text it cannot take safely. The parser reads its text only up to the first
// zero byte, but on some damaged texts it steps over that byte (after "&#x", or inside a UTF-8
// sequence cut short) and reads on past the end of its buffer: the copy holds the text up to its first
// zero byte, followed by zero bytes to spare. Refused outright: a second declaration inside the
// document, on which the parser never returns, and text that is not well-formed UTF-8 (an overlong
// form in a name comes back changed from the next save). A blob we wrote has one declaration, at its
// start, and well-formed UTF-8.
juce::MemoryBlock parsableCopyOf(const void* data, int sizeInBytes)
{
    constexpr int spareZeros = 16;
    if (sizeInBytes <= 8 || std::memcmp(data, "VC2!", 4) != 0)
        return {};
    const auto* text = static_cast<const char*>(data) + 8;
    // The parser gets min(size - 8, length field) bytes; a length of 0 or less gives it nothing.
    const auto length = static_cast<int>(juce::ByteOrder::littleEndianInt(text - 4));
    const auto parsed = std::min(sizeInBytes - 8, length);
    if (parsed <= 0)
        return {};
    const auto readable = static_cast<int>(std::find(text, text + parsed, '\0') - text);
    for (int i = 1; i + 1 < readable; ++i)
        if (text[i] == '<' && text[i + 1] == '?')
            return {};
    if (readable == 0 || !isWellFormedUtf8(reinterpret_cast<const unsigned char*>(text), readable) ||
        readable > std::numeric_limits<int>::max() - 8 - spareZeros)
        return {};

    juce::MemoryBlock copy(static_cast<std::size_t>(8 + readable + spareZeros), true);
    auto* bytes = static_cast<char*>(copy.getData());
    std::memcpy(bytes, "VC2!", 4);
    const auto field = static_cast<juce::uint32>(readable + spareZeros);
    for (int i = 0; i < 4; ++i)
        bytes[4 + i] = static_cast<char>((field >> (8 * i)) & 0xff);
    std::memcpy(bytes + 8, text, static_cast<std::size_t>(readable));
    return copy;
}

// The parameter state reads an attribute that a child repeats at its first place, and the next save
// writes it once, with its last text: each child keeps only the first of each, so that the state it
// saves sets what this load set.
void keepFirstOfEachAttribute(juce::ValueTree& child)
{
    juce::NamedValueSet firsts;
    for (int i = 0; i < child.getNumProperties(); ++i)
    {
        const auto name = child.getPropertyName(i);
        if (!firsts.contains(name))
            firsts.set(name, child.getProperty(name));
    }
    if (firsts.size() == child.getNumProperties())
        return;
    child.removeAllProperties(nullptr);
    for (const auto& attribute : firsts)
        child.setProperty(attribute.name, attribute.value, nullptr);
}

// The finite number that the whole of `text` spells (blanks around it aside), read the same whatever
// the host's locale. The framework's own reading overflows an int on a long exponent.
std::optional<double> plainNumberIn(const juce::String& text)
{
    const auto trimmed = text.trim().toStdString();
    const auto* first = trimmed.data();
    const auto* last = first + trimmed.size();
    if (first != last && *first == '+')
        ++first;
    double number = 0.0;
    const auto [end, error] = std::from_chars(first, last, number);
    if (error != std::errc() || end != last || !std::isfinite(number))
        return std::nullopt;
    return number;
}

// Every child that names a parameter sets it, whatever its type, so each one must carry a value the
// parameter can take: a plain finite number. Anything else ("nan", "abc") would reach the host and the
// audio path as is, so it becomes the parameter's default. A number is stored as the value the
// parameter then holds (inside its range, on its steps): the parameter state keeps the child's own text
// when the parameter does not change, and the next load would then set another value. For the same
// reason a parameter that no child names gets a child at its default.
void sanitiseParameterValues(juce::ValueTree& tree, const juce::AudioProcessorValueTreeState& parameters)
{
    static const juce::Identifier idId("id");
    static const juce::Identifier valueId("value");
    const auto defaultOf = [](const juce::RangedAudioParameter& parameter)
    { return static_cast<double>(parameter.convertFrom0to1(parameter.getDefaultValue())); };
    const auto legalValueOf = [](const juce::RangedAudioParameter& parameter, double value)
    { return static_cast<double>(parameter.convertFrom0to1(parameter.convertTo0to1(static_cast<float>(value)))); };

    juce::StringArray named;
    for (auto child : tree)
    {
        keepFirstOfEachAttribute(child);
        const auto id = child.getProperty(idId).toString();
        const auto* parameter = parameters.getParameter(id);
        if (parameter == nullptr)
            continue;
        named.addIfNotAlreadyThere(id);
        const auto number = plainNumberIn(child.getProperty(valueId).toString());
        const double value = number.has_value() ? legalValueOf(*parameter, *number) : defaultOf(*parameter);
        child.setProperty(valueId, value, nullptr);
    }

    // In the order of their IDs, as the parameter state adds children.
    std::vector<const juce::RangedAudioParameter*> unnamed;
    for (const auto* parameter : parameters.processor.getParameters())
        if (const auto* ranged = dynamic_cast<const juce::RangedAudioParameter*>(parameter))
            if (!named.contains(ranged->paramID))
                unnamed.push_back(ranged);
    std::sort(unnamed.begin(), unnamed.end(), [](const auto* a, const auto* b) { return a->paramID < b->paramID; });
    for (const auto* parameter : unnamed)
        tree.appendChild(juce::ValueTree("PARAM", {{idId, parameter->paramID}, {valueId, defaultOf(*parameter)}}),
                         nullptr);
}
} // namespace

juce::ValueTree readStateBlob(const void* data, int sizeInBytes, const juce::AudioProcessorValueTreeState& parameters)
{
    const auto blob = parsableCopyOf(data, sizeInBytes);
    if (blob.isEmpty())
        return {};
    const auto xml = juce::AudioProcessor::getXmlFromBinary(blob.getData(), static_cast<int>(blob.getSize()));
    if (xml == nullptr || !xml->hasTagName(parameters.state.getType()))
        return {};
    auto tree = juce::ValueTree::fromXml(*xml);
    sanitiseParameterValues(tree, parameters);
    return tree;
}
