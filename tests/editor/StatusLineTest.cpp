/*
 * These tests drive the status label one tick at a time. Each case sets the processor's repair
 * counter, then reopens the editor and stops its timer. Each Tick then stores a counter value, a
 * bypass value and a failure flag, calls the timer callback once through the probe, and checks the
 * label's text and colour. The expected sequences show that a counter change holds REPAIRING for
 * six ticks. Bypass or failure shows READY at once.
 */
#include "EditorFixture.h"

#include "VumoTheme.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace
{
// What the processor shows on one timer tick, and what the status line must say after it.
struct Tick
{
    // This value is stored into the processor's repair counter before the tick.
    std::uint64_t count;
    float bypass;
    bool failed;
    // When true, the label must read REPAIRING in the accent colour. Otherwise it reads READY in
    // muted text.
    bool repairing;
};

constexpr float on = 1.0f;
constexpr float off = 0.0f;

struct Case
{
    const char* name;
    // This count is stored before the editor opens, so the new editor starts from it.
    std::uint64_t countAtOpening;
    std::vector<Tick> ticks;
};

class StatusLine : public EditorFixture
{
protected:
    void run(const Case& c)
    {
        // The count is stored between closing and opening, so the editor is built with it already
        // in place.
        closeEditor();
        processor->repairedSampleCount.store(c.countAtOpening);
        openEditor();
        // The timer is stopped right after opening, so the real timer cannot advance the hold
        // between the checks.
        probe().stopTimer();

        auto& status = child<juce::Label>("repair-status");
        EXPECT_EQ(status.getText(), "READY");

        int index = 0;
        for (const auto& tick : c.ticks)
        {
            SCOPED_TRACE(std::string(c.name) + ", tick " + std::to_string(index++));
            processor->repairedSampleCount.store(tick.count);
            processor->bypassValue->store(tick.bypass);
            processor->repairFailed.store(tick.failed);

            probe().tick();

            EXPECT_EQ(status.getText(), tick.repairing ? "REPAIRING" : "READY");
            EXPECT_EQ(status.findColour(juce::Label::textColourId),
                      tick.repairing ? VumoTheme::accent : VumoTheme::textMuted);
        }
    }
};

TEST_F(StatusLine, FollowsTheRepairCounterBypassAndFailure)
{
    const auto notANumber = std::numeric_limits<float>::quiet_NaN();
    // A change from 0 to 10 shows REPAIRING on ticks 0 to 5 and READY from tick 6. A second change
    // at tick 3 pushes READY back to tick 9. A bypass value of 0.5 or more shows READY, a NaN
    // bypass does not, and a counter that drops to 0 also counts as a change.
    const Case cases[] = {
        {"counts from before opening do not show", 900000, {{900000, off, false, false}, {900000, off, false, false}}},
        {"one change holds for six ticks",
         0,
         {{10, off, false, true},
          {10, off, false, true},
          {10, off, false, true},
          {10, off, false, true},
          {10, off, false, true},
          {10, off, false, true},
          {10, off, false, false},
          {10, off, false, false}}},
        {"each change restarts the hold",
         0,
         {{1, off, false, true},
          {1, off, false, true},
          {1, off, false, true},
          {2, off, false, true},
          {2, off, false, true},
          {2, off, false, true},
          {2, off, false, true},
          {2, off, false, true},
          {2, off, false, true},
          {2, off, false, false}}},
        {"bypass shows READY at once and takes the count as seen",
         0,
         {{5, off, false, true},
          {6, on, false, false},
          {7, on, false, false},
          {7, off, false, false},
          {8, off, false, true}}},
        {"bypass at exactly 0.5 counts as bypassed", 0, {{5, off, false, true}, {6, 0.5f, false, false}}},
        {"a failed repair shows READY at once and takes the count as seen",
         0,
         {{5, off, false, true}, {6, off, true, false}, {6, off, false, false}, {7, off, false, true}}},
        {"a bypass value that is not a number is not bypassed", 0, {{5, notANumber, false, true}}},
        {"the counter's reset by a new prepare shows as repair", 40000, {{0, off, false, true}}},
    };

    for (const auto& c : cases)
        run(c);
}
} // namespace
