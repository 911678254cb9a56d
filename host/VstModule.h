#pragma once

#include <memory>
#include <string>

namespace Steinberg
{
class IPluginFactory;
}

namespace ombrix::host
{

// A .vst3 bundle's shared library opened as a Linux host opens it, without JUCE in between:
// dlopen, ModuleEntry with the library handle, then GetPluginFactory. The destructor releases the
// factory, calls ModuleExit and closes the library, in that order.
class VstModule
{
public:
    // Null, with a one-line reason in `error`, when any of the three steps fails.
    static std::unique_ptr<VstModule> open(const std::string& bundlePath, std::string& error);

    ~VstModule();
    VstModule(const VstModule&) = delete;
    VstModule& operator=(const VstModule&) = delete;

    Steinberg::IPluginFactory& factory() const noexcept
    {
        return *pluginFactory;
    }

    // Contents/<arch>-linux/<bundle name>.so inside the bundle.
    static std::string libraryPath(const std::string& bundlePath);

private:
    VstModule(void* library, Steinberg::IPluginFactory* factory) noexcept;

    void* libraryHandle;
    Steinberg::IPluginFactory* pluginFactory;
};

} // namespace ombrix::host
