/*
 * Drives a VST3 module's IAudioProcessor::process directly, from bus buffers and parameter lists
 * held in a Calls object that is allocated once in the constructor, so no later call allocates.
 * setParameter fills the input ParameterChanges, and the next process or flushParameters call
 * hands it to the module. Both change lists are cleared after every call, so a queued change is
 * sent in one call only and whatever the module reports back is discarded. process wires one input
 * and one output bus to the same channel pointers of the caller's buffer, making the call in
 * place, and records the sample precision that a later flush repeats.
 */
#include "DirectProcessor.h"

#include "HostedPlugin.h"

#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>

#include <array>
#include <stdexcept>
#include <type_traits>

namespace ombrix::host
{

namespace
{
using namespace Steinberg;

// VST3 interfaces have no virtual destructor: objects are released, never deleted through them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// Fixed room, filled and emptied on the audio thread without allocating. The objects live in
// DirectProcessor, so their reference counts are only for show.
class ParameterQueue : public Vst::IParamValueQueue
{
public:
    // Starts the queue over for a new parameter; the points array is not wiped, since count alone
    // decides which entries are read.
    void reset(Vst::ParamID id)
    {
        parameterId = id;
        count = 0;
    }

    Vst::ParamID PLUGIN_API getParameterId() override
    {
        return parameterId;
    }

    int32 PLUGIN_API getPointCount() override
    {
        return count;
    }

    tresult PLUGIN_API getPoint(int32 index, int32& sampleOffset, Vst::ParamValue& value) override
    {
        // Rejects indexes outside the points added since the last reset, so stale entries from an
        // earlier block are never returned.
        if (index < 0 || index >= count)
            return kInvalidArgument;
        sampleOffset = points[static_cast<std::size_t>(index)].offset;
        value = points[static_cast<std::size_t>(index)].value;
        return kResultOk;
    }

    tresult PLUGIN_API addPoint(int32 sampleOffset, Vst::ParamValue value, int32& index) override
    {
        // Full at 16 points: further points are refused with kResultFalse and dropped, without
        // allocating.
        if (count == static_cast<int32>(points.size()))
            return kResultFalse;
        points[static_cast<std::size_t>(count)] = {sampleOffset, value};
        // Hands back the new point's index, then advances count; points keep the order they were
        // added in, not sorted by offset.
        index = count++;
        return kResultOk;
    }

    // Answers for FUnknown and IParamValueQueue only, handing back this object itself; any other
    // interface ID gets null and kNoInterface.
    tresult PLUGIN_API queryInterface(const TUID interfaceId, void** object) override
    {
        QUERY_INTERFACE(interfaceId, object, FUnknown::iid, Vst::IParamValueQueue)
        QUERY_INTERFACE(interfaceId, object, Vst::IParamValueQueue::iid, Vst::IParamValueQueue)
        *object = nullptr;
        return kNoInterface;
    }

    uint32 PLUGIN_API addRef() override
    {
        return 1;
    }

    uint32 PLUGIN_API release() override
    {
        return 1;
    }

private:
    struct Point
    {
        int32 offset;
        Vst::ParamValue value;
    };

    Vst::ParamID parameterId = 0;
    int32 count = 0;
    std::array<Point, 16> points{};
};

// The list of per-parameter queues passed as ProcessData's input or output changes: up to 8
// distinct parameters per block, each slot reused in place after clear().
class ParameterChanges : public Vst::IParameterChanges
{
public:
    // Forgets every queue at once; a slot's old points are dropped only when reset hands it out
    // again.
    void clear()
    {
        used = 0;
    }

    int32 PLUGIN_API getParameterCount() override
    {
        return used;
    }

    Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override
    {
        // Null for an index outside the queues in use.
        return index >= 0 && index < used ? &queues[static_cast<std::size_t>(index)] : nullptr;
    }

    Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID& id, int32& index) override
    {
        // An ID already listed gets its existing queue back, so two setParameter calls for ID 7
        // before one block give a single queue holding two points, both at offset 0.
        for (int32 i = 0; i < used; ++i)
            if (queues[static_cast<std::size_t>(i)].getParameterId() == id)
            {
                index = i;
                return &queues[static_cast<std::size_t>(i)];
            }
        // With all 8 slots taken by other IDs, the change is refused with null.
        if (used == static_cast<int32>(queues.size()))
            return nullptr;
        // Reset before it is handed out, so a reused slot starts empty under the new ID.
        queues[static_cast<std::size_t>(used)].reset(id);
        index = used;
        return &queues[static_cast<std::size_t>(used++)];
    }

    tresult PLUGIN_API queryInterface(const TUID interfaceId, void** object) override
    {
        QUERY_INTERFACE(interfaceId, object, FUnknown::iid, Vst::IParameterChanges)
        QUERY_INTERFACE(interfaceId, object, Vst::IParameterChanges::iid, Vst::IParameterChanges)
        *object = nullptr;
        return kNoInterface;
    }

    uint32 PLUGIN_API addRef() override
    {
        return 1;
    }

    uint32 PLUGIN_API release() override
    {
        return 1;
    }

private:
    int32 used = 0;
    std::array<ParameterQueue, 8> queues;
};

#pragma GCC diagnostic pop
} // namespace

