/*
 * Runs the processor's repair thread. run sweeps both engines, asking each to advance its next
 * ready task, and waits a millisecond when none had work. It stops when asked to exit or once
 * repairFailed is set, and it sets repairFailed itself on any exception. prepareToPlay starts the
 * thread; releaseResources and the destructor stop it and wait for it without a time limit.
 */
#include "RepairWorker.h"

VumoPluginAudioProcessor::RepairWorker::RepairWorker(VumoPluginAudioProcessor& processor)
    : juce::Thread("Ombrix repair", 0)
    , owner(processor)
{
}

void VumoPluginAudioProcessor::RepairWorker::run()
{
    juce::ScopedNoDenormals noDenormals;
    try
    {
        while (!threadShouldExit() && !owner.repairFailed.load())
        {
            // At most one iteration per engine per sweep, channel 0 first.
            bool claimedAny = false;
            for (auto& engine : owner.engines)
                claimedAny = engine.advanceNextReadyTask() || claimedAny;
            if (!claimedAny)
                wait(1);
        }
    }
    catch (...)
    {
        owner.repairFailed.store(true);
    }
}

void VumoPluginAudioProcessor::startRepairWorker()
{
    try
    {
        repairWorker = std::make_unique<RepairWorker>(*this);
        // If the thread cannot start, the worker is dropped so stopRepairWorker has nothing to
        // stop.
        if (!repairWorker->startThread(juce::Thread::Priority::high))
            repairWorker.reset();
    }
    catch (...)
    {
        // Without a worker the audio thread's own iterations still advance the tasks.
        repairWorker.reset();
    }
}

void VumoPluginAudioProcessor::stopRepairWorker() noexcept
{
    if (repairWorker == nullptr)
        return;
    repairWorker->stopThread(-1);
    repairWorker.reset();
}

void VumoPluginAudioProcessor::releaseResources()
{
    stopRepairWorker();
}
