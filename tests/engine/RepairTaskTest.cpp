/*
 * Tests how ScheduledOmbrixEngine schedules its pool of repair tasks: the pool that prepare
 * creates, a task started only for a hop whose centre holds clipping, the first free slot by
 * index, and what happens once every task is busy. A fixture feeds a quiet sine one sample at a
 * time through step, which plants clipped marks straight into the detector's mask ring for chosen
 * hops, and claimAllReady stands in for a repair thread holding tasks. Further tests cover the
 * audio thread's iteration credits and stagger, earliest-deadline order, how a finished estimate
 * is committed into the output ring, late commits, finishing at the deadline and allocation-free
 * processing.
 */
#include "AllocationCounter.h"
#include "ScheduledOmbrixEngine.h"
#include "Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <string>

using ombrix::ScheduledOmbrixEngine;
using TaskState = ScheduledOmbrixEngine::TaskState;

namespace
{

// Drives one engine at 44.1 kHz with a quiet sine that the detector never marks, and plants clipped
// marks by hand on chosen samples as they arrive, so that each test decides exactly which hops
// carry clipping.
class TaskFixture : public ::testing::Test
{
protected:
    void prepare(double phase = 0.0)
    {
        // Arguments are rate, repair seconds, iterations, stagger phase and FFT oversampling; the
        // phase is the only one that varies between tests.
        engine.prepare(44100.0, 0.06, 32, phase, 2);
        signal = ombrix::test::sine(44100.0, 441.0, 0.3, 200000);
    }

    // Marks the positive samples of the given hop's first quarter as clipped at +1.
    void markHop(std::uint64_t hop)
    {
        // Only records the hop; the marks themselves are written by step as that hop's samples
        // arrive.
        markedHops.insert(hop);
    }

    ScheduledOmbrixEngine::SampleResult step()
    {
        // The index is taken before processSample, because processing the sample advances written.
        const std::uint64_t index = engine.written;
        const auto result = engine.processSample(signal[index]);
        const std::uint64_t hop = index / engine.hopSize;
        // At 44.1 kHz a hop is 220 samples, so marking hop 10 sets the mask at each positive
        // sample among 2200..2254, its first 55 samples; the mask is written after processSample
        // has taken the sample and replaces whatever that ring slot held.
        if (markedHops.count(hop) != 0 && index % engine.hopSize < engine.hopSize / 4 && signal[index] > 0.0)
            engine.detector.mask[index & engine.detector.indexMask] = 1;
        return result;
    }

    void runUntilWritten(std::uint64_t count)
    {
        while (engine.written < count)
            step();
    }

    std::uint64_t hopStart(std::uint64_t hop) const
    {
        return hop * engine.hopSize;
    }

    ScheduledOmbrixEngine::Task* taskFor(std::uint64_t hop)
    {
        // Slots in the free state are skipped, so a slot that is not in use never matches a hop.
        for (auto& task : engine.tasks)
            if (task->state.load() != TaskState::free && task->frameStart == hopStart(hop))
                return task.get();
        return nullptr;
    }

    // Stands in for a repair thread that holds every ready task.
    void claimAllReady()
    {
        // tryClaim's result is ignored: it is called on every slot each time, and any task it
        // moves to claimed then gets no audio-thread steps in the tests below.
        for (auto& task : engine.tasks)
            ScheduledOmbrixEngine::tryClaim(*task);
    }

    ScheduledOmbrixEngine engine;
    std::vector<double> signal;
    // Hops whose first-quarter positive samples step marks as clipped.
    std::set<std::uint64_t> markedHops;
};

} // namespace

TEST_F(TaskFixture, TasksAreCreatedByPrepareAndFreedByReset)
{
    prepare();
    // Twenty tasks at 44.1 kHz, each with a 2048-point transform, the FFT size the supported-rate
    // table gives for 880-sample frames with oversampling 2.
    ASSERT_EQ(engine.tasks.size(), 20u);
    for (const auto& task : engine.tasks)
    {
        EXPECT_EQ(task->state.load(), TaskState::free);
        EXPECT_EQ(task->workspace.transform.fftSize, 2048u);
    }
    engine.prepare(7999.0, 0.06, 32, 0.0, 2);
    // At 7999 Hz detection is disabled and prepare leaves the pool empty.
    EXPECT_TRUE(engine.tasks.empty());
    for (double rate : {8000.0, 48000.0, 96000.0, 192000.0, 384000.0})
    {
        // Oversampling drops to 1 from 80 kHz on, keeping the FFT sizes in the supported-rate
        // table.
        engine.prepare(rate, 0.06, 32, 0.0, rate >= 80000.0 ? 1 : 2);
        EXPECT_EQ(engine.tasks.size(), 20u) << "rate " << rate;
    }
}

