/*
 * Builds a two-channel clipped chord and saves it as a 16-bit WAV file. Each channel is a chord
 * passed through test::hardClip at clipCeiling and copied into a float buffer. The buffer is
 * written to a hidden temporary file, and the target is replaced only after the write succeeds.
 * Every failure throws WavRenderer::Error.
 */
#include "DemoSignal.h"

#include "Signals.h"
#include "WavRenderer.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace ombrix::host
{

void DemoSignal::write(const juce::File& file)
{
    // The cast truncates toward zero: for example, 44100 Hz for 2.5 s gives 110250 samples.
    const auto length = static_cast<std::size_t>(sampleRate * seconds);
    // A major on the left; the right adds the octave, so the two channels clip at different places.
    const std::vector<double> channels[2] = {
        test::hardClip(test::chord(sampleRate, {220.0, 277.18, 329.63}, chordPeak, length), clipCeiling),
        test::hardClip(test::chord(sampleRate, {220.0, 277.18, 329.63, 440.0}, chordPeak, length), clipCeiling),
    };

    // The buffer takes an int length, so the sample count must fit in an int.
    juce::AudioBuffer<float> audio(2, static_cast<int>(length));
    for (int ch = 0; ch < 2; ++ch)
        for (std::size_t i = 0; i < length; ++i)
            audio.setSample(ch, static_cast<int>(i), static_cast<float>(channels[ch][i]));

    // If any step throws, the existing target file is left untouched. The inner scope destroys the
    // writer, and the stream it owns, before the temporary file replaces the target.
    juce::TemporaryFile temporary(file, juce::TemporaryFile::useHiddenFile);
    {
        auto stream = std::make_unique<juce::FileOutputStream>(temporary.getFile());
        if (!stream->openedOk())
            throw WavRenderer::Error("cannot write " + file.getFullPathName().toStdString() + ": " +
                                     stream->getStatus().getErrorMessage().toStdString());
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(stream.get(), sampleRate, 2, 16, {}, 0));
        if (writer == nullptr)
            throw WavRenderer::Error("cannot write a 16-bit WAV file");
        stream.release(); // the writer owns it now
        if (!writer->writeFromAudioSampleBuffer(audio, 0, audio.getNumSamples()) || !writer->flush())
            throw WavRenderer::Error("cannot write " + file.getFullPathName().toStdString());
    }
    if (!temporary.overwriteTargetFileWithTemporary())
        throw WavRenderer::Error("cannot replace " + file.getFullPathName().toStdString());
}

} // namespace ombrix::host
