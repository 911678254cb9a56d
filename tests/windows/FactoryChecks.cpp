/*
 * Loads the module library directly, calls its platform entry point and reads the plug-in factory
 * the way a VST3 host does, with no JUCE hosting in between. checkFactory owns the library, the
 * entry and exit calls and the factory reference. checkClasses borrows the factory and compares
 * every classRows entry through PClassInfo2, PClassInfo and PClassInfoW. It then creates the
 * component once to query one more interface ID. Class IDs are compared as hex text of their 16
 * bytes, so the per-platform byte order in the tables below must match what the module reports.
 */
#include "FactoryChecks.h"

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/vsttypes.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace
{
using Uid = std::array<std::uint8_t, 16>;

// One expected class: role is used only in check names, while category and cid are compared with
// the factory's answers.
struct ClassRow
{
    const char* role;
    const char* category;
    Uid cid;
};

// Words 0xABCDEF01, 0x9182FAEB / 0x1234ABCD (and 0x0101ABAB, 0xABCDEF01 for the wrapper's private
// interface), then the manufacturer code "Vumo" and the plug-in code "Omb1".
#if JUCE_WINDOWS
// COM GUID order: the first word and both halves of the second little-endian, the rest as written.
constexpr ClassRow classRows[] = {
    {"component",
     "Audio Module Class",
     {0x01, 0xEF, 0xCD, 0xAB, 0x82, 0x91, 0xEB, 0xFA, 'V', 'u', 'm', 'o', 'O', 'm', 'b', '1'}},
    {"controller",
     "Component Controller Class",
     {0x01, 0xEF, 0xCD, 0xAB, 0x34, 0x12, 0xCD, 0xAB, 'V', 'u', 'm', 'o', 'O', 'm', 'b', '1'}},
};
// It is copied byte for byte into a TUID before the query, so the array must already be in this
// platform's order.
constexpr Uid privateInterfaceIid{0xAB, 0xAB, 0x01, 0x01, 0xCD, 0xAB, 0x01, 0xEF,
                                  'V',  'u',  'm',  'o',  'O',  'm',  'b',  '1'};
#else
constexpr ClassRow classRows[] = {
    {"component",
     "Audio Module Class",
     {0xAB, 0xCD, 0xEF, 0x01, 0x91, 0x82, 0xFA, 0xEB, 'V', 'u', 'm', 'o', 'O', 'm', 'b', '1'}},
    {"controller",
     "Component Controller Class",
     {0xAB, 0xCD, 0xEF, 0x01, 0x12, 0x34, 0xAB, 0xCD, 'V', 'u', 'm', 'o', 'O', 'm', 'b', '1'}},
};
constexpr Uid privateInterfaceIid{0x01, 0x01, 0xAB, 0xAB, 0xAB, 0xCD, 0xEF, 0x01,
                                  'V',  'u',  'm',  'o',  'O',  'm',  'b',  '1'};
#endif

// TUID is a 16-byte char array; copying it into std::array gives a value type with a fixed size
// that hex can format.
Uid toUid(const Steinberg::TUID tuid)
{
    Uid uid{};
    std::memcpy(uid.data(), tuid, uid.size());
    return uid;
}

// expectEqual cannot describe a std::array because std::to_string has no overload for it, so IDs
// are compared as hex strings. A group size of 0 writes the bytes with no spaces between them.
std::string hex(const Uid& uid)
{
    return juce::String::toHexString(uid.data(), static_cast<int>(uid.size()), 0).toStdString();
}

// VST3 char16 text is UTF-16; the cast only changes the pointer type to the one JUCE's UTF-16
// reader takes.
std::string utf8(const Steinberg::char16* text)
{
    return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(text)))
        .toStdString();
}

// Returns null both for a null object and for any result other than kResultOk. On success the
// caller holds a reference it must release, as checkClasses does for both factory interfaces.
template <typename Interface>
Interface* queryInterface(Steinberg::FUnknown* object)
{
    void* result = nullptr;
    if (object == nullptr || object->queryInterface(Interface::iid, &result) != Steinberg::kResultOk)
        return nullptr;
    return static_cast<Interface*>(result);
}