TEST_F(TaskFixture, OnlyAClippedCentreHopStartsATask)
{
    prepare();
    markHop(10);
    std::set<std::uint64_t> started;
    // The check runs after every call, so any task that is still in use at the end of a call is
    // recorded.
    for (std::uint64_t k = 0; k < 10000; ++k)
    {
        step();
        for (const auto& task : engine.tasks)
            if (task->state.load() != TaskState::free)
                started.insert(task->frameStart);
    }
    // Hops 9 and 11 hold the same marks outside their centre hop: they pass through.
    EXPECT_EQ(started, std::set<std::uint64_t>{hopStart(10)});
}

TEST_F(TaskFixture, WithEveryTaskBusyTheNextClippedHopPassesThroughValid)
{
    prepare();
    // Hops 5 to 30 carry clipping; every task that starts is then claimed by claimAllReady and
    // never released.
    for (std::uint64_t hop = 5; hop <= 30; ++hop)
        markHop(hop);

    // Hops 5..24 are twenty clipped hops and take the whole pool of twenty tasks, so hop 25 finds
    // none free.
    const std::uint64_t overflowHop = 25; // the 21st clipped hop
    std::uint64_t activeWhenScheduled = 0;
    // Runs until the sample being read has just left hop 25: at written = 5500 + 4385 + 221 the
    // read index is 5720, the first sample of hop 26.
    while (engine.written < hopStart(overflowHop) + engine.totalLatency + engine.hopSize + 1)
    {
        const std::uint64_t before = engine.nextFrameStart;
        const std::uint64_t activeBefore = engine.activeTasks;
        const auto result = step();
        claimAllReady();
        // nextFrameStart moving past hop 25's start means this call scheduled that hop;
        // activeTasks taken before the call shows how full the pool was at that moment.
        if (before == hopStart(overflowHop) && engine.nextFrameStart > before)
            activeWhenScheduled = activeBefore;

        if (engine.written > engine.totalLatency)
        {
            // written already counts this call's input, so the sample leaving now lies one latency
            // and one more behind; at written 4386 that is sample 0.
            const std::uint64_t read = engine.written - engine.totalLatency - 1;
            if (read / engine.hopSize == overflowHop)
            {
                // With no task for hop 25, its samples pass through valid and bit-identical to the
                // source.
                ASSERT_TRUE(result.valid) << "sample " << read;
                ASSERT_FALSE(result.repaired) << "sample " << read;
                ASSERT_EQ(result.outputSample, signal[read]);
            }
            else if (read / engine.hopSize >= 5 && read / engine.hopSize < overflowHop)
            {
                // Hops 5..24 belong to claimed tasks that never finish, so their samples leave not
                // valid.
                ASSERT_FALSE(result.valid) << "held task, sample " << read;
            }
        }
    }
    EXPECT_EQ(activeWhenScheduled, 20u);
    EXPECT_EQ(engine.activeTasks, 20u);
}

TEST_F(TaskFixture, TheFirstFreeTaskByIndexIsStarted)
{
    prepare();
    for (std::size_t t = 0; t < engine.tasks.size(); ++t)
        if (t != 3 && t != 7)
            engine.tasks[t]->state.store(TaskState::claimed);
    engine.activeTasks = engine.tasks.size() - 2;
    markHop(10);
    // Stepping until nextFrameStart passes hop 10's start guarantees that hop has been scheduled.
    while (engine.nextFrameStart <= hopStart(10))
        step();
    EXPECT_EQ(engine.tasks[3]->state.load(), TaskState::ready);
    EXPECT_EQ(engine.tasks[3]->frameStart, hopStart(10));
    // The deadline is the frame's start plus totalLatency: 2200 + 4385 = 6585.
    EXPECT_EQ(engine.tasks[3]->deadline, hopStart(10) + 4385);
    // Slot 7 is free too but stays unused, because slot 3 comes first by index.
    EXPECT_EQ(engine.tasks[7]->state.load(), TaskState::free);
}

