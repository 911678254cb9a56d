#pragma once

#include <juce_core/juce_core.h>

namespace ombrix::host
{

// The demo input that build.sh renders: a stereo chord, hard-clipped at a known ceiling, as the 16-bit
// WAV file a clipped recording usually is.
class DemoSignal
{
public:
    static constexpr double sampleRate = 44100.0;
    static constexpr double seconds = 4.0;
    static constexpr double chordPeak = 0.9;
    static constexpr double clipCeiling = 0.5;

    // Written beside `file` under a temporary name and renamed once complete. Throws WavRenderer::Error.
    static void write(const juce::File& file);
};

} // namespace ombrix::host
