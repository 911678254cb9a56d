// ombrix-render: plays a WAV file through the Ombrix VST3 module, or writes the clipped demo input.

#include "DemoSignal.h"
#include "HostedPlugin.h"
#include "WavRenderer.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// A single line, appended to every usage error; the longer help text below is printed for --help.
constexpr const char* usage = "usage: ombrix-render IN.wav OUT.wav [--plugin BUNDLE] [--block N] [--double]"
                              " | ombrix-render --make-demo CLIPPED.wav";

constexpr const char* help =
    "usage: ombrix-render IN.wav OUT.wav [--plugin BUNDLE] [--block N] [--double]\n"
    "       ombrix-render --make-demo CLIPPED.wav\n"
    "\n"
    "Plays a mono or stereo WAV file through the Ombrix VST3 module and writes a 32-bit float WAV file\n"
    "at the input's rate, latency removed. It renders offline, as a DAW's export does: every clipped\n"
    "stretch that the plug-in detects is repaired whatever else the machine is doing, so the same input\n"
    "always gives the same output.\n"
    "\n"
    "  --plugin BUNDLE  the module to load (default ~/.vst3/Ombrix.vst3)\n"
    "  --block N        block size in samples (default 512)\n"
    "  --double         process 64-bit samples\n"
    "  --make-demo      write a stereo chord, hard-clipped, to try the plug-in on\n";

// Long enough that a render takes a noticeable moment, so it shows its progress.
constexpr double progressFromSeconds = 10.0;

// Bad arguments, kept apart from other failures so that main exits with 2 rather than 1.
struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct Command
{
    bool help = false;
    bool makeDemo = false;
    // Bundle, files and rendering options; for --make-demo only the output is used.
    ombrix::host::WavRenderer::Settings render;
};

juce::File fileFromArgument(const std::string& argument)
{
    // Relative arguments resolve against the working directory; absolute ones stay as they are.
    return juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(argument));
}

int parseBlockSize(const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Rejects empty text, trailing characters, overflow and values outside 1 to the renderer's
    // maximum: "512" passes, "512k" stops at the 'k', "0" is too small.
    if (text.empty() || *end != '\0' || errno != 0 || value < 1 || value > ombrix::host::WavRenderer::maximumBlockSize)
        throw UsageError("--block needs a whole number from 1 to " +
                         std::to_string(ombrix::host::WavRenderer::maximumBlockSize) + ", not \"" + text + "\"");
    return static_cast<int>(value);
}

Command parse(int argc, char** argv)
{
    Command command;
    // The default bundle, replaced by --plugin.
    command.render.bundle =
        juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(".vst3/Ombrix.vst3");

    std::vector<std::string> positional;
    bool renderOptionSeen = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        // Consumes the next argument as this option's value, advancing i so the loop skips it; at
        // the end of the list that is a usage error.
        const auto value = [&]() -> std::string
        {
            if (i + 1 >= argc)
                throw UsageError(argument + " needs a value");
            return argv[++i];
        };
        // Help wins as soon as it is reached and later arguments go unchecked, though an error in
        // an earlier one has already been thrown.
        if (argument == "--help" || argument == "-h")
        {
            command.help = true;
            return command;
        }
        if (argument == "--make-demo")
        {
            command.makeDemo = true;
            // The file after --make-demo joins the positional list, so any further file name fails
            // the count below.
            positional.push_back(value());
        }
        else if (argument == "--plugin")
        {
            command.render.bundle = fileFromArgument(value());
            renderOptionSeen = true;
        }
        else if (argument == "--block")
        {
            command.render.blockSize = parseBlockSize(value());
            renderOptionSeen = true;
        }
        else if (argument == "--double")
        {
            command.render.doublePrecision = true;
            renderOptionSeen = true;
        }
        else if (argument.size() > 1 && argument[0] == '-')
        {
            throw UsageError("unknown option " + argument);
        }
        else
        {
            positional.push_back(argument);
        }
    }

    if (command.makeDemo)
    {
        // Render options are refused here because the demo is written without the plug-in.
        if (positional.size() != 1 || renderOptionSeen)
            throw UsageError("--make-demo takes one output file and no other argument");
        command.render.output = fileFromArgument(positional[0]);
        return command;
    }
    if (positional.size() != 2)
        throw UsageError("expected IN.wav and OUT.wav");
    command.render.input = fileFromArgument(positional[0]);
    command.render.output = fileFromArgument(positional[1]);
    return command;
}

