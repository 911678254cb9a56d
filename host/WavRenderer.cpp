/*
 * Renders a mono or stereo WAV file through a hosted module offline and writes a
 * latency-compensated 32-bit float WAV. render checks the block size and the input, loads the
 * module with a matching layout and prepares it non-realtime. It then feeds fixed-size blocks from
 * the reader through processInPlace into a writer on a hidden temporary file beside the output.
 * The first latency outputs are dropped and latency samples of silence are fed after the input, so
 * the output is as long as the input. The temporary file replaces the output only after a
 * successful flush, and every failure before that throws WavRenderer::Error.
 */
#include "WavRenderer.h"

#include "HostedPlugin.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>

namespace ombrix::host
{

namespace
{
std::unique_ptr<juce::AudioFormatReader> openWav(const juce::File& file)
{
    if (!file.existsAsFile())
        throw WavRenderer::Error("no such file: " + file.getFullPathName().toStdString());

    auto stream = std::make_unique<juce::FileInputStream>(file);
    if (!stream->openedOk())
        throw WavRenderer::Error("cannot read " + file.getFullPathName().toStdString() + ": " +
                                 stream->getStatus().getErrorMessage().toStdString());

    juce::WavAudioFormat wav;
    // The reader takes the stream, and with the second argument true it also deletes the stream
    // when no reader is made, hence the release here.
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(stream.release(), true));
    if (reader == nullptr)
        throw WavRenderer::Error(file.getFullPathName().toStdString() + " is not a WAV file");
    return reader;
}

// `file` is the temporary file; errors name `target`, the file the user asked for.
std::unique_ptr<juce::AudioFormatWriter> createWav(const juce::File& file, const juce::File& target, double sampleRate,
                                                   int channels)
{
    auto stream = std::make_unique<juce::FileOutputStream>(file);
    if (!stream->openedOk())
        throw WavRenderer::Error("cannot write " + target.getFullPathName().toStdString() + ": " +
                                 stream->getStatus().getErrorMessage().toStdString());

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), sampleRate, static_cast<unsigned int>(channels), 32, {}, 0));
    // When no writer is made, the stream still belongs to the unique_ptr and is deleted on the
    // throw.
    if (writer == nullptr)
        throw WavRenderer::Error("cannot write a WAV file at " + std::to_string(sampleRate) + " Hz");
    stream.release(); // the writer owns it now
    return writer;
}

// Tells the caller where the unfinished output lies for as long as it may exist there.
class TemporaryFileNotice
{
public:
    TemporaryFileNotice(const std::function<void(const juce::File&)>& listener, const juce::File& file)
        : notify(listener)
    {
        if (notify)
            notify(file);
    }

    // Runs on every exit from render, a throw included, so the caller is not left holding the
    // temporary path.
    ~TemporaryFileNotice()
    {
        if (notify)
            notify(juce::File());
    }

    TemporaryFileNotice(const TemporaryFileNotice&) = delete;
    TemporaryFileNotice& operator=(const TemporaryFileNotice&) = delete;

private:
    // A reference, not a copy: the listener must outlive the notice, and in render it is the
    // Settings member, which lasts the whole call.
    const std::function<void(const juce::File&)>& notify;
};

// In double precision the float block is widened into scratch, processed there and narrowed back.
// The view borrows scratch's channels at the block's own length, so a last block of 100 samples
// uses only the first 100 of each scratch channel.
void processInPlace(HostedPlugin& plugin, juce::AudioBuffer<float>& block, juce::AudioBuffer<double>& scratch,
                    bool doublePrecision)
{
    if (!doublePrecision)
    {
        plugin.process(block);
        return;
    }
    juce::AudioBuffer<double> view(scratch.getArrayOfWritePointers(), block.getNumChannels(), block.getNumSamples());
    for (int ch = 0; ch < block.getNumChannels(); ++ch)
        for (int i = 0; i < block.getNumSamples(); ++i)
            view.setSample(ch, i, static_cast<double>(block.getSample(ch, i)));
    plugin.process(view);
    for (int ch = 0; ch < block.getNumChannels(); ++ch)
        for (int i = 0; i < block.getNumSamples(); ++i)
            block.setSample(ch, i, static_cast<float>(view.getSample(ch, i)));
}
} // namespace

