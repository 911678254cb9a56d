#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ombrix
{

// Finds the samples of one channel that were clipped at a flat ceiling. Input and mask live in
// two rings addressed by absolute sample index; the mask below finalizedUntil never changes.
// Audio thread only (prepare and reset run on the message thread while nothing processes).
class StreamingCeilingDetector
{
public:
    // An accepted plateau; the search also hands its candidates to the classifier in this form
    // (only start, end and level are set then).
    struct Plateau
    {
        std::uint64_t start = 0;
        std::uint64_t end = 0; // one past the last sample of the run
        std::uint64_t contextStart = 0;
        std::uint64_t contextEnd = 0;
        double level = 0.0;
        double tolerance = 0.0;
    };

    struct CeilingRegion
    {
        double level = 0.0;     // its sign is the ceiling's polarity
        double tolerance = 0.0; // grows, at most half of |level|
        std::uint64_t start = 0;
        std::uint64_t until = 0; // one past the last index examined
        std::uint64_t runStart = 0;
        bool active = false;
        bool inRun = false;
    };

    // Room reserved in prepare for each record list; the lists never grow past it.
    static constexpr std::size_t maxRecords = 4096;

    // Message thread, while nothing processes.
    void prepare(double sampleRate, std::uint64_t analysisInterval);
    void reset();

    void pushSample(double x);

    double inputAt(std::uint64_t index) const
    {
        if (!isHeld(index))
            throwInputGone();
        return input[index & indexMask];
    }
    std::int8_t maskAt(std::uint64_t index) const;

    double baseTolerance(double v) const noexcept
    {
        return std::abs(v) * 1e-7 + 1e-12;
    }
    double levelTolerance(double v) const noexcept
    {
        const double base = baseTolerance(v);
        if (sampleRate < 80000.0)
            return base;
        return std::max(std::abs(v) * 0.02 + 0.001, base);
    }

    // Plateau search and classification. A flat run is one found with the narrow tolerance that the
    // search uses below 80 kHz; it is classified as below 80 kHz at every rate, with one test more
    // from 80 kHz for the crests of smooth tones stored with 24 bits.
    void analyzePending();
    bool classifyPlateau(const Plateau& candidate, double runTolerance, double quantStep, bool flatRun = false) const;
    void pruneRecords(std::uint64_t searchLimit);

    // Registration, ceilings and mask writes.
    void registerPlateau(const Plateau& plateau);
    void confirmCeiling(const Plateau& plateau, std::uint64_t anchor);
    void advanceCeilings(std::uint64_t index);
    void scanCeiling(CeilingRegion& ceiling, std::uint64_t from, std::uint64_t to);
    void markFlatRuns(std::uint64_t from, std::uint64_t to, double level, double tolerance);
    void markClipped(std::uint64_t from, std::uint64_t to, double level);

    // Settings for 44100 Hz with an interval of 220 until the first prepare.
    double sampleRate = 44100.0;
    std::uint64_t analysisInterval = 220;
    std::uint64_t contextRadius = 880;
    std::uint64_t maxPlateauLength = 89;
    std::uint64_t flatnessRadius = 177;
    std::uint64_t plateauMemory = 44100;
    std::uint64_t ceilingHold = 88200;
    std::uint64_t capacity = 0;
    std::uint64_t indexMask = 0;
    std::uint64_t written = 0;
    std::uint64_t nextAnalysisAt = 0;
    std::uint64_t finalizedUntil = 0; // read by the engine's scheduler
    std::uint64_t scanPosition = 0;
    std::vector<double> input;
    std::vector<std::int8_t> mask;
    // The search registers plateaus in order of start, end and context end; whoever fills the
    // list directly must keep that order.
    std::vector<Plateau> plateaus;       // oldest first
    std::vector<CeilingRegion> ceilings; // oldest first

private:
    bool isHeld(std::uint64_t index) const noexcept
    {
        return index < written && written - index <= capacity;
    }
    [[noreturn]] static void throwInputGone();
    void requireHeld(std::uint64_t first, std::uint64_t last) const
    {
        if (first < last && !(isHeld(first) && last <= written))
            throwInputGone();
    }

    // Calls visit(samples, firstIndex, count) for the held range [first, last) in index order,
    // one contiguous stretch of the ring at a time, until visit returns true.
    template <typename Visit>
    void visitStretches(std::uint64_t first, std::uint64_t last, Visit&& visit) const
    {
        while (first < last)
        {
            const std::uint64_t slot = first & indexMask;
            const std::uint64_t count = std::min(last - first, capacity - slot);
            if (visit(input.data() + slot, first, count))
                return;
            first += count;
        }
    }

    // The first index of the held range [first, last) whose sample satisfies test, else last.
    template <typename Test>
    std::uint64_t findFirst(std::uint64_t first, std::uint64_t last, Test&& test) const
    {
        std::uint64_t found = last;
        visitStretches(first, last,
                       [&](const double* samples, std::uint64_t index, std::uint64_t count)
                       {
                           for (std::uint64_t k = 0; k < count; ++k)
                           {
                               if (test(samples[k]))
                               {
                                   found = index + k;
                                   return true;
                               }
                           }
                           return false;
                       });
        return found;
    }

    bool anyBeyond(std::uint64_t first, std::uint64_t last, double polarity, double limit) const;
    bool examineSample(CeilingRegion& ceiling, std::uint64_t index, double x);
    double quantisationStepAt(std::uint64_t searchPosition);
    std::uint64_t wideRunEnd(std::uint64_t start, double level, double tolerance, std::uint64_t shortest) const;
    bool agreementConfirms(const Plateau& plateau, std::uint64_t& anchor) const;

    // The search position never moves back, so each sample's place on the 16-bit grid is
    // computed once: every index below gridCursor has been tested, and offGridEnd is one past
    // the last of them that lies off the grid (0 when none did).
    std::uint64_t gridCursor = 0;
    std::uint64_t offGridEnd = 0;

    // From 80 kHz: no wide run is taken as a plateau before this index, ceilingHold after the end of
    // the last flat plateau registered.
    std::uint64_t wideRunsHeldUntil = 0;

    // True while every plateau was registered after the previous one in start, end and context
    // end, as the search registers them; agreement and pruning then need not visit the whole list.
    bool plateausInOrder = true;
};

} // namespace ombrix
