#include "ValidationFixture.h"

#include <algorithm>
#include <cstdint>
#include <random>

using namespace ombrix::validation;
using ombrix::test::latencyAt44100;
using ombrix::test::loadPlugin;
using ombrix::test::outputNormalised;

namespace
{

std::string bytesOf(const juce::MemoryBlock& block)
{
    return std::string(static_cast<const char*>(block.getData()), block.getSize());
}

juce::MemoryBlock blockOf(const std::string& bytes)
{
    return juce::MemoryBlock(bytes.data(), bytes.size());
}

// "VC2!", the text's length as a 32-bit little-endian number, the text and a zero byte.
std::string blobOf(const std::string& text)
{
    std::string blob = "VC2!";
    for (int shift = 0; shift < 32; shift += 8)
        blob += static_cast<char>((text.size() >> shift) & 0xff);
    return blob + text + '\0';
}

std::string xmlOf(const std::string& body, const std::string& root = "PARAMS")
{
    return R"(<?xml version="1.0" encoding="UTF-8"?> <)" + root + ">" + body + "</" + root + ">";
}

// What JUCE's VST3 wrapper appends to the processor's blob in the component's state.
const std::string wrapperTrailer = std::string(16, '\0') + "JUCEPrivateData";

struct Values
{
    float output;
    float bypass;

    bool operator==(const Values& other) const
    {
        return output == other.output && bypass == other.bypass;
    }
};

Values valuesOf(ombrix::host::HostedPlugin& plugin)
{
    return {plugin.parameter("Output")->getValue(), plugin.parameter("Bypass")->getValue()};
}

} // namespace

// Whatever the instance went through, what it saves loads into a new instance that then saves the
// same bytes: the host's project round trip, bypass included.
TEST(ValidationState, SaveLoadIntoAFreshInstanceSaveGivesIdenticalBytes)
{
    enum class Setting
    {
        host,
        automatedWhileProcessing,
        loadedBlob
    };
    struct Case
    {
        const char* name;
        Setting setting;
        double outputDb;
        bool bypass;
        std::string blob;
    };
    const Case cases[] = {
        {"defaults", Setting::host, 0.0, false, {}},
        {"-6 dB, bypassed", Setting::host, -6.0, true, {}},
        {"-24 dB", Setting::host, -24.0, false, {}},
        {"-0.1 dB, bypassed", Setting::host, -0.1, true, {}},
        {"-12.3 dB", Setting::host, -12.3, false, {}},
        {"-3 dB and bypass automated while processing", Setting::automatedWhileProcessing, -3.0, true, {}},
        {"loaded with a lower-case root tag", Setting::loadedBlob, -7.5, true,
         blobOf(xmlOf(R"(<PARAM id="bypass" value="1.0"/><PARAM id="output" value="-7.5"/>)", "params"))},
        {"loaded with output first and an unknown parameter", Setting::loadedBlob, -18.0, false,
         blobOf(xmlOf(R"(<PARAM id="output" value="-18.0"/><PARAM id="gain" value="3.0"/>)"
                      R"(<PARAM id="bypass" value="0.0"/>)"))},
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        auto source = loadPlugin();
        ASSERT_NE(source, nullptr);
        switch (row.setting)
        {
            case Setting::host:
                source->parameter("Output")->setValueNotifyingHost(outputNormalised(row.outputDb));
                source->parameter("Bypass")->setValueNotifyingHost(row.bypass ? 1.0f : 0.0f);
                break;
            case Setting::automatedWhileProcessing:
            {
                source->prepare(44100, 512);
                CountedProcessor processor(*source, 2);
                processor.setParameter(vst3IdOf(source->parameter("Output")), outputNormalised(row.outputDb));
                processor.setParameter(vst3IdOf(source->parameter("Bypass")), row.bypass ? 1.0 : 0.0);
                processor.play<float>(clippedChord(2, latencyAt44100 + 20000), 512, [] { return 512; });
                processor.expectCleanCalls();
                break;
            }
            case Setting::loadedBlob:
                source->setComponentState(blockOf(row.blob + wrapperTrailer));
                break;
        }
        // Read from the blob: automation through the process call is not in the host's cached values.
        const auto saved = source->componentState();
        const auto xml = juce::AudioProcessor::getXmlFromBinary(saved.getData(), static_cast<int>(saved.getSize()));
        ASSERT_NE(xml, nullptr);
        for (const auto* parameter : xml->getChildWithTagNameIterator("PARAM"))
        {
            const auto id = parameter->getStringAttribute("id");
            if (id == "output")
            {
                EXPECT_NEAR(parameter->getDoubleAttribute("value"), row.outputDb, 1e-6);
            }
            if (id == "bypass")
            {
                EXPECT_EQ(parameter->getDoubleAttribute("value"), row.bypass ? 1.0 : 0.0);
            }
        }

        auto fresh = loadPlugin();
        ASSERT_NE(fresh, nullptr);
        fresh->setComponentState(saved);
        EXPECT_EQ(bytesOf(fresh->componentState()), bytesOf(saved));
        EXPECT_NEAR(valuesOf(*fresh).output, outputNormalised(row.outputDb), 1e-6);
        EXPECT_EQ(valuesOf(*fresh).bypass, row.bypass ? 1.0f : 0.0f);
    }
}

