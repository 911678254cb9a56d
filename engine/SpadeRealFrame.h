#pragma once

// Include SpadeReconstruction.h rather than this header: the transform is nested in that class.
#include "SpadeReconstruction.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace ombrix
{

// Maps a real frame of L samples to the weighted half spectrum (M + 1 bins) of the frame zero-padded
// to N samples, and back. The weights make the pair a Parseval tight frame. Both directions run one
// complex FFT of M = N / 2 points over the frame packed two samples per complex value. All tables
// are built by the constructor; fft, analyze and synthesize allocate nothing.
class SpadeReconstruction::RealFrame
{
public:
    struct Radix4Twiddles
    {
        explicit Radix4Twiddles(std::uint64_t count);

        std::vector<Complex> w1;
        std::vector<Complex> w2;
        std::vector<Complex> w3;
    };

    // fftSize 0 means frameLength * oversampling.
    RealFrame(std::uint64_t frameLengthSamples, std::uint64_t oversampling, std::uint64_t fftSizeSamples);

    // Transforms data[0 .. M - 1] in place; the inverse also divides data[0 .. L/2 - 1] by M, the only
    // entries that synthesis reads. Checks nothing: data must hold at least M entries.
    void fft(std::vector<Complex>& data, bool inverse) const;

    // frame: L samples; coefficients: M + 1 bins; scratch: N entries.
    void analyze(const std::vector<double>& frame, std::vector<Complex>& coefficients,
                 std::vector<Complex>& scratch) const;
    void synthesize(const std::vector<Complex>& coefficients, std::vector<double>& frame,
                    std::vector<Complex>& scratch) const;

    std::uint64_t frameLength = 0;
    std::uint64_t fftSize = 0;
    std::uint64_t halfSize = 0;
    std::uint64_t binCount = 0;
    double inverseSqrtSize = 0.0;
    double sqrtSize = 0.0;
    std::vector<double> analysisScale;
    std::vector<double> binWeights;
    std::vector<Complex> forwardSplit;
    std::vector<Complex> inverseSplit;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bitReversalSwaps;
    std::vector<std::vector<Complex>> radix2Forward;
    std::vector<std::vector<Complex>> radix2Inverse;
    bool useRadix4 = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> digitReversalSwaps;
    std::vector<Radix4Twiddles> radix4Forward;
    std::vector<Radix4Twiddles> radix4Inverse;

private:
    void buildRadix2Plan();
    void buildRadix4Plan();
    void buildSplitLayout();

    // The stage twiddles again, per stage and direction with real and imaginary parts in runs of their
    // own, and the reordering as one position per entry: analyze and synthesize write their entries
    // straight to the reordered positions and run the stages without gathers.
    std::vector<double> stageTwiddles;
    std::vector<std::uint64_t> reorderedPosition;
};

} // namespace ombrix
