#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace ombrix
{

// Sparse audio declipping (analysis SPADE) of one windowed frame.
class SpadeReconstruction
{
public:
    // Storage only: products are written out by hand so that their rounding is fixed.
    using Complex = std::complex<double>;

    struct Config
    {
        std::uint64_t frameLength = 2048;
        std::uint64_t hopSize = 512;
        std::uint64_t oversampling = 2;
        std::uint64_t fftSize = 0; // 0: frameLength * oversampling
        std::uint64_t sparsityStep = 4;
        std::uint64_t sparsityEvery = 3;
        std::uint64_t maxIterations = 600;
        double tolerance = 1e-4;
        bool useTolerance = true;
    };

    class RealFrame;
    struct FrameWorkspace;

    // Throws std::invalid_argument for the first check that fails; changes nothing.
    static void validateFrame(const std::vector<double>& frame, const std::vector<std::int8_t>& mask,
                              const Config& config, const FrameWorkspace& workspace);

    // Loads a frame. It refuses what validateFrame refuses, before touching the workspace, so a
    // caller that skipped validation cannot corrupt it. Allocates nothing.
    static void startFrame(const std::vector<double>& frame, const std::vector<std::int8_t>& mask, const Config& config,
                           FrameWorkspace& workspace);

    // Runs at most `budget` iterations; the call that reaches the last one also finalises the frame.
    // Allocates nothing. Callers make sure the frame is started and not yet finished.
    static void advanceFrameInPlace(FrameWorkspace& workspace, std::uint64_t budget);

    SpadeReconstruction() = delete;
};

} // namespace ombrix

// The workspace holds the transform by value, so the transform must be complete first.
#include "SpadeRealFrame.h"

namespace ombrix
{

// One frame's reconstruction state. Every vector has its final length from construction, so loading
// and iterating never allocate. Used by one thread at a time, handed over by its task's state byte.
struct SpadeReconstruction::FrameWorkspace
{
    explicit FrameWorkspace(const Config& frameConfig);

    RealFrame transform;
    std::vector<Complex> coefficients;   // A x for the current estimate
    std::vector<Complex> dual;           // u
    std::vector<Complex> sparse;         // z kept on the support, zero elsewhere
    std::vector<Complex> work;           // z = A x + u, later sparse - u
    std::vector<Complex> fftBuffer;      // N entries, scratch of the transform
    std::vector<double> estimate;        // x
    std::vector<double> synthesis;       // A*(sparse - u)
    std::vector<double> observed;        // the windowed frame as loaded
    std::vector<double> magnitudes;      // |z|^2 per bin
    std::vector<std::int8_t> mask;       // +1, -1 clipped at that sign; 0 observed
    std::vector<std::uint64_t> order;    // first `support` entries: bins kept by the last selection
    std::vector<std::uint64_t> identity; // 0 .. B - 1
    std::vector<std::uint64_t> clippedIndices;
    Config config;
    std::uint64_t iteration = 0;
    std::uint64_t support = 0;
    std::uint64_t clippedCount = 0;
    double normaliser = 1.0;
    bool started = false;
    bool finished = false;
    bool converged = false;
};

} // namespace ombrix