void checkClasses(Steinberg::IPluginFactory& factory, CheckLog& log)
{
    // The expected count is the size of the table, so adding a row also raises the expected class
    // count.
    log.expectEqual(factory.countClasses(), static_cast<Steinberg::int32>(std::size(classRows)),
                    "factory: class count");

    auto* factory2 = queryInterface<Steinberg::IPluginFactory2>(&factory);
    auto* factory3 = queryInterface<Steinberg::IPluginFactory3>(&factory);
    // The class loop needs both interfaces, so if either one is missing the function returns here.
    if (!log.expect(factory2 != nullptr && factory3 != nullptr, "factory: IPluginFactory2 and IPluginFactory3"))
        return;

    // A row's position in the table is used as the factory's class index, so rows must follow the
    // order in which the factory lists its classes.
    for (int index = 0; index < static_cast<int>(std::size(classRows)); ++index)
    {
        const auto& row = classRows[index];
        const std::string prefix = std::string("class ") + row.role + ": ";
        Steinberg::PClassInfo2 info{};
        // A failed getClassInfo2 skips only this class's field checks; the loop still tries the
        // next index.
        if (!log.expect(factory2->getClassInfo2(index, &info) == Steinberg::kResultOk, prefix + "getClassInfo2"))
            continue;
        log.expectEqual(hex(toUid(info.cid)), hex(row.cid), prefix + "class ID");
        log.expectEqual(std::string(info.category), std::string(row.category), prefix + "category");
        log.expectEqual(std::string(info.name), std::string("Ombrix"), prefix + "name");
        log.expectEqual(std::string(info.vendor), std::string("Vumo Audio"), prefix + "vendor");
        log.expectEqual(std::string(info.version), std::string("1.0.0"), prefix + "version");
        log.expectEqual(std::string(info.subCategories), std::string("Fx|Restoration"), prefix + "subcategories");
        // The SDK version string is the one of the SDK that the framework bundles.
        log.expectEqual(std::string(info.sdkVersion), std::string(kVstVersionString), prefix + "SDK version");
        log.expectEqual(info.cardinality, static_cast<Steinberg::int32>(Steinberg::PClassInfo::kManyInstances),
                        prefix + "cardinality");
        log.expectEqual(info.classFlags, static_cast<Steinberg::uint32>(0), prefix + "class flags");

        // The older and the Unicode class records must say the same.
        Steinberg::PClassInfo plain{};
        Steinberg::PClassInfoW wide{};
        // The && short-circuits, so when getClassInfo fails getClassInfoUnicode is not called, and
        // one check covers both calls.
        if (log.expect(factory.getClassInfo(index, &plain) == Steinberg::kResultOk &&
                           factory3->getClassInfoUnicode(index, &wide) == Steinberg::kResultOk,
                       prefix + "getClassInfo and getClassInfoUnicode"))
        {
            log.expectEqual(hex(toUid(plain.cid)), hex(row.cid), prefix + "class ID in PClassInfo");
            log.expectEqual(hex(toUid(wide.cid)), hex(row.cid), prefix + "class ID in PClassInfoW");
            log.expectEqual(std::string(plain.name), std::string("Ombrix"), prefix + "name in PClassInfo");
            log.expectEqual(utf8(wide.name), std::string("Ombrix"), prefix + "name in PClassInfoW");
            log.expectEqual(utf8(wide.vendor), std::string("Vumo Audio"), prefix + "vendor in PClassInfoW");
            log.expectEqual(utf8(wide.version), std::string("1.0.0"), prefix + "version in PClassInfoW");
            log.expectEqual(utf8(wide.sdkVersion), std::string(kVstVersionString),
                            prefix + "SDK version in PClassInfoW");
            // subCategories is an 8-bit string even in PClassInfoW, so it needs no utf8
            // conversion.
            log.expectEqual(std::string(wide.subCategories), std::string("Fx|Restoration"),
                            prefix + "subcategories in PClassInfoW");
        }
    }

    // The wrapper's private interface carries the same codes, in the same byte order.
    Steinberg::TUID componentCid;
    // classRows[0] is the component row; createInstance takes the SDK's TUID array, so the bytes
    // are copied out of the std::array first.
    std::memcpy(componentCid, classRows[0].cid.data(), sizeof(componentCid));
    Steinberg::FUnknown* component = nullptr;
    if (factory.createInstance(componentCid, Steinberg::Vst::IComponent::iid, reinterpret_cast<void**>(&component)) ==
        Steinberg::kResultOk)
    {
        Steinberg::TUID iid;
        std::memcpy(iid, privateInterfaceIid.data(), sizeof(iid));
        void* privateInterface = nullptr;
        log.expect(component->queryInterface(iid, &privateInterface) == Steinberg::kResultOk,
                   "component: answers the wrapper's private interface ID " + hex(privateInterfaceIid));
        // A successful query hands out a reference; releasing it here, before the component
        // itself, keeps the component's count balanced.
        if (privateInterface != nullptr)
            static_cast<Steinberg::FUnknown*>(privateInterface)->release();
        component->release();
    }
    else
    {
        log.expect(false, "component: created from its class ID");
    }
    // Releases the references taken by queryInterface above; checkFactory releases the factory
    // itself.
    factory3->release();
    factory2->release();
}
} // namespace

