#pragma once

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
        double level = 0.0;
        double tolerance = 0.0;
        std::uint64_t start = 0;
        std::uint64_t until = 0;
        std::uint64_t runStart = 0;
        bool active = false;
        bool inRun = false;
    };

    static constexpr std::size_t maxRecords = 4096;

    void prepare(double sampleRate, std::uint64_t analysisInterval);
    void reset();
    void pushSample(double x);
    double inputAt(std::uint64_t index) const;
    std::int8_t maskAt(std::uint64_t index) const;

    void analyzePending();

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
    std::uint64_t finalizedUntil = 0;
    std::uint64_t scanPosition = 0;
    std::vector<double> input;
    std::vector<std::int8_t> mask;
    std::vector<Plateau> plateaus;
    std::vector<CeilingRegion> ceilings;

private:
    bool isHeld(std::uint64_t index) const noexcept
    {
        return index < written && written - index <= capacity;
    }

    void advanceCeilings(std::uint64_t index);
    void pruneRecords(std::uint64_t limit);
};

} // namespace ombrix