WavRenderer::Report WavRenderer::render(const Settings& settings, const std::function<void(double, double)>& progress)
{
    if (settings.blockSize < 1 || settings.blockSize > maximumBlockSize)
        throw Error("block size must be 1 to " + std::to_string(maximumBlockSize));

    auto reader = openWav(settings.input);
    const auto channels = static_cast<int>(reader->numChannels);
    if (channels != 1 && channels != 2)
        throw Error(settings.input.getFullPathName().toStdString() + " has " + std::to_string(channels) +
                    " channels; only mono and stereo files are supported");
    // A rate that is zero, negative, infinite or NaN is refused before it reaches prepare, the
    // writer or audioSeconds.
    if (!std::isfinite(reader->sampleRate) || reader->sampleRate <= 0.0)
        throw Error(settings.input.getFullPathName().toStdString() + " has no valid sample rate");

    juce::String loadError;
    auto plugin = HostedPlugin::load(settings.bundle, loadError);
    if (plugin == nullptr)
        throw Error(loadError.toStdString());
    if (!plugin->setLayout(channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo()))
        throw Error("the plug-in does not accept " + std::string(channels == 1 ? "mono" : "stereo") + " audio");
    if (settings.doublePrecision && !plugin->instance().supportsDoublePrecisionProcessing())
        throw Error("the plug-in cannot process 64-bit samples");

    Report report;
    report.channels = channels;
    report.sampleRate = reader->sampleRate;
    report.lengthSamples = reader->lengthInSamples;

    // Offline, as a DAW's export: the module may then take the time it needs, so every repair is made
    // and the output does not depend on the machine's load.
    plugin->instance().setNonRealtime(true);
    plugin->prepare(report.sampleRate, settings.blockSize, settings.doublePrecision);
    // A negative reported latency counts as zero, so skip and the silent tail are never negative.
    report.latencySamples = std::max(0, plugin->moduleLatencySamples());

    // If render throws before the replacement, the TemporaryFile destructor deletes the unfinished
    // file and the target is left as it was.
    juce::TemporaryFile temporary(settings.output, juce::TemporaryFile::useHiddenFile);
    const TemporaryFileNotice notice(settings.temporaryFileChanged, temporary.getFile());
    auto writer = createWav(temporary.getFile(), settings.output, report.sampleRate, channels);

    juce::AudioBuffer<float> storage(channels, settings.blockSize);
    juce::AudioBuffer<double> doubleStorage(settings.doublePrecision ? channels : 0,
                                            settings.doublePrecision ? settings.blockSize : 0);

    // Input sample k leaves the module as output sample k + latency: the first `latency` outputs are
    // dropped and as many samples of silence follow the last input sample.
    const juce::int64 length = report.lengthSamples;
    const juce::int64 latency = report.latencySamples;
    juce::int64 fed = 0;
    juce::int64 written = 0;
    const auto start = juce::Time::getMillisecondCounterHiRes();

    // Trace with length 1000, latency 300 and blocks of 512: count is 512, 512, 276; available is
    // 512, 488, 0; skip is 300, 0, 0; keep is 212, 512, 276, which totals exactly 1000.
    while (written < length)
    {
        const auto count = static_cast<int>(std::min<juce::int64>(settings.blockSize, length + latency - fed));
        juce::AudioBuffer<float> block(storage.getArrayOfWritePointers(), channels, count);
        // The block borrows storage; clearing it first turns every sample past available into the
        // silence that flushes the latency out.
        block.clear();

        const auto available = static_cast<int>(std::clamp<juce::int64>(length - fed, 0, count));
        if (available > 0 && !reader->read(&block, 0, available, fed, true, true))
            throw Error("cannot read " + settings.input.getFullPathName().toStdString());

        processInPlace(*plugin, block, doubleStorage, settings.doublePrecision);

        const auto skip = static_cast<int>(std::clamp<juce::int64>(latency - fed, 0, count));
        // The cap at length - written stops the fed silence from adding output beyond the input's
        // length.
        const auto keep = static_cast<int>(std::min<juce::int64>(count - skip, length - written));
        if (keep > 0 && !writer->writeFromAudioSampleBuffer(block, skip, keep))
            throw Error("cannot write " + settings.output.getFullPathName().toStdString());

        fed += count;
        written += std::max(0, keep);
        if (progress)
            progress(static_cast<double>(written) / static_cast<double>(length), report.audioSeconds());
    }

    if (!writer->flush())
        throw Error("cannot write " + settings.output.getFullPathName().toStdString());
    // Destroying the writer closes the temporary file before it is renamed over the target.
    writer.reset();
    if (!temporary.overwriteTargetFileWithTemporary())
        throw Error("cannot replace " + settings.output.getFullPathName().toStdString());

    report.renderSeconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
    return report;
}

} // namespace ombrix::host