TEST_F(TaskFixture, AudioThreadCreditsAndStagger)
{
    struct Case
    {
        const char* name;
        double phase;
        bool urgentAtOnce;           // urgency window widened so the task is urgent when it starts
        std::uint64_t firstStepCall; // counted from 1 at the first call with the task urgent
    };
    const Case cases[] = {
        {"phase 0, urgent from the start", 0.0, true, 7},
        {"phase 0.5 holds back 110 calls", 0.5, true, 117},
        {"phase 0, urgent near the deadline", 0.0, false, 7},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        prepare(c.phase);
        markedHops.clear();
        markHop(10);
        if (c.urgentAtOnce)
            engine.urgencyWindow = engine.totalLatency;
        while (engine.activeTasks == 0)
            step();
        auto* task = taskFor(10);
        ASSERT_NE(task, nullptr);
        // Only the staggered case starts counting down; phase 0 leaves the countdown at zero.
        EXPECT_EQ(engine.staggerCountdown, c.phase == 0.5 ? 109u : 0u);

        std::uint64_t urgentCalls = c.urgentAtOnce ? 1 : 0;
        while (task->workspace.iteration == 0)
        {
            // Without the widened window, counting begins at the first call whose coming written
            // (written + 1) brings the deadline inside the urgency window.
            if (!c.urgentAtOnce && urgentCalls == 0 && task->deadline <= engine.written + 1 + engine.urgencyWindow)
                urgentCalls = 1;
            else if (urgentCalls > 0)
                ++urgentCalls;
            step();
        }
        EXPECT_EQ(urgentCalls, c.firstStepCall);
        // Each step costs one hop of credit: 7 calls at 32 give 224, the step spends 220 and
        // leaves 4.
        EXPECT_EQ(engine.iterationCredits, 7 * 32 - 220u);

        // The whole frame takes about one hop of calls, and the engine is idle afterwards.
        std::uint64_t calls = 0;
        while (engine.activeTasks != 0)
        {
            step();
            ++calls;
        }
        // 32 iterations at 220 credits each need 7040 credits, 220 calls at 32; seven of those
        // calls came before the first step, so about 213 remain.
        EXPECT_NEAR(static_cast<double>(calls), 220.0 - 7.0, 8.0);
        EXPECT_EQ(engine.iterationCredits, 0u);
        EXPECT_EQ(engine.staggerCountdown, 0u);
        engine.prepare(44100.0, 0.06, 32, 0.0, 2);
    }
}

TEST_F(TaskFixture, EarliestDeadlineGetsTheSteps)
{
    prepare();
    markHop(10);
    markHop(11);
    while (engine.activeTasks < 2)
        step();
    // From now on both tasks are urgent, so deadlines alone decide which task gets the steps.
    engine.urgencyWindow = engine.totalLatency; // both urgent from now on
    auto* early = taskFor(10);
    auto* late = taskFor(11);
    ASSERT_NE(early, nullptr);
    ASSERT_NE(late, nullptr);
    while (early->state.load() != TaskState::free)
    {
        step();
        // While hop 10's task, the earlier deadline, is still in use, hop 11's task must get no
        // iteration at all.
        ASSERT_EQ(late->workspace.iteration, 0u);
    }
    // Once the early task is freed, hop 11's task must start receiving steps; the loop below ends
    // only if it does.
    step();
    while (late->workspace.iteration == 0)
        step();
    SUCCEED();
}

TEST_F(TaskFixture, ATaskHeldByTheRepairThreadGetsNoAudioThreadStep)
{
    prepare();
    engine.urgencyWindow = engine.totalLatency;
    markHop(10);
    while (engine.activeTasks == 0)
        step();
    auto* task = taskFor(10);
    // Stops one call short of a full hop's credit, so the next call would step the task if it were
    // not held.
    while (engine.iterationCredits + engine.creditPerSample < engine.hopSize)
        step();
    const auto creditsBefore = engine.iterationCredits;

    ASSERT_TRUE(ScheduledOmbrixEngine::tryClaim(*task));
    step();
    EXPECT_EQ(engine.iterationCredits, 0u); // no candidate: unspent credit is dropped
    EXPECT_EQ(task->workspace.iteration, 0u);
    EXPECT_EQ(task->state.load(), TaskState::claimed);

    // Released to ready with the credit restored, a direct runAudioThreadIterations adds one
    // call's credit and spends one hop on the task.
    task->state.store(TaskState::ready);
    engine.iterationCredits = creditsBefore;
    engine.runAudioThreadIterations();
    EXPECT_EQ(task->workspace.iteration, 1u);
    EXPECT_EQ(engine.iterationCredits, creditsBefore + engine.creditPerSample - engine.hopSize);
}