namespace
{

// Seeded damage to a state blob: bit and byte changes, insertions, deletions, truncation, length
// fields, and attribute values and IDs swapped for awkward ones, one to four at a time.
class Mutator
{
public:
    explicit Mutator(std::uint32_t seed)
        : random(seed)
    {
    }

    std::string mutate(std::string bytes)
    {
        const int count = pick(1, 4);
        for (int i = 0; i < count; ++i)
            mutateOnce(bytes);
        return bytes;
    }

    int pick(int low, int high)
    {
        return std::uniform_int_distribution<int>(low, high)(random);
    }

private:
    std::size_t position(const std::string& bytes)
    {
        return bytes.empty() ? 0 : static_cast<std::size_t>(pick(0, static_cast<int>(bytes.size()) - 1));
    }

    void mutateOnce(std::string& bytes)
    {
        static const char interesting[] = "<>/=\"?! \0\xff"
                                          "019-.eE";
        // Not a number has a test of its own below.
        static const char* values[] = {"inf", "-inf",   "1e309", "-1e309", "abc",  "",  "-24.05", "0.05", "1",
                                       "-0",  "1e-320", " 3 ",   "-12.34", "0x10", "2", "-100",   "true"};
        static const char* ids[] = {"OUTPUT", "bypass ", "", "output", "bypass", "gain", "id"};
        switch (pick(0, 8))
        {
            case 0:
                if (!bytes.empty())
                    bytes[position(bytes)] ^= static_cast<char>(1 << pick(0, 7));
                break;
            case 1:
                if (!bytes.empty())
                    bytes[position(bytes)] = static_cast<char>(pick(0, 255));
                break;
            case 2:
                if (!bytes.empty())
                    bytes[position(bytes)] = interesting[pick(0, static_cast<int>(sizeof(interesting)) - 2)];
                break;
            case 3:
            {
                std::string inserted;
                for (int i = pick(1, 8); i > 0; --i)
                    inserted += static_cast<char>(pick(0, 255));
                bytes.insert(bytes.empty() ? 0 : position(bytes), inserted);
                break;
            }
            case 4:
                if (!bytes.empty())
                    bytes.erase(position(bytes), static_cast<std::size_t>(pick(1, 16)));
                break;
            case 5:
                bytes.resize(static_cast<std::size_t>(pick(0, static_cast<int>(bytes.size()))));
                break;
            case 6:
                if (bytes.size() >= 8)
                {
                    const std::uint32_t textLength =
                        bytes.size() > 9 ? static_cast<std::uint32_t>(bytes.size() - 9) : 0;
                    const std::uint32_t lengths[] = {0,
                                                     1,
                                                     0xffffffffu,
                                                     0x7fffffffu,
                                                     0x80000000u,
                                                     textLength - 1,
                                                     textLength + 1,
                                                     static_cast<std::uint32_t>(bytes.size()),
                                                     static_cast<std::uint32_t>(pick(0, 1 << 20))};
                    const auto length = lengths[pick(0, static_cast<int>(std::size(lengths)) - 1)];
                    for (int i = 0; i < 4; ++i)
                        bytes[4 + static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xff);
                }
                break;
            case 7:
                replaceAttribute(bytes, "value=\"", values[pick(0, static_cast<int>(std::size(values)) - 1)]);
                break;
            case 8:
                replaceAttribute(bytes, "id=\"", ids[pick(0, static_cast<int>(std::size(ids)) - 1)]);
                break;
        }
    }

    // Replaces the content of one occurrence (chosen at random) of `attribute` up to its closing quote.
    void replaceAttribute(std::string& bytes, const std::string& attribute, const std::string& content)
    {
        std::vector<std::size_t> found;
        for (auto at = bytes.find(attribute); at != std::string::npos; at = bytes.find(attribute, at + 1))
            found.push_back(at + attribute.size());
        if (found.empty())
            return;
        const auto start = found[static_cast<std::size_t>(pick(0, static_cast<int>(found.size()) - 1))];
        const auto end = bytes.find('"', start);
        if (end != std::string::npos)
            bytes.replace(start, end - start, content);
    }