void checkFactory(const juce::File& moduleLibrary, CheckLog& log)
{
    juce::DynamicLibrary library;
    // If the library fails to load, no module check runs, and the full path becomes the failure
    // detail.
    if (!log.expect(library.open(moduleLibrary.getFullPathName()), "module: loads",
                    moduleLibrary.getFullPathName().toStdString()))
        return;

#if JUCE_WINDOWS
    using InitProc = bool (*)();
    auto* enter = reinterpret_cast<InitProc>(library.getFunction("InitDll"));
    auto* leave = reinterpret_cast<InitProc>(library.getFunction("ExitDll"));
    log.expect(enter != nullptr && leave != nullptr, "module: exports InitDll and ExitDll");
    // The entry point runs only when it was found; entered records success so that the exit point
    // is called only after an entry succeeded.
    const bool entered = enter != nullptr && enter();
#else
    using EntryProc = bool (*)(void*);
    using ExitProc = bool (*)();
    auto* enter = reinterpret_cast<EntryProc>(library.getFunction("ModuleEntry"));
    auto* leave = reinterpret_cast<ExitProc>(library.getFunction("ModuleExit"));
    log.expect(enter != nullptr && leave != nullptr, "module: exports ModuleEntry and ModuleExit");
    // ModuleEntry is handed the library's native handle, as the VST3 module interface on Linux
    // expects.
    const bool entered = enter != nullptr && enter(library.getNativeHandle());
#endif
    log.expect(entered, "module: entry point succeeds");

    using FactoryProc = Steinberg::IPluginFactory*(PLUGIN_API*)();
    // The factory is looked up even when the entry point failed, so the factory checks still run
    // and report.
    auto* getFactory = reinterpret_cast<FactoryProc>(library.getFunction("GetPluginFactory"));
    if (log.expect(getFactory != nullptr, "module: exports GetPluginFactory"))
    {
        if (auto* factory = getFactory(); log.expect(factory != nullptr, "module: GetPluginFactory gives a factory"))
        {
            Steinberg::PFactoryInfo info{};
            log.expect(factory->getFactoryInfo(&info) == Steinberg::kResultOk, "factory: info");
            log.expectEqual(std::string(info.vendor), std::string("Vumo Audio"), "factory: vendor");
            // Only non-empty text is required; the address and e-mail contents are not compared.
            log.expect(std::strlen(info.url) > 0, "factory: has a web address");
            log.expect(std::strlen(info.email) > 0, "factory: has a contact e-mail");
            // Flags must equal kUnicode exactly, so any other bit set makes this check fail.
            log.expectEqual(info.flags, static_cast<Steinberg::int32>(Steinberg::PFactoryInfo::kUnicode),
                            "factory: flags are Unicode only");
            checkClasses(*factory, log);
            // The factory is released before the exit point below runs.
            factory->release();
        }
    }

    if (entered && leave != nullptr)
        log.expect(leave(), "module: exit point succeeds");
}