TEST_F(TaskFixture, CommitReplacesOnlyBeyondTheClippedValue)
{
    struct Case
    {
        const char* name;
        double source;
        std::int8_t sign;
        double rebuilt;
        double expected;
        bool repaired;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"positive clip rebuilt higher", 0.98, 1, 1.3, 1.3, true},
        {"positive clip rebuilt lower", 0.98, 1, 0.9, 0.98, true},
        {"negative clip rebuilt lower", -0.98, -1, -1.3, -1.3, true},
        {"negative clip rebuilt higher", -0.98, -1, -0.9, -0.98, true},
        {"non-finite reconstruction", 0.98, 1, nan, 0.98, true},
        {"infinite reconstruction", 0.98, 1, INFINITY, 0.98, true},
        {"unmarked sample keeps its source", 0.5, 0, 2.0, 0.5, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        prepare();
        // 3000 constant samples fill the source ring, including the frame starting at 2200 planted
        // below.
        for (int k = 0; k < 3000; ++k)
            engine.processSample(c.source);
        auto& task = *engine.tasks[0];
        task.frameStart = 2200; // not read yet: the output has reached 3000 - 4385 < 0
        task.deadline = task.frameStart + engine.totalLatency;
        auto& workspace = task.workspace;
        // Setting started and finished in the workspace, and finished in the task state, makes the
        // task look done without running any iteration.
        workspace.started = true;
        workspace.finished = true;
        for (std::uint64_t i = 0; i < engine.hopSize; ++i)
        {
            workspace.mask[engine.centreOffset + i] = c.sign;
            // The estimate is stored already multiplied by the window, so a commit that gives back
            // c.rebuilt has divided the window out.
            workspace.estimate[engine.centreOffset + i] = c.rebuilt * engine.window[engine.centreOffset + i];
        }
        task.state.store(TaskState::finished);
        engine.activeTasks = 1;
        engine.collectCompletedTasks();

        EXPECT_EQ(task.state.load(), TaskState::free);
        EXPECT_EQ(engine.activeTasks, 0u);
        for (std::uint64_t i = 0; i < engine.hopSize; ++i)
        {
            const std::uint64_t slot = (task.frameStart + i) & engine.ringMask;
            // The ready stamp is the sample's index plus one, 2201 for sample 2200.
            ASSERT_EQ(engine.readyRing[slot], task.frameStart + i + 1);
            ASSERT_NEAR(engine.outputRing[slot], c.expected, 1e-12) << "offset " << i;
            // A marked sample counts as repaired even when the source was kept because the rebuilt
            // value fell inside the clip.
            ASSERT_EQ(engine.repairedFlags[slot] != 0, c.repaired);
        }
    }
}

TEST_F(TaskFixture, ALateCommitSkipsExactlyTheSamplesAlreadyRead)
{
    prepare();
    markHop(10);
    while (engine.activeTasks == 0)
        step();
    auto* task = taskFor(10);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(ScheduledOmbrixEngine::tryClaim(*task)); // held by the "repair thread"

    const std::uint64_t first = task->frameStart;
    std::vector<ScheduledOmbrixEngine::SampleResult> results(engine.hopSize);
    // The task stays held until written = deadline + 2, so hop 10's samples 0 and 1 leave before
    // any commit.
    while (engine.written < task->deadline + 2)
    {
        const auto r = step();
        // Results are stored by their offset within hop 10 once the read index reaches the frame
        // start.
        if (engine.written > engine.totalLatency && engine.written - engine.totalLatency - 1 >= first)
            results[engine.written - engine.totalLatency - 1 - first] = r;
    }
    // Finish it as the holder and release, so the next call (written = deadline + 3) commits.
    while (!task->workspace.finished)
        ombrix::SpadeReconstruction::advanceFrameInPlace(task->workspace, 1);
    task->state.store(TaskState::finished);
    while (engine.written < first + engine.totalLatency + engine.hopSize)
    {
        const auto r = step();
        results[engine.written - engine.totalLatency - 1 - first] = r;
    }
    for (std::uint64_t i = 0; i < engine.hopSize; ++i)
    {
        SCOPED_TRACE("offset " + std::to_string(i));
        // Samples 0, 1 and 2 leave at written = deadline + 1, + 2 and + 3, and the commit only
        // happens in the third of those calls, so offset 2 still counts as already read; from
        // offset 3 on every sample is valid.
        EXPECT_EQ(results[i].valid, i >= 3);
        if (i >= 3)
        {
            // Valid samples are flagged repaired exactly where the task's mask marked clipping.
            EXPECT_EQ(results[i].repaired, task->workspace.mask[engine.centreOffset + i] != 0);
        }
    }
}