    std::mt19937 random;
};

// Whether the processor may take `blob`: the framework's binary XML with a "PARAMS" root, in any case.
// The framework's own reader is not used on these blobs: it reads past its buffer on some of them. The
// text up to its first zero byte is parsed from a buffer with zero bytes to spare; the processor
// refuses some of these blobs too (see the tests below), which the fuzz then checks less strictly.
bool isValidBlob(const std::string& blob)
{
    if (blob.size() <= 8 || blob.compare(0, 4, "VC2!") != 0)
        return false;
    const auto length = static_cast<std::int32_t>(juce::ByteOrder::littleEndianInt(blob.data() + 4));
    if (length <= 0)
        return false;
    const auto parsed = std::min<std::size_t>(blob.size() - 8, static_cast<std::size_t>(length));
    auto text = blob.substr(8, parsed);
    text.resize(std::min(text.find('\0'), text.size()));
    text.append(16, '\0');
    const auto xml = juce::parseXML(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())));
    return xml != nullptr && xml->hasTagName("PARAMS");
}

} // namespace

// 10^5 seeded blobs, damaged as above, handed to one instance the way a host restores a project. The
// processor's part is damaged with the wrapper's trailer left intact, so the processor gets exactly the
// damaged blob: one it does not take must leave the saved state, bytes and parameters, as it was; one it
// takes must leave the parameters inside their ranges. A damaged trailer has a test of its own below.
TEST(ValidationState, FuzzedBlobsNeverCrashAndChangeNothingUnlessValid)
{
    constexpr int iterations = 100000;
    const std::string seeds[] = {
        blobOf(xmlOf(R"(<PARAM id="bypass" value="0.0"/><PARAM id="output" value="0.0"/>)")),
        blobOf(xmlOf(R"(<PARAM id="bypass" value="1.0"/><PARAM id="output" value="-6.0"/>)")),
        blobOf(xmlOf(R"(<PARAM id="output" value="-18.3"/><PARAM id="bypass" value="0.0"/>)", "params")),
    };
    // Every blob that is taken is followed by this one, so that the next blob meets a known state.
    const auto base = blobOf(xmlOf(R"(<PARAM id="bypass" value="1.0"/><PARAM id="output" value="-9.9"/>)"));

    auto plugin = loadPlugin();
    ASSERT_NE(plugin, nullptr);
    plugin->setComponentState(blockOf(base + wrapperTrailer));
    const auto baseState = bytesOf(plugin->componentState());
    const auto baseValues = valuesOf(*plugin);
    ASSERT_NEAR(baseValues.output, outputNormalised(-9.9), 1e-6);

    Mutator mutator(4242);
    int taken = 0;
    int refused = 0;
    for (int i = 0; i < iterations; ++i)
    {
        const auto& seed = seeds[static_cast<std::size_t>(i) % std::size(seeds)];
        const auto blob = mutator.mutate(seed);
        plugin->setComponentState(blockOf(blob + wrapperTrailer));
        const auto values = valuesOf(*plugin);
        const auto state = bytesOf(plugin->componentState());

        const bool inRange =
            values.output >= 0.0f && values.output <= 1.0f && (values.bypass == 0.0f || values.bypass == 1.0f);
        ASSERT_TRUE(inRange) << "blob " << i << ": output " << values.output << ", bypass " << values.bypass;
        if (!isValidBlob(blob))
        {
            ++refused;
            ASSERT_EQ(state, baseState) << "blob " << i << " was not valid but changed the saved state";
            ASSERT_TRUE(values == baseValues) << "blob " << i << " was not valid but changed the parameters";
            continue;
        }
        ++taken;
        plugin->setComponentState(blockOf(base + wrapperTrailer));
        ASSERT_EQ(bytesOf(plugin->componentState()), baseState) << "after blob " << i;
    }
    // Both outcomes must be common, or the fuzz tests only one of them.
    EXPECT_GT(taken, iterations / 20);
    EXPECT_GT(refused, iterations / 20);
}