// Kept behind a pointer so the header needs no VST3 includes; the channel tables and change lists
// live here for the processor's whole lifetime.
struct DirectProcessor::Calls
{
    FUnknownPtr<Vst::IAudioProcessor> processor;
    int channels = 0;
    // Pointer tables for at most two channels, refilled from the buffer before each block.
    std::array<void*, 2> inputChannels{};
    std::array<void*, 2> outputChannels{};
    ParameterChanges inputChanges;
    ParameterChanges outputChanges;
    // The precision of the last block, which a flush repeats.
    int32 symbolicSampleSize = Vst::kSample32;
};

DirectProcessor::DirectProcessor(HostedPlugin& plugin, int channels)
    : calls(std::make_unique<Calls>())
{
    // FUnknownPtr queries the component for IAudioProcessor; a null component, or a module without
    // that interface, leaves it null.
    calls->processor = FUnknownPtr<Vst::IAudioProcessor>(plugin.component());
    if (calls->processor == nullptr)
        throw std::runtime_error("the module's component has no IAudioProcessor");
    // No channels: both buses switched off by the host, which still calls process.
    if (channels < 0 || channels > 2)
        throw std::invalid_argument("DirectProcessor drives up to two channels");
    calls->channels = channels;
}

DirectProcessor::~DirectProcessor() = default;

void DirectProcessor::setParameter(std::uint32_t parameterId, double normalised)
{
    int32 index = 0;
    // A null queue, because eight other parameters are already queued, drops the change without
    // notice; so does a queue already holding 16 points.
    if (auto* queue = calls->inputChanges.addParameterData(parameterId, index))
        queue->addPoint(0, normalised, index);
}

bool DirectProcessor::process(juce::AudioBuffer<float>& buffer)
{
    return processBuffer(buffer);
}

bool DirectProcessor::process(juce::AudioBuffer<double>& buffer)
{
    return processBuffer(buffer);
}

bool DirectProcessor::flushParameters()
{
    Vst::ProcessData data;
    data.processMode = Vst::kRealtime;
    // Repeats the precision of the last block, so a module prepared for 64-bit samples is not told
    // 32-bit; before any block it is kSample32.
    data.symbolicSampleSize = calls->symbolicSampleSize;
    // Zero samples and no buses: the parameter changes are all the module can read.
    data.numSamples = 0;
    data.numInputs = 0;
    data.numOutputs = 0;
    data.inputParameterChanges = &calls->inputChanges;
    data.outputParameterChanges = &calls->outputChanges;

    const auto result = calls->processor->process(data);
    // Cleared whatever the result, so a refused flush does not send the same changes again with
    // the next block.
    calls->inputChanges.clear();
    calls->outputChanges.clear();
    return result == kResultOk;
}

template <typename Sample>
bool DirectProcessor::processBuffer(juce::AudioBuffer<Sample>& buffer)
{
    // The buffer may carry more channels than configured; only the first calls->channels are
    // passed to the module.
    jassert(buffer.getNumChannels() >= calls->channels);
    // The same pointer goes into both tables, so the module reads and writes the caller's samples
    // in place.
    for (int ch = 0; ch < calls->channels; ++ch)
        calls->inputChannels[static_cast<std::size_t>(ch)] = calls->outputChannels[static_cast<std::size_t>(ch)] =
            buffer.getWritePointer(ch);

    Vst::AudioBusBuffers input{};
    Vst::AudioBusBuffers output{};
    input.numChannels = output.numChannels = calls->channels;
    // Fills the 32- or 64-bit channel pointers to match Sample; the casts only retype the void*
    // tables, which hold pointers of that sample type.
    if constexpr (std::is_same_v<Sample, float>)
    {
        input.channelBuffers32 = reinterpret_cast<float**>(calls->inputChannels.data());
        output.channelBuffers32 = reinterpret_cast<float**>(calls->outputChannels.data());
    }
    else
    {
        input.channelBuffers64 = reinterpret_cast<double**>(calls->inputChannels.data());
        output.channelBuffers64 = reinterpret_cast<double**>(calls->outputChannels.data());
    }

    Vst::ProcessData data;
    data.processMode = Vst::kRealtime;
    // Stored as it is sent, for flushParameters to repeat.
    data.symbolicSampleSize = calls->symbolicSampleSize =
        std::is_same_v<Sample, float> ? Vst::kSample32 : Vst::kSample64;
    // A block may be shorter than the prepared maximum; its length is the buffer's length.
    data.numSamples = buffer.getNumSamples();
    data.numInputs = 1;
    data.numOutputs = 1;
    data.inputs = &input;
    data.outputs = &output;
    data.inputParameterChanges = &calls->inputChanges;
    data.outputParameterChanges = &calls->outputChanges;

    const auto result = calls->processor->process(data);
    // Cleared after each block, so queued changes go out once and the module's output changes are
    // dropped unread.
    calls->inputChanges.clear();
    calls->outputChanges.clear();
    return result == kResultOk;
}

// Explicit instantiations emit both versions of the template that is defined in this file.
template bool DirectProcessor::processBuffer(juce::AudioBuffer<float>&);
template bool DirectProcessor::processBuffer(juce::AudioBuffer<double>&);

} // namespace ombrix::host