// Offline, a task that the repair thread held until just before its deadline is finished by the audio
// thread in the call in which written reaches the deadline, so its whole hop leaves repaired; in real
// time the same task is late. A repair thread that stopped while it held the task ends the wait: the
// task stays held and its hop leaves as not valid.
TEST_F(TaskFixture, FinishingTasksAtTheirDeadline)
{
    // One row: whether tasks are finished at their deadline, whether the repair thread's stop flag
    // is set, whether the task is released before the deadline, and whether the whole hop must
    // leave valid.
    struct Case
    {
        const char* name;
        bool finishAtDeadline;
        bool workerStopped;
        bool releasedBeforeDeadline;
        bool wholeHopValid;
    };
    const Case cases[] = {
        {"offline: finished at the deadline", true, false, true, true},
        {"real time: the held task is late", false, false, true, false},
        {"offline, the worker stopped while it held the task", true, true, false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        prepare();
        std::atomic<bool> stopped{c.workerStopped};
        // The flag is passed by pointer; a set flag means the worker stopped, and then a task it
        // still holds is not waited for.
        engine.setFinishTasksAtDeadline(c.finishAtDeadline, &stopped);
        // Assigned rather than added, so each case marks hop 10 only.
        markedHops = {10};
        while (engine.activeTasks == 0)
            step();
        auto* task = taskFor(10);
        ASSERT_NE(task, nullptr);
        ASSERT_TRUE(ScheduledOmbrixEngine::tryClaim(*task));

        const std::uint64_t first = task->frameStart;
        const std::uint64_t deadline = task->deadline;
        // The task is held until one call before its deadline, with no iteration run yet.
        while (engine.written < deadline - 1)
            step();
        ASSERT_EQ(task->workspace.iteration, 0u);
        if (c.releasedBeforeDeadline)
            task->state.store(TaskState::ready);

        std::vector<ScheduledOmbrixEngine::SampleResult> results(engine.hopSize);
        while (engine.written < first + engine.totalLatency + engine.hopSize)
        {
            const auto r = step();
            if (engine.written == deadline && c.finishAtDeadline && !c.workerStopped)
            {
                // In the offline mode the audio thread runs the task to the end and commits it in
                // the call where written reaches the deadline.
                EXPECT_EQ(task->state.load(), TaskState::free) << "committed in the deadline's call";
            }
            if (engine.written > first + engine.totalLatency)
                results[engine.written - engine.totalLatency - 1 - first] = r;
        }
        // Offset 0 is read at written = deadline + 1, so it shows whether the commit came in time.
        EXPECT_EQ(results[0].valid, c.wholeHopValid);
        if (c.wholeHopValid)
        {
            for (std::uint64_t i = 0; i < engine.hopSize; ++i)
            {
                ASSERT_TRUE(results[i].valid) << "offset " << i;
                // The planted marks are the positive first-quarter samples, so exactly those come
                // out repaired.
                ASSERT_EQ(results[i].repaired, signal[first + i] > 0.0 && i < engine.hopSize / 4) << "offset " << i;
            }
        }
        if (c.workerStopped)
        {
            // A stopped worker never released the task, so it stays claimed and its hop leaves not
            // valid.
            EXPECT_EQ(task->state.load(), TaskState::claimed);
        }
    }
}

TEST(RepairTasksRealTime, SchedulingAndAudioThreadIterationsAllocateNothing)
{
    ScheduledOmbrixEngine engine;
    engine.prepare(44100.0, 0.06, 32, 0.0, 2);
    const auto clipped =
        ombrix::test::hardClip(ombrix::test::chord(44100.0, {220.0, 277.18, 329.63, 440.0}, 1.0, 44100 * 3), 0.5);
    ombrix::test::ScopedAllocationCounter counter;
    std::uint64_t repaired = 0;
    for (double x : clipped)
        repaired += engine.processSample(x).repaired ? 1 : 0;
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_GT(repaired, 0u);
}