// Shown for long files only: whole percents on a terminal, steps of ten when stderr is a file or a pipe.
class ProgressLine
{
public:
    void update(double fraction, double audioSeconds)
    {
        // Short files show no progress at all, so lastPercent stays -1 and the destructor prints
        // nothing.
        if (audioSeconds < progressFromSeconds)
            return;
        const int percent = static_cast<int>(fraction * 100.0);
        const int step = terminal ? 1 : 10;
        // Prints only when the percent enters a new step: with step 10, 37 and 39 both give 3 and
        // print nothing, and 40 prints. As -1/10 truncates to 0, a pipe sees nothing before 10%,
        // while a terminal, with step 1, prints 0% first.
        if (percent / step == lastPercent / step)
            return;
        lastPercent = percent;
        if (terminal)
            std::fprintf(stderr, "\rrendering %3d%%", percent);
        else
            std::fprintf(stderr, "rendering %3d%%\n", percent);
        std::fflush(stderr);
    }

    ~ProgressLine()
    {
        // Ends the rewritten line so later output starts on a fresh one; lines written to a file
        // already end in a newline.
        if (lastPercent >= 0 && terminal)
            std::fputc('\n', stderr);
    }

private:
    const bool terminal = isatty(STDERR_FILENO) != 0;
    int lastPercent = -1;
};

// The unfinished output that Ctrl-C must not leave behind. The path is complete before the flag is set.
char pendingOutput[4096] = {};
// Set only once pendingOutput holds a whole path, so the handler never reads a half-copied one.
volatile std::sig_atomic_t pendingOutputSet = 0;

extern "C" void removePendingOutputAndStop(int signalNumber)
{
    // unlink may be called from a signal handler, unlike JUCE's file calls.
    if (pendingOutputSet != 0)
        unlink(pendingOutput);
    // Restores the default action and raises again, so the process ends as killed by the signal,
    // with the status a shell expects.
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

void trackPendingOutput(const juce::File& file)
{
    // Cleared first: a signal that arrives during the copy finds the flag off and removes nothing.
    pendingOutputSet = 0;
    const auto path = file.getFullPathName();
    // An empty path, or one without room for its terminating NUL, is not tracked.
    if (path.isEmpty() || static_cast<std::size_t>(path.getNumBytesAsUTF8()) >= sizeof(pendingOutput))
        return;
    path.copyToUTF8(pendingOutput, sizeof(pendingOutput));
    pendingOutputSet = 1;
}

int render(ombrix::host::WavRenderer::Settings settings)
{
    using ombrix::host::WavRenderer;

    // The renderer reports each temporary file it starts, so the handler always targets the
    // current one.
    settings.temporaryFileChanged = trackPendingOutput;
    std::signal(SIGINT, removePendingOutputAndStop);
    std::signal(SIGTERM, removePendingOutputAndStop);
    std::signal(SIGHUP, removePendingOutputAndStop);

    // ProgressLine lives only inside this lambda, so its closing newline is printed before the
    // summary lines below.
    const auto report = [&settings]
    {
        ProgressLine progress;
        return WavRenderer::render(settings, [&progress](double fraction, double audioSeconds)
                                   { progress.update(fraction, audioSeconds); });
    }();

    std::printf("latency: %d samples (%.1f ms at %.0f Hz)\n", report.latencySamples,
                1000.0 * report.latencySamples / report.sampleRate, report.sampleRate);
    // A zero render time reports a speed of 0 rather than dividing by zero.
    const double speed = report.renderSeconds > 0.0 ? report.audioSeconds() / report.renderSeconds : 0.0;
    std::printf("rendered %.1f s of %s audio in %.2f s: %.1fx real time\n", report.audioSeconds(),
                report.channels == 1 ? "mono" : "stereo", report.renderSeconds, speed);
    std::printf("wrote %s\n", settings.output.getFullPathName().toRawUTF8());
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    try
    {
        // Runs before parsing or JUCE starts anything, while there is one thread.
        ombrix::host::HostedPlugin::detachFromDefaultDisplay();
        const auto command = parse(argc, argv);
        if (command.help)
        {
            std::fputs(help, stdout);
            return 0;
        }
        // JUCE's hosting runs on its message thread: this one.
        const juce::ScopedJuceInitialiser_GUI juce;
        // JUCE is started only after parsing, so --help and usage errors never start it; the demo
        // is written with it running.
        if (command.makeDemo)
        {
            ombrix::host::DemoSignal::write(command.render.output);
            std::printf("wrote %s: a stereo chord clipped at %.2f (%.1f dBFS), %.0f s at %.0f Hz\n",
                        command.render.output.getFullPathName().toRawUTF8(), ombrix::host::DemoSignal::clipCeiling,
                        20.0 * std::log10(ombrix::host::DemoSignal::clipCeiling), ombrix::host::DemoSignal::seconds,
                        ombrix::host::DemoSignal::sampleRate);
            return 0;
        }
        return render(command.render);
    }
    catch (const UsageError& e)
    {
        std::fprintf(stderr, "ombrix-render: %s (%s)\n", e.what(), usage);
        // Exit status 2 for bad arguments, 1 for any other failure.
        return 2;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "ombrix-render: %s\n", e.what());
        return 1;
    }
    catch (...)
    {
        std::fprintf(stderr, "ombrix-render: unexpected failure\n");
        return 1;
    }
}
