#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <stdexcept>

namespace ombrix::host
{

// Plays a mono or stereo WAV file through a hosted module in offline (non-realtime) mode and writes the
// result, latency removed, so that the output lines up with the input sample for sample.
class WavRenderer
{
public:
    struct Settings
    {
        juce::File input;
        juce::File output;
        juce::File bundle;
        int blockSize = 512;
        bool doublePrecision = false;
        // Told the temporary file's path once it exists, and an empty File once it is gone or renamed.
        std::function<void(const juce::File&)> temporaryFileChanged;
    };

    struct Report
    {
        int latencySamples = 0;
        int channels = 0;
        double sampleRate = 0.0;
        juce::int64 lengthSamples = 0;
        double renderSeconds = 0.0; // wall time from the first block to the finished file

        double audioSeconds() const
        {
            return sampleRate > 0.0 ? static_cast<double>(lengthSamples) / sampleRate : 0.0;
        }
    };

    // A render that cannot go on; what() is a one-line message for the user.
    struct Error : std::runtime_error
    {
        using std::runtime_error::runtime_error;
    };

    static constexpr int maximumBlockSize = 1 << 20;

    // The output is a 32-bit float WAV at the input's rate, so repaired peaks above full scale survive.
    // It is written under a temporary name beside `output` and renamed only once complete.
    // After each block, `progress` gets the fraction done and the input's length in seconds. Throws Error.
    static Report render(const Settings& settings, const std::function<void(double, double)>& progress);
};

} // namespace ombrix::host
