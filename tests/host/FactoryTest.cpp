/*
 * Opens the built bundle as a raw VST3 module and checks its factory: the vendor info and flags,
 * then both classes through all three versions of the factory interface, each of which must agree
 * on ID, category, name and cardinality. A last test checks how JUCE's hosting lists the loaded
 * plug-in. The ModuleFactory fixture opens the module afresh before each of its tests.
 */
#include "HostFixture.h"
#include "VstModule.h"

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <array>
#include <cstring>

using ombrix::host::VstModule;
using Steinberg::FUnknownPtr;
using Steinberg::IPluginFactory;
using Steinberg::IPluginFactory2;
using Steinberg::IPluginFactory3;

namespace
{

using ClassId = std::array<unsigned char, 16>;

// One expected class; role only labels the trace when a row fails.
struct ExpectedClass
{
    const char* role;
    ClassId classId;
    const char* category;
};

// Four 32-bit words, big-endian on Linux: a fixed prefix per class, then the manufacturer and plug-in codes.
const ExpectedClass expectedClasses[] = {
    {"processor component",
     {0xAB, 0xCD, 0xEF, 0x01, 0x91, 0x82, 0xFA, 0xEB, 'V', 'u', 'm', 'o', 'O', 'm', 'b', '1'},
     kVstAudioEffectClass},
    {"edit controller",
     {0xAB, 0xCD, 0xEF, 0x01, 0x12, 0x34, 0xAB, 0xCD, 'V', 'u', 'm', 'o', 'O', 'm', 'b', '1'},
     kVstComponentControllerClass},
};

// Copies the 16 raw bytes of a TUID into an array so two IDs compare with EXPECT_EQ and print
// readably on failure.
ClassId toClassId(const Steinberg::TUID cid)
{
    ClassId id{};
    std::memcpy(id.data(), cid, id.size());
    return id;
}

// Same UTF-16 to UTF-8 conversion as in the buses test, needed here for the wide class info.
std::string utf8(const Steinberg::char16* text)
{
    return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(text)))
        .toStdString();
}

class ModuleFactory : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        module = VstModule::open(ombrix::test::bundleFile().getFullPathName().toStdString(), error);
        // A fatal failure in SetUp keeps the test body from running with a null module.
        ASSERT_NE(module, nullptr) << error;
    }

    std::unique_ptr<VstModule> module;
};

} // namespace

TEST_F(ModuleFactory, InfoNamesTheVendorAndDeclaresUnicode)
{
    Steinberg::PFactoryInfo info{};
    ASSERT_EQ(module->factory().getFactoryInfo(&info), Steinberg::kResultOk);
    EXPECT_STREQ(info.vendor, "Vumo Audio");
    EXPECT_EQ(std::string(info.url).rfind("https://", 0), 0u) << info.url;
    EXPECT_NE(std::strchr(info.email, '@'), nullptr) << info.email;
    // Compared for equality, so kUnicode must be the only flag set.
    EXPECT_EQ(info.flags, Steinberg::PFactoryInfo::kUnicode);
}

TEST_F(ModuleFactory, ClassesCarryTheirIdsCategoriesAndVersions)
{
    auto& factory = module->factory();
    FUnknownPtr<IPluginFactory2> factory2(&factory);
    FUnknownPtr<IPluginFactory3> factory3(&factory);
    // FUnknownPtr queries the factory for each newer interface and stays null if it is missing.
    ASSERT_TRUE(factory2 && factory3);
    // Exactly two classes, in the order of expectedClasses: processor component first, then edit
    // controller.
    ASSERT_EQ(factory.countClasses(), 2);

    for (int index = 0; index < 2; ++index)
    {
        const auto& expected = expectedClasses[index];
        SCOPED_TRACE(expected.role);

        Steinberg::PClassInfo plain{};
        ASSERT_EQ(factory.getClassInfo(index, &plain), Steinberg::kResultOk);
        EXPECT_EQ(toClassId(plain.cid), expected.classId);
        EXPECT_STREQ(plain.category, expected.category);
        EXPECT_STREQ(plain.name, "Ombrix");
        EXPECT_EQ(plain.cardinality, Steinberg::PClassInfo::kManyInstances);

        Steinberg::PClassInfo2 info{};
        ASSERT_EQ(factory2->getClassInfo2(index, &info), Steinberg::kResultOk);
        EXPECT_EQ(toClassId(info.cid), expected.classId);
        EXPECT_EQ(info.cardinality, Steinberg::PClassInfo::kManyInstances);
        EXPECT_STREQ(info.category, expected.category);
        EXPECT_STREQ(info.name, "Ombrix");
        EXPECT_EQ(info.classFlags, 0u);
        EXPECT_STREQ(info.subCategories, "Fx|Restoration");
        EXPECT_STREQ(info.vendor, "Vumo Audio");
        EXPECT_STREQ(info.version, "1.0.0");
        // The SDK that the module is built with, which JUCE 7.0.5 carries.
        EXPECT_STREQ(info.sdkVersion, "VST 3.7.2");

        Steinberg::PClassInfoW wide{};
        ASSERT_EQ(factory3->getClassInfoUnicode(index, &wide), Steinberg::kResultOk);
        EXPECT_EQ(toClassId(wide.cid), expected.classId);
        EXPECT_EQ(wide.cardinality, Steinberg::PClassInfo::kManyInstances);
        EXPECT_STREQ(wide.category, expected.category);
        EXPECT_EQ(utf8(wide.name), "Ombrix");
        EXPECT_EQ(wide.classFlags, 0u);
        EXPECT_STREQ(wide.subCategories, "Fx|Restoration");
        EXPECT_EQ(utf8(wide.vendor), "Vumo Audio");
        EXPECT_EQ(utf8(wide.version), "1.0.0");
        EXPECT_EQ(utf8(wide.sdkVersion), "VST 3.7.2");
    }
}

TEST(HostedIdentity, HostListsTheEffectUnderItsNameVendorCategoryAndVersion)
{
    auto plugin = ombrix::test::loadPlugin();
    ASSERT_NE(plugin, nullptr);
    // The description JUCE's hosting builds from the module's class info, as a DAW would show it.
    const auto& description = plugin->description();
    EXPECT_EQ(description.pluginFormatName, "VST3");
    EXPECT_EQ(description.name, "Ombrix");
    EXPECT_EQ(description.manufacturerName, "Vumo Audio");
    EXPECT_EQ(description.category, "Fx|Restoration");
    EXPECT_EQ(description.version, "1.0.0");
    EXPECT_FALSE(description.isInstrument);
    EXPECT_EQ(plugin->instance().getName(), "Ombrix");
}
