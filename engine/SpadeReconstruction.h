#pragma once

#include <cstdint>

namespace ombrix
{

// Sparse audio declipping (analysis SPADE) of one windowed frame.
class SpadeReconstruction
{
public:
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

    SpadeReconstruction() = delete;
};

} // namespace ombrix
