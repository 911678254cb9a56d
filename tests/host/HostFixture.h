#pragma once

#include "HostedPlugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

// Shared by the tests that drive the built bundle through JUCE's VST3 hosting.
namespace ombrix::test
{

constexpr int latencyAt44100 = 4385;

inline juce::File bundleFile()
{
    return juce::File(OMBRIX_VST3_BUNDLE);
}

// A new instance, as a DAW makes one when a track gets the plug-in.
inline std::unique_ptr<host::HostedPlugin> loadPlugin()
{
    juce::String error;
    auto plugin = host::HostedPlugin::load(bundleFile(), error);
    EXPECT_NE(plugin, nullptr) << error;
    return plugin;
}

// The host's normalised value of an "output" level in dB.
inline float outputNormalised(double outputDb)
{
    return static_cast<float>((outputDb + 24.0) / 24.0);
}

// The gain that the plug-in applies for a level in dB.
inline double gainOf(double outputDb)
{
    return std::pow(10.0, outputDb * 0.05);
}

using Channels = std::vector<std::vector<double>>;

// Plays `input` through the plug-in in blocks that cycle through `blockSizes`, at the precision the
// plug-in was prepared for, and returns what came out. `hostBypass` uses the host's own bypass switch.
template <typename Sample>
Channels process(host::HostedPlugin& plugin, const Channels& input, const std::vector<int>& blockSizes,
                 bool hostBypass = false)
{
    const auto channels = static_cast<int>(input.size());
    const auto length = input.empty() ? 0 : input[0].size();
    Channels output(input.size(), std::vector<double>(length));
    std::size_t start = 0;
    for (std::size_t block = 0; start < length; ++block)
    {
        const auto count = std::min(static_cast<std::size_t>(blockSizes[block % blockSizes.size()]), length - start);
        juce::AudioBuffer<Sample> buffer(channels, static_cast<int>(count));
        for (int ch = 0; ch < channels; ++ch)
            for (std::size_t i = 0; i < count; ++i)
                buffer.setSample(ch, static_cast<int>(i), static_cast<Sample>(input[ch][start + i]));
        if constexpr (std::is_same_v<Sample, float>)
        {
            if (hostBypass)
                plugin.processBypassed(buffer);
            else
                plugin.process(buffer);
        }
        else
        {
            plugin.process(buffer);
        }
        for (int ch = 0; ch < channels; ++ch)
            for (std::size_t i = 0; i < count; ++i)
                output[ch][start + i] = static_cast<double>(buffer.getSample(ch, static_cast<int>(i)));
        start += count;
    }
    return output;
}

inline Channels slice(const Channels& signal, std::size_t start, std::size_t count)
{
    Channels part;
    for (const auto& channel : signal)
        part.emplace_back(channel.begin() + static_cast<std::ptrdiff_t>(start),
                          channel.begin() + static_cast<std::ptrdiff_t>(start + count));
    return part;
}

} // namespace ombrix::test
