#include "VumoPluginAudioProcessorEditor.h"

#include "VumoPluginAudioProcessor.h"
#include "VumoTheme.h"

namespace
{
// About 200 ms at the 33 ms tick: long enough to read, short enough to drop once repairs stop.
constexpr int repairHoldTicksAfterChange = 6;
} // namespace

void VumoPluginAudioProcessorEditor::timerCallback()
{
    const auto count = audioProcessor.repairedSampleCount.load();
    auto wanted = false;

    if (audioProcessor.bypassValue->load() >= 0.5f || audioProcessor.repairFailed.load())
    {
        // Taking the count as seen: leaving bypass shows "REPAIRING" only after new repairs.
        repairHoldTicks = 0;
        lastRepairCount = count;
    }
    else if (count != lastRepairCount)
    {
        // Any change counts, the reset to 0 by a new prepareToPlay included.
        repairHoldTicks = repairHoldTicksAfterChange;
        lastRepairCount = count;
        wanted = true;
    }
    else if (repairHoldTicks > 0)
    {
        --repairHoldTicks;
        wanted = repairHoldTicks > 0;
    }

    // Only touch the label on a change, so an idle window never repaints it.
    if (wanted == showingRepairing)
        return;

    showingRepairing = wanted;
    statusLabel.setText(wanted ? "REPAIRING" : "READY", juce::dontSendNotification);
    statusLabel.setColour(juce::Label::textColourId, wanted ? VumoTheme::accent : VumoTheme::textMuted);
}