// A well-formed blob may still set the parameters in ways the parameter state would take as they are:
// "nan" (the host would show NaN and an output level of NaN mutes the plug-in), text that is not one
// whole finite number (the framework's reading of a long exponent overflows), a repeated attribute
// (the host would show one value while the plug-in saves another), an element of another type that
// names a parameter, a value off the parameter's range or steps (the parameter state would keep the
// text, and the next load would set another value), or no element for a parameter (it goes to its
// default). Each row is loaded into an instance at -9.9 dB, bypassed: the parameters it then shows are
// in range and as expected, and a new instance loading what it saves shows the same and saves the same
// bytes.
TEST(ValidationState, ValuesTheFrameworkParsesOddlyStayInRangeAndSurviveARoundTrip)
{
    struct Case
    {
        const char* name;
        std::string body;
        double outputDb;
        float bypass;
    };
    const Case cases[] = {
        {"output not a number", R"(<PARAM id="bypass" value="0.0"/><PARAM id="output" value="nan"/>)", 0.0, 0.0f},
        {"bypass not a number", R"(<PARAM id="bypass" value="nan"/><PARAM id="output" value="-6.0"/>)", -6.0, 0.0f},
        {"output with its value attribute twice",
         R"(<PARAM id="output" value="-18.0" value="0.0"/><PARAM id="bypass" value="0.0"/>)", -18.0, 0.0f},
        {"output named by an element of another type",
         R"(<PARAM id="bypass" value="0.0"/><GAIN id="output" value="nan"/>)", 0.0, 0.0f},
        {"output with an exponent no number has",
         R"(<PARAM id="bypass" value="0.0"/><PARAM id="output" value="-0008e8888888888888888888883"/>)", 0.0, 0.0f},
        {"output with more after the number", R"(<PARAM id="bypass" value="1.0"/><PARAM id="output" value="-6.0.5"/>)",
         0.0, 1.0f},
        {"values with blanks and a plus sign", R"(<PARAM id="bypass" value="+1"/><PARAM id="output" value=" -6.5 "/>)",
         -6.5, 1.0f},
        {"output above its range", R"(<PARAM id="bypass" value="0.0"/><PARAM id="output" value="3.0"/>)", 0.0, 0.0f},
        {"output between two steps", R"(<PARAM id="bypass" value="1"/><PARAM id="output" value="-12.34"/>)", -12.3,
         1.0f},
        {"id given twice", R"(<PARAM id="bypass" id="output" value="-6.0"/>)", 0.0, 0.0f},
        {"no element for output", R"(<PARAM id="bypass" value="0.0"/>)", 0.0, 0.0f},
        {"no element for either, and one without an id",
         R"(<PARAM/><PARAM id="gain" value="-6.0"/>)", 0.0, 0.0f},
    };
    const auto start = blobOf(xmlOf(R"(<PARAM id="bypass" value="1.0"/><PARAM id="output" value="-9.9"/>)"));

    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        auto plugin = loadPlugin();
        ASSERT_NE(plugin, nullptr);
        plugin->setComponentState(blockOf(start + wrapperTrailer));
        ASSERT_NEAR(valuesOf(*plugin).output, outputNormalised(-9.9), 1e-6);
        plugin->setComponentState(blockOf(blobOf(xmlOf(row.body)) + wrapperTrailer));
        const auto values = valuesOf(*plugin);
        EXPECT_NEAR(values.output, outputNormalised(row.outputDb), 1e-6);
        EXPECT_EQ(values.bypass, row.bypass);

        auto fresh = loadPlugin();
        ASSERT_NE(fresh, nullptr);
        const auto saved = plugin->componentState();
        fresh->setComponentState(saved);
        EXPECT_EQ(valuesOf(*fresh).output, values.output);
        EXPECT_EQ(valuesOf(*fresh).bypass, values.bypass);
        EXPECT_EQ(bytesOf(fresh->componentState()), bytesOf(saved));
    }
}

