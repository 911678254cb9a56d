/*
 * Loads a VST3 bundle's shared library with dlopen, runs its ModuleEntry and keeps the plug-in
 * factory from GetPluginFactory until destruction. Opening looks up all three entry points before
 * calling any of them, and each failure undoes what has already been done, leaving a one-line
 * reason in error. The destructor works in reverse order: factory released, ModuleExit called,
 * library closed.
 */
#include "VstModule.h"

#include <pluginterfaces/base/ipluginbase.h>

#include <dlfcn.h>

namespace ombrix::host
{

namespace
{
using EntryFunction = bool (*)(void*);
using ExitFunction = bool (*)();
using FactoryFunction = Steinberg::IPluginFactory* (*)();

void* symbol(void* library, const char* name)
{
    return dlsym(library, name);
}

std::string lastDlError()
{
    const char* message = dlerror();
    // dlerror returns the last error and clears it; null means none was recorded.
    return message != nullptr ? message : "unknown error";
}
} // namespace

std::string VstModule::libraryPath(const std::string& bundlePath)
{
    auto bundle = bundlePath;
    // Trailing slashes are dropped, keeping a lone "/", so "x/Ombrix.vst3/" and "x/Ombrix.vst3"
    // give the same path.
    while (bundle.size() > 1 && bundle.back() == '/')
        bundle.pop_back();
    const auto slash = bundle.find_last_of('/');
    auto name = slash == std::string::npos ? bundle : bundle.substr(slash + 1);
    // Erases from the last ".vst3" to the end: "/p/Ombrix.vst3" gives "/p/Ombrix.vst3/Contents/"
    // plus the architecture folder plus "/Ombrix.so".
    if (const auto dot = name.rfind(".vst3"); dot != std::string::npos)
        name.erase(dot);
    return bundle + "/Contents/" OMBRIX_VST3_ARCHITECTURE_FOLDER "/" + name + ".so";
}

std::unique_ptr<VstModule> VstModule::open(const std::string& bundlePath, std::string& error)
{
    const auto path = libraryPath(bundlePath);
    // RTLD_NOW resolves every symbol at load, so an unresolved one fails here rather than
    // mid-call; RTLD_LOCAL keeps the module's symbols out of later lookups.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
    {
        error = "cannot open " + path + ": " + lastDlError();
        return nullptr;
    }

    auto entry = reinterpret_cast<EntryFunction>(symbol(library, "ModuleEntry"));
    auto exit = reinterpret_cast<ExitFunction>(symbol(library, "ModuleExit"));
    auto getFactory = reinterpret_cast<FactoryFunction>(symbol(library, "GetPluginFactory"));
    if (entry == nullptr || exit == nullptr || getFactory == nullptr)
    {
        error = path + " lacks ModuleEntry, ModuleExit or GetPluginFactory";
        dlclose(library);
        return nullptr;
    }
    // ModuleEntry receives the library handle; when it refuses, the library is closed without
    // ModuleExit.
    if (!entry(library))
    {
        error = "ModuleEntry of " + path + " failed";
        dlclose(library);
        return nullptr;
    }
    auto* factory = getFactory();
    if (factory == nullptr)
    {
        error = "GetPluginFactory of " + path + " returned no factory";
        // ModuleExit pairs with the successful ModuleEntry before the library is unloaded.
        exit();
        dlclose(library);
        return nullptr;
    }
    return std::unique_ptr<VstModule>(new VstModule(library, factory));
}

VstModule::VstModule(void* library, Steinberg::IPluginFactory* factory) noexcept
    : libraryHandle(library)
    , pluginFactory(factory)
{
}

VstModule::~VstModule()
{
    // Released first, while the library holding the factory's code is still loaded.
    pluginFactory->release();
    // Looked up again, since only the handle and the factory are kept.
    if (auto exit = reinterpret_cast<ExitFunction>(symbol(libraryHandle, "ModuleExit")))
        exit();
    dlclose(libraryHandle);
}

} // namespace ombrix::host
