#include "HostedPlugin.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

namespace
{
using ombrix::host::HostedPlugin;

// Runs the host's message loop, where the module's timers and repaints arrive, for a while.
void runMessageLoopFor(int milliseconds)
{
    HostedPlugin::dispatchMessagesUntil([] { return false; }, milliseconds);
}

std::unique_ptr<HostedPlugin> loadPlugin()
{
    juce::String error;
    auto plugin = HostedPlugin::load(juce::File(OMBRIX_VST3_BUNDLE), error);
    EXPECT_NE(plugin, nullptr) << OMBRIX_VST3_BUNDLE << ": " << error;
    return plugin;
}

// The plug-in's window on the host's desktop, as a DAW shows it, and closed the way a host closes it.
class HostedWindow
{
public:
    explicit HostedWindow(HostedPlugin& pluginToShow)
        : plugin(pluginToShow)
        , editor(plugin.createEditor())
    {
        if (editor == nullptr)
            return;
        editor->setTopLeftPosition(40, 40);
        editor->addToDesktop(0);
        editor->setVisible(true);
    }

    ~HostedWindow()
    {
        if (editor == nullptr)
            return;
        plugin.instance().editorBeingDeleted(editor.get());
        editor.reset();
    }

    juce::AudioProcessorEditor* get() const
    {
        return editor.get();
    }

private:
    HostedPlugin& plugin;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

// Feeds the plug-in clipped stereo blocks on a thread of its own, as a host's audio thread does.
class AudioThread
{
public:
    explicit AudioThread(HostedPlugin& pluginToRun)
        : plugin(pluginToRun)
        , thread([this] { run(); })
    {
    }

    ~AudioThread()
    {
        running = false;
        thread.join();
    }

    int blocksProcessed() const
    {
        return blocks.load();
    }

private:
    void run()
    {
        juce::AudioBuffer<float> buffer(2, 512);
        double phase = 0.0;
        while (running)
        {
            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                const auto sample = (float)juce::jlimit(-0.5, 0.5, 0.9 * std::sin(phase));
                phase += 2.0 * juce::MathConstants<double>::pi * 220.0 / 44100.0;
                buffer.setSample(0, i, sample);
                buffer.setSample(1, i, sample);
            }
            plugin.process(buffer);
            ++blocks;
        }
    }

    HostedPlugin& plugin;
    std::atomic<bool> running{true};
    std::atomic<int> blocks{0};
    std::thread thread;
};

TEST(HostedEditor, HostGetsAFixedSizeWindowItCannotResize)
{
    auto plugin = loadPlugin();
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->instance().hasEditor());

    HostedWindow window(*plugin);
    ASSERT_NE(window.get(), nullptr);
    EXPECT_EQ(window.get()->getWidth(), 300);
    EXPECT_EQ(window.get()->getHeight(), 360);
    runMessageLoopFor(200);

    // A resizable view would follow the host's window; this one keeps its own size.
    window.get()->setSize(420, 500);
    runMessageLoopFor(100);
    ASSERT_EQ(window.get()->getNumChildComponents(), 1) << "the plug-in's view is embedded";
    EXPECT_EQ(window.get()->getChildComponent(0)->getWidth(), 300);
    EXPECT_EQ(window.get()->getChildComponent(0)->getHeight(), 360);
}

TEST(HostedEditor, OpensAndClosesRepeatedlyWhileAudioRuns)
{
    auto plugin = loadPlugin();
    ASSERT_NE(plugin, nullptr);
    plugin->prepare(44100.0, 512);
    {
        AudioThread audio(*plugin);
        for (int round = 0; round < 12; ++round)
        {
            SCOPED_TRACE(round);
            HostedWindow window(*plugin);
            ASSERT_NE(window.get(), nullptr);
            // Long enough for several of the window's 33 ms status ticks; odd rounds close it at once.
            runMessageLoopFor(round % 2 == 0 ? 150 : 0);
        }
        runMessageLoopFor(100);
        EXPECT_GT(audio.blocksProcessed(), 0);
    }
    plugin->release();
}
} // namespace