// JUCE 7.0.5's XML parser steps over the zero byte that ends its text when a UTF-8 sequence is cut short
// there, and reads on past its buffer (AddressSanitizer reports it); an overlong form in a name comes
// back changed from the next save, cut short in turn. Text that is not well-formed UTF-8 is not what the
// plug-in writes: it is refused whole, before parsing, even where the document before it is sound.
TEST(ValidationState, TextThatIsNotWellFormedUtf8IsRefused)
{
    const std::string document = xmlOf(R"(<PARAM id="bypass" value="0.0"/><PARAM id="output" value="-3.0"/>)");
    const std::string insideAValue = R"(<PARAM id="bypass" value="0.0"/><PARAM id="output" value="-3.0)";
    struct Case
    {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"two-byte lead at the end", document + "\xde"},
        {"three-byte lead and one continuation at the end", document + "\xe2\x82"},
        {"four-byte lead at the end", document + "\xf0"},
        {"lead followed by a plain character", xmlOf(insideAValue + "\xc3" + R"("/>)")},
        {"continuation without a lead", xmlOf(insideAValue + "\x80" + R"("/>)")},
        {"code point above U+10FFFF", xmlOf(insideAValue + "\xf4\x90\x80\x80" + R"("/>)")},
        {"overlong form in an element name", document + "<P\xc1\xb2/>"},
        {"overlong form of a three-byte sequence", xmlOf(insideAValue + "\xe0\x80\xaf" + R"("/>)")},
        {"surrogate", xmlOf(insideAValue + "\xed\xa0\x80" + R"("/>)")},
    };

    auto plugin = loadPlugin();
    ASSERT_NE(plugin, nullptr);
    const auto before = valuesOf(*plugin);
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        plugin->setComponentState(blockOf(blobOf(row.text) + wrapperTrailer));
        EXPECT_TRUE(valuesOf(*plugin) == before);
    }
    // The same document with a complete sequence is taken.
    plugin->setComponentState(blockOf(blobOf(xmlOf(insideAValue + R"("/><!-- )" + "\xc3\xa9" + " -->")) + wrapperTrailer));
    EXPECT_NEAR(valuesOf(*plugin).output, outputNormalised(-3.0), 1e-6);
}

// JUCE 7.0.5's XML parser steps over the zero byte that ends its text after an unfinished "&#x" and
// reads on past its buffer, or past a zero byte inside the text into what follows it. The sanitizer
// build of this test reports any such read; here the parameters must stay in range.
TEST(ValidationState, TextBreakingOffInAnEscapeIsReadWithinItsBuffer)
{
    const std::string open = R"(<?xml version="1.0" encoding="UTF-8"?> <PARAMS><PARAM id="output" value="-3.0"/>)";
    const std::string texts[] = {open + "&#x", open + "&#x" + std::string(1, '\0') + "&&&&u0\xfd\xff", open + "&#"};

    auto plugin = loadPlugin();
    ASSERT_NE(plugin, nullptr);
    for (const auto& text : texts)
    {
        plugin->setComponentState(blockOf(blobOf(text) + wrapperTrailer));
        const auto values = valuesOf(*plugin);
        EXPECT_TRUE(values.output >= 0.0f && values.output <= 1.0f) << values.output;
        EXPECT_TRUE(values.bypass == 0.0f || values.bypass == 1.0f) << values.bypass;
    }
}

// Fault in JUCE 7.0.5's VST3 wrapper, compiled into the module (juce_VST3_Wrapper.cpp,
// JuceVST3Component::setStateInformation): the private-data size in the trailer is subtracted from the
// stream's size unchecked, so a larger one wraps the size around and the processor is handed a size far
// beyond the data. With a text length field that is also too large, the framework's reader would read
// past the end of the stream and crash the host; the processor reads no further than the zero byte that
// ends every blob. This stream came out of the seeded fuzz above when the trailer was damaged too.
TEST(ValidationState, ADamagedWrapperTrailerDoesNotCrashTheHost)
{
    auto blob = blobOf(xmlOf(R"(<PARAM id="bypass" value="0.0"/><PARAM id="output" value="0.0"/>)"));
    blob[7] = 0x20; // text length field 0x20000078: larger than the data
    auto trailer = wrapperTrailer;
    const unsigned char privateSize[8] = {0xcb, 0xc9, 0xdf, 0xfc, 0x8c, 0, 0, 0};
    trailer.replace(8, 8, reinterpret_cast<const char*>(privateSize), 8);

    auto plugin = loadPlugin();
    ASSERT_NE(plugin, nullptr);
    plugin->setComponentState(blockOf(blob + trailer));
    EXPECT_EQ(valuesOf(*plugin).output, 1.0f);
}

// JUCE 7.0.5's XML parser never returns on this damaged blob (a copy of the declaration pasted into an
// element's attributes); the plug-in must refuse it before parsing, so a host restoring it does not hang.
TEST(ValidationState, ABlobWithPastedFragmentsDoesNotHangTheHost)
{
    const std::string hex =
        "564332217a0000003c3f786d38223f3e203c706172616d733e3c504152414d2069646c2076657273696f6e3d3c3f786d"
        "38223f3ea9203c706172616d733e3c504152414d2022312e302220656e636f64696e673d225554462d38223f3e203c70"
        "6172616d733e3c504152414d206964";
    std::string blob;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        blob += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));

    auto plugin = loadPlugin();
    ASSERT_NE(plugin, nullptr);
    plugin->setComponentState(blockOf(blob + wrapperTrailer));
    EXPECT_EQ(valuesOf(*plugin).output, 1.0f);
}
