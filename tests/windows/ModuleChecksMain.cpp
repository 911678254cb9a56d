// Checks what the host tests of tests/host leave to each platform: the module's entry points and its
// factory with the class IDs in the platform's byte order; and, with the state options, the state
// files that one platform's module writes for the other's to load. The same program builds for
// Linux and for Windows (run there under Wine).
//   ombrix-module-checks BUNDLE [--state-only] [--save-state FILE] [--load-state FILE]
#include "FactoryChecks.h"
#include "StateExchange.h"

#include "HostedPlugin.h"

#include <juce_events/juce_events.h>

#if JUCE_WINDOWS
#include <fcntl.h>
#include <io.h>
#endif

namespace
{
#if JUCE_WINDOWS
constexpr const char* platformName = "windows";
#else
constexpr const char* platformName = "linux";
#endif

juce::File moduleLibrary(const juce::File& bundle)
{
#if JUCE_WINDOWS
    return bundle.getChildFile("Contents/x86_64-win").getChildFile(bundle.getFileName());
#else
    return bundle.getChildFile("Contents/x86_64-linux").getChildFile(bundle.getFileNameWithoutExtension() + ".so");
#endif
}

int usage()
{
    std::cerr << "usage: ombrix-module-checks BUNDLE [--state-only] [--save-state FILE] [--load-state FILE]\n";
    return 2;
}
} // namespace

int main(int argc, char* argv[])
{
#if JUCE_WINDOWS
    // Plain "\n" line ends, so the summary reads the same as the Linux program's.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    ombrix::host::HostedPlugin::detachFromDefaultDisplay();
    const juce::ScopedJuceInitialiser_GUI juce;

    if (argc < 2)
        return usage();
    const auto bundle = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
    juce::File saveTo, loadFrom;
    bool stateOnly = false;
    for (int i = 2; i < argc; ++i)
    {
        const juce::String option(argv[i]);
        if (option == "--state-only")
        {
            stateOnly = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage();
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile(argv[++i]);
        if (option == "--save-state")
            saveTo = file;
        else if (option == "--load-state")
            loadFrom = file;
        else
            return usage();
    }

    CheckLog log;
    if (!stateOnly)
        checkFactory(moduleLibrary(bundle), log);
    if (saveTo != juce::File())
    {
        const auto state = saveChangedState(bundle, log);
        log.expect(!state.isEmpty() && saveTo.replaceWithData(state.getData(), state.getSize()),
                   "state: written to " + saveTo.getFullPathName().toStdString());
    }
    if (loadFrom != juce::File())
    {
        juce::MemoryBlock state;
        if (log.expect(loadFrom.loadFileAsData(state), "state: read " + loadFrom.getFullPathName().toStdString()))
            checkLoadedState(bundle, state, log);
    }

    log.printSummary(std::string("module checks (") + platformName + ")");
    return log.failures() == 0 ? 0 : 1;
}
