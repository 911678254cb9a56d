#include "SpadeReconstruction.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

namespace ombrix
{

namespace
{
constexpr double twoPi = 6.283185307179586;
constexpr double sqrtTwo = 1.4142135623730951;

using Complex = SpadeReconstruction::Complex;

bool isPowerOfTwo(std::uint64_t n)
{
    return n != 0 && (n & (n - 1)) == 0;
}

std::uint64_t log2Exact(std::uint64_t powerOfTwo)
{
    std::uint64_t bits = 0;
    while ((std::uint64_t{1} << bits) < powerOfTwo)
        ++bits;
    return bits;
}

Complex multiply(Complex a, Complex b)
{
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// The FFT works on the interleaved (re, im) doubles of a vector of std::complex<double>, which the
// standard lays out as double[2] per element.
double* interleaved(std::vector<Complex>& v)
{
    return reinterpret_cast<double*>(v.data());
}

const double* interleaved(const std::vector<Complex>& v)
{
    return reinterpret_cast<const double*>(v.data());
}

// Forward radix-4 butterfly outputs; the inverse only exchanges the second and fourth, because
// +i·d and -i·d differ in sign only, so the caller swaps o1 and o3 for the inverse.
inline void butterfly4(double a0r, double a0i, double a1r, double a1i, double a2r, double a2i, double a3r, double a3i,
                       double* o0, double* o1, double* o2, double* o3)
{
    const double sumEvenR = a0r + a2r;
    const double sumEvenI = a0i + a2i;
    const double diffEvenR = a0r - a2r;
    const double diffEvenI = a0i - a2i;
    const double sumOddR = a1r + a3r;
    const double sumOddI = a1i + a3i;
    const double diffOddR = a1r - a3r;
    const double diffOddI = a1i - a3i;
    o0[0] = sumEvenR + sumOddR;
    o0[1] = sumEvenI + sumOddI;
    o2[0] = sumEvenR - sumOddR;
    o2[1] = sumEvenI - sumOddI;
    o1[0] = diffEvenR + diffOddI;
    o1[1] = diffEvenI - diffOddR;
    o3[0] = diffEvenR - diffOddI;
    o3[1] = diffEvenI + diffOddR;
}

// Within one group the butterflies touch disjoint entries (j + s·q differ for j < q), which the
// compiler cannot prove by itself; told so, it packs neighbouring butterflies into pairs of doubles.
#if defined(__clang__)
#define OMBRIX_INDEPENDENT_ITERATIONS _Pragma("clang loop vectorize(assume_safety)")
#elif defined(__GNUC__)
#define OMBRIX_INDEPENDENT_ITERATIONS _Pragma("GCC ivdep")
#else
#define OMBRIX_INDEPENDENT_ITERATIONS
#endif

// A complex array seen through its real and imaginary parts. Stride 2 with im = re + 1 is how a vector
// of std::complex<double> stores it; stride 1 with im = re + M is the split layout that analyze and
// synthesize use inside their scratch, where the pairs need no shuffling. The arithmetic of every
// butterfly is the same in both.
template <std::uint64_t Stride>
struct ComplexView
{
    double* re;
    double* im;
};

template <std::uint64_t Stride>
void swapPairs(ComplexView<Stride> x, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& swaps)
{
    for (const auto& [a, b] : swaps)
    {
        std::swap(x.re[Stride * a], x.re[Stride * b]);
        std::swap(x.im[Stride * a], x.im[Stride * b]);
    }
}

// One radix-4 group of q butterflies starting at g. The first butterfly forms no twiddle product.
// FixedQ, when not 0, is q known at compile time, so that short groups unroll completely.
template <std::uint64_t FixedQ, std::uint64_t Stride>
inline void radix4Group(ComplexView<Stride> x, std::uint64_t g, std::uint64_t runtimeQ, const double* twiddles,
                        bool inverse)
{
    const std::uint64_t q = FixedQ != 0 ? FixedQ : runtimeQ;
    const double* w1r = twiddles;
    const double* w1i = w1r + q;
    const double* w2r = w1i + q;
    const double* w2i = w2r + q;
    const double* w3r = w2i + q;
    const double* w3i = w3r + q;
    double* r0 = x.re + Stride * g;
    double* i0 = x.im + Stride * g;
    double* r1 = r0 + Stride * q;
    double* i1 = i0 + Stride * q;
    double* r2 = r1 + Stride * q;
    double* i2 = i1 + Stride * q;
    double* r3 = r2 + Stride * q;
    double* i3 = i2 + Stride * q;
    // (a0 - a2) + t and (a0 - a2) - t with t = -i·d; the inverse's t = +i·d only exchanges the two.
    double* outR1 = inverse ? r3 : r1;
    double* outI1 = inverse ? i3 : i1;
    double* outR3 = inverse ? r1 : r3;
    double* outI3 = inverse ? i1 : i3;

    const auto butterfly = [&](std::uint64_t at, double a1r, double a1i, double a2r, double a2i, double a3r, double a3i)
    {
        const double a0r = r0[at];
        const double a0i = i0[at];
        const double sumEvenR = a0r + a2r;
        const double sumEvenI = a0i + a2i;
        const double diffEvenR = a0r - a2r;
        const double diffEvenI = a0i - a2i;
        const double sumOddR = a1r + a3r;
        const double sumOddI = a1i + a3i;
        const double diffOddR = a1r - a3r;
        const double diffOddI = a1i - a3i;
        r0[at] = sumEvenR + sumOddR;
        i0[at] = sumEvenI + sumOddI;
        r2[at] = sumEvenR - sumOddR;
        i2[at] = sumEvenI - sumOddI;
        outR1[at] = diffEvenR + diffOddI;
        outI1[at] = diffEvenI - diffOddR;
        outR3[at] = diffEvenR - diffOddI;
        outI3[at] = diffEvenI + diffOddR;
    };

    butterfly(0, r1[0], i1[0], r2[0], i2[0], r3[0], i3[0]);
    OMBRIX_INDEPENDENT_ITERATIONS
    for (std::uint64_t j = 1; j < q; ++j)
    {
        const std::uint64_t at = Stride * j;
        const double c1r = r1[at];
        const double c1i = i1[at];
        const double c2r = r2[at];
        const double c2i = i2[at];
        const double c3r = r3[at];
        const double c3i = i3[at];
        butterfly(at, c1r * w1r[j] - c1i * w1i[j], c1r * w1i[j] + c1i * w1r[j], c2r * w2r[j] - c2i * w2i[j],
                  c2r * w2i[j] + c2i * w2r[j], c3r * w3r[j] - c3i * w3i[j], c3r * w3i[j] + c3i * w3r[j]);
    }
}

// One radix-2 group of h butterflies starting at g. The first butterfly forms no twiddle product.
template <std::uint64_t Stride>
inline void radix2Group(ComplexView<Stride> x, std::uint64_t g, std::uint64_t h, const double* twiddles)
{
    const double* wr = twiddles;
    const double* wi = wr + h;
    double* r0 = x.re + Stride * g;
    double* i0 = x.im + Stride * g;
    double* r1 = r0 + Stride * h;
    double* i1 = i0 + Stride * h;

    const auto butterfly = [&](std::uint64_t at, double br, double bi)
    {
        const double ar = r0[at];
        const double ai = i0[at];
        r0[at] = ar + br;
        i0[at] = ai + bi;
        r1[at] = ar - br;
        i1[at] = ai - bi;
    };

    butterfly(0, r1[0], i1[0]);
    OMBRIX_INDEPENDENT_ITERATIONS
    for (std::uint64_t j = 1; j < h; ++j)
    {
        const std::uint64_t at = Stride * j;
        const double cr = r1[at];
        const double ci = i1[at];
        butterfly(at, cr * wr[j] - ci * wi[j], cr * wi[j] + ci * wr[j]);
    }
}

// The first radix-4 stage: groups of four neighbours, no twiddles, one loop over all of them.
template <bool Inverse, std::uint64_t Stride>
void radix4FirstStage(ComplexView<Stride> x, std::uint64_t size)
{
    constexpr std::uint64_t slot1 = Inverse ? 3 : 1;
    constexpr std::uint64_t slot3 = Inverse ? 1 : 3;
    double* re = x.re;
    double* im = x.im;
    OMBRIX_INDEPENDENT_ITERATIONS
    for (std::uint64_t g = 0; g < size; g += 4)
    {
        const double a0r = re[Stride * g];
        const double a0i = im[Stride * g];
        const double a1r = re[Stride * (g + 1)];
        const double a1i = im[Stride * (g + 1)];
        const double a2r = re[Stride * (g + 2)];
        const double a2i = im[Stride * (g + 2)];
        const double a3r = re[Stride * (g + 3)];
        const double a3i = im[Stride * (g + 3)];
        const double sumEvenR = a0r + a2r;
        const double sumEvenI = a0i + a2i;
        const double diffEvenR = a0r - a2r;
        const double diffEvenI = a0i - a2i;
        const double sumOddR = a1r + a3r;
        const double sumOddI = a1i + a3i;
        const double diffOddR = a1r - a3r;
        const double diffOddI = a1i - a3i;
        re[Stride * g] = sumEvenR + sumOddR;
        im[Stride * g] = sumEvenI + sumOddI;
        re[Stride * (g + 2)] = sumEvenR - sumOddR;
        im[Stride * (g + 2)] = sumEvenI - sumOddI;
        re[Stride * (g + slot1)] = diffEvenR + diffOddI;
        im[Stride * (g + slot1)] = diffEvenI - diffOddR;
        re[Stride * (g + slot3)] = diffEvenR - diffOddI;
        im[Stride * (g + slot3)] = diffEvenI + diffOddR;
    }
}

// The first radix-2 stage: neighbouring pairs, no twiddles.
template <std::uint64_t Stride>
void radix2FirstStage(ComplexView<Stride> x, std::uint64_t size)
{
    double* re = x.re;
    double* im = x.im;
    OMBRIX_INDEPENDENT_ITERATIONS
    for (std::uint64_t g = 0; g < size; g += 2)
    {
        const double ar = re[Stride * g];
        const double ai = im[Stride * g];
        const double br = re[Stride * (g + 1)];
        const double bi = im[Stride * (g + 1)];
        re[Stride * g] = ar + br;
        im[Stride * g] = ai + bi;
        re[Stride * (g + 1)] = ar - br;
        im[Stride * (g + 1)] = ai - bi;
    }
}

// The stages of the unscaled transform of the first M entries, after the reordering. `twiddles` holds,
// stage after stage, the forward then the inverse twiddles, real and imaginary parts in separate runs.
template <std::uint64_t Stride>
void runStages(ComplexView<Stride> x, std::uint64_t size, bool radix4, const double* twiddles, bool inverse)
{
    if (radix4)
    {
        if (size >= 4)
        {
            if (inverse)
                radix4FirstStage<true>(x, size);
            else
                radix4FirstStage<false>(x, size);
            twiddles += 12;
        }
        for (std::uint64_t q = 4; 4 * q <= size; q *= 4)
        {
            const double* stage = twiddles + (inverse ? 6 * q : 0);
            if (q == 4)
                for (std::uint64_t g = 0; g < size; g += 16)
                    radix4Group<4>(x, g, q, stage, inverse);
            else
                for (std::uint64_t g = 0; g < size; g += 4 * q)
                    radix4Group<0>(x, g, q, stage, inverse);
            twiddles += 12 * q;
        }
        return;
    }
    if (size >= 2)
    {
        radix2FirstStage(x, size);
        twiddles += 4;
    }
    for (std::uint64_t h = 2; 2 * h <= size; h *= 2)
    {
        const double* stage = twiddles + (inverse ? 2 * h : 0);
        for (std::uint64_t g = 0; g < size; g += 2 * h)
            radix2Group(x, g, h, stage);
        twiddles += 4 * h;
    }
}

template <std::uint64_t Stride>
void scaleInverse(const SpadeReconstruction::RealFrame& plan, ComplexView<Stride> x)
{
    // M is a power of two, so multiplying by its exact reciprocal rounds exactly as dividing by it does.
    const double reciprocal = 1.0 / static_cast<double>(plan.halfSize);
    for (std::uint64_t n = 0; n < plan.frameLength / 2; ++n)
    {
        x.re[Stride * n] = x.re[Stride * n] * reciprocal;
        x.im[Stride * n] = x.im[Stride * n] * reciprocal;
    }
}

ComplexView<1> splitView(const SpadeReconstruction::RealFrame& plan, std::vector<Complex>& scratch)
{
    double* base = interleaved(scratch);
    return {base, base + plan.halfSize};
}
} // namespace

SpadeReconstruction::RealFrame::Radix4Twiddles::Radix4Twiddles(std::uint64_t count)
    : w1(count)
    , w2(count)
    , w3(count)
{
}

SpadeReconstruction::RealFrame::RealFrame(std::uint64_t frameLengthSamples, std::uint64_t oversampling,
                                          std::uint64_t fftSizeSamples)
{
    // Arguments are tested before anything is allocated: a wrong size must not cost a huge allocation,
    // and L * oversampling must not wrap around into a valid-looking size.
    const bool productFits =
        oversampling != 0 && frameLengthSamples <= std::numeric_limits<std::uint64_t>::max() / oversampling;
    const std::uint64_t n = fftSizeSamples != 0 ? fftSizeSamples : frameLengthSamples * oversampling;
    if (frameLengthSamples == 0 || frameLengthSamples % 2 != 0 || oversampling == 0 ||
        (fftSizeSamples == 0 && !productFits) || n < frameLengthSamples || !isPowerOfTwo(n))
        throw std::invalid_argument("SPADE FFT size must be a power of two");
    // The stage tables come to 2N doubles, and the users' FFT scratch is N complex values: an N beyond
    // what a vector of complex values can hold cannot be allocated, and says so before anything is.
    if (n > std::vector<Complex>().max_size())
        throw std::bad_alloc();

    frameLength = frameLengthSamples;
    fftSize = n;
    halfSize = n / 2;
    binCount = halfSize + 1;
    sqrtSize = std::sqrt(static_cast<double>(n));
    inverseSqrtSize = 1.0 / sqrtSize;

    analysisScale.assign(binCount, 0.0);
    binWeights.assign(binCount, 0.0);
    forwardSplit.assign(binCount, Complex{});
    inverseSplit.assign(binCount, Complex{});
    for (std::uint64_t k = 0; k < binCount; ++k)
    {
        const double weight = (k > 0 && k < halfSize) ? sqrtTwo : 1.0;
        binWeights[k] = weight;
        analysisScale[k] = weight * inverseSqrtSize;
        const double t = (static_cast<double>(k) * -twoPi) / static_cast<double>(n);
        forwardSplit[k] = {std::sin(t), -std::cos(t)};
        inverseSplit[k] = {std::sin(t), std::cos(t)};
    }

    std::uint64_t reduced = halfSize;
    while (reduced > 1 && reduced % 4 == 0)
        reduced /= 4;
    useRadix4 = reduced == 1;

    // fft reads only one plan; the other is left empty.
    if (useRadix4)
        buildRadix4Plan();
    else
        buildRadix2Plan();
    buildSplitLayout();
}

void SpadeReconstruction::RealFrame::buildSplitLayout()
{
    const auto append = [this](const std::vector<Complex>& table)
    {
        for (const Complex& w : table)
            stageTwiddles.push_back(w.real());
        for (const Complex& w : table)
            stageTwiddles.push_back(w.imag());
    };
    for (std::size_t s = 0; s < radix4Forward.size(); ++s)
    {
        for (const auto* twiddles : {&radix4Forward[s], &radix4Inverse[s]})
        {
            append(twiddles->w1);
            append(twiddles->w2);
            append(twiddles->w3);
        }
    }
    for (std::size_t s = 0; s < radix2Forward.size(); ++s)
    {
        append(radix2Forward[s]);
        append(radix2Inverse[s]);
    }

    // The swaps exchange entries pairwise, so entry i ends at the position it is swapped with.
    reorderedPosition.resize(halfSize);
    for (std::uint64_t i = 0; i < halfSize; ++i)
        reorderedPosition[i] = i;
    for (const auto& [a, b] : useRadix4 ? digitReversalSwaps : bitReversalSwaps)
    {
        reorderedPosition[a] = b;
        reorderedPosition[b] = a;
    }
}

void SpadeReconstruction::RealFrame::buildRadix2Plan()
{
    const std::uint64_t bits = log2Exact(halfSize);
    if (halfSize > 1)
    {
        for (std::uint64_t i = 1; i < halfSize; ++i)
        {
            std::uint64_t r = 0;
            for (std::uint64_t b = 0; b < bits; ++b)
                r |= ((i >> b) & 1) << (bits - 1 - b);
            if (i < r)
                bitReversalSwaps.emplace_back(i, r);
        }
    }

    for (std::uint64_t m = 2; m <= halfSize; m *= 2)
    {
        const double theta = -twoPi / static_cast<double>(m);
        const Complex step{std::cos(theta), std::sin(theta)};
        std::vector<Complex> forward(m / 2);
        std::vector<Complex> inverse(m / 2);
        forward[0] = {1.0, 0.0};
        // A running product, as the tables are defined: not a fresh sine and cosine per entry.
        for (std::uint64_t j = 1; j < m / 2; ++j)
            forward[j] = multiply(forward[j - 1], step);
        for (std::uint64_t j = 0; j < m / 2; ++j)
            inverse[j] = std::conj(forward[j]);
        radix2Forward.push_back(std::move(forward));
        radix2Inverse.push_back(std::move(inverse));
    }
}

void SpadeReconstruction::RealFrame::buildRadix4Plan()
{
    const std::uint64_t digits = log2Exact(halfSize) / 2;
    for (std::uint64_t j = 1; j < halfSize; ++j)
    {
        std::uint64_t r = 0;
        for (std::uint64_t d = 0; d < digits; ++d)
            r |= ((j >> (2 * d)) & 3) << (2 * (digits - 1 - d));
        if (j < r)
            digitReversalSwaps.emplace_back(j, r);
    }

    for (std::uint64_t m = 4; m <= halfSize; m *= 4)
    {
        const std::uint64_t q = m / 4;
        Radix4Twiddles forward(q);
        Radix4Twiddles inverse(q);
        for (std::uint64_t k = 0; k < q; ++k)
        {
            const double theta = (static_cast<double>(k) * -twoPi) / static_cast<double>(m);
            const double u = std::cos(theta);
            const double v = std::sin(theta);
            forward.w1[k] = {u, v};
            forward.w2[k] = {u * u - v * v, v * u + v * u};
            forward.w3[k] = multiply(forward.w2[k], forward.w1[k]);
            inverse.w1[k] = std::conj(forward.w1[k]);
            inverse.w2[k] = std::conj(forward.w2[k]);
            inverse.w3[k] = std::conj(forward.w3[k]);
        }
        radix4Forward.push_back(std::move(forward));
        radix4Inverse.push_back(std::move(inverse));
    }
}

void SpadeReconstruction::RealFrame::fft(std::vector<Complex>& data, bool inverse) const
{
    double* base = interleaved(data);
    const ComplexView<2> x{base, base + 1};
    swapPairs(x, useRadix4 ? digitReversalSwaps : bitReversalSwaps);
    runStages(x, halfSize, useRadix4, stageTwiddles.data(), inverse);
    if (inverse)
        scaleInverse(*this, x);
}

void SpadeReconstruction::RealFrame::analyze(const std::vector<double>& frame, std::vector<Complex>& coefficients,
                                             std::vector<Complex>& scratch) const
{
    if (frame.size() != frameLength || coefficients.size() != binCount || scratch.size() != fftSize)
        throw std::invalid_argument("SPADE analysis workspace mismatch");

    // The scratch's first M entries hold the packed frame in split layout, each pair of samples written
    // straight to its reordered position; entries M .. N - 1 stay as they are.
    const ComplexView<1> x = splitView(*this, scratch);
    const std::uint64_t packed = frameLength / 2;
    for (std::uint64_t n = 0; n < packed; ++n)
    {
        x.re[reorderedPosition[n]] = frame[2 * n];
        x.im[reorderedPosition[n]] = frame[2 * n + 1];
    }
    for (std::uint64_t n = packed; n < halfSize; ++n)
    {
        x.re[reorderedPosition[n]] = 0.0;
        x.im[reorderedPosition[n]] = 0.0;
    }
    runStages(x, halfSize, useRadix4, stageTwiddles.data(), false);

    const double* split = interleaved(forwardSplit);
    double* y = interleaved(coefficients);
    // Bin k combines d = x[k] with f = conj(x[M - k]); bins 0 and M both read x[0].
    const auto bin = [&](std::uint64_t k, std::uint64_t direct, std::uint64_t mirrored)
    {
        const double dr = x.re[direct];
        const double di = x.im[direct];
        const double fr = x.re[mirrored];
        const double fi = -x.im[mirrored];
        const double er = split[2 * k];
        const double ei = split[2 * k + 1];
        const double xr = dr - fr;
        const double xi = di - fi;
        const double pr = er * xr - ei * xi;
        const double pi = er * xi + ei * xr;
        y[2 * k] = ((pr + (fr + dr)) * 0.5) * analysisScale[k];
        y[2 * k + 1] = ((pi + (fi + di)) * 0.5) * analysisScale[k];
    };
    bin(0, 0, 0);
    for (std::uint64_t k = 1; k < halfSize; ++k)
        bin(k, k, halfSize - k);
    bin(halfSize, 0, 0);
}

void SpadeReconstruction::RealFrame::synthesize(const std::vector<Complex>& coefficients, std::vector<double>& frame,
                                                std::vector<Complex>& scratch) const
{
    if (coefficients.size() != binCount || frame.size() != frameLength || scratch.size() != fftSize)
        throw std::invalid_argument("SPADE adjoint workspace mismatch");

    const double* y = interleaved(coefficients);
    const double* split = interleaved(inverseSplit);
    const ComplexView<1> x = splitView(*this, scratch);
    // Each quotient y[k] / w[k] is used twice (as a at i = k, inside b at i = M - k), so they are formed
    // once, into the scratch's entries M .. N - 1, which the transform does not use. w is 1 at k = 0
    // and k = M, and y / 1 is y.
    double* quotient = interleaved(scratch) + 2 * halfSize;
    quotient[0] = y[0] / binWeights[0];
    quotient[1] = y[1] / binWeights[0];
    for (std::uint64_t k = 1; k < halfSize; ++k)
    {
        quotient[2 * k] = y[2 * k] / binWeights[k];
        quotient[2 * k + 1] = y[2 * k + 1] / binWeights[k];
    }
    const double lastR = y[2 * halfSize] / binWeights[halfSize];
    const double lastI = y[2 * halfSize + 1] / binWeights[halfSize];

    // Entry i combines a = y[i] / w[i] with b = conj(y[M - i] / w[M - i]).
    const auto entry = [&](std::uint64_t i, double ar, double ai, double br, double bi)
    {
        const double gr = split[2 * i];
        const double gi = split[2 * i + 1];
        const double xr = ar - br;
        const double xi = ai - bi;
        const double pr = gr * xr - gi * xi;
        const double pi = gr * xi + gi * xr;
        x.re[reorderedPosition[i]] = (pr + (br + ar)) * 0.5;
        x.im[reorderedPosition[i]] = (pi + (bi + ai)) * 0.5;
    };
    entry(0, quotient[0], quotient[1], lastR, -lastI);
    for (std::uint64_t i = 1; i < halfSize; ++i)
    {
        const std::uint64_t mirrored = halfSize - i;
        entry(i, quotient[2 * i], quotient[2 * i + 1], quotient[2 * mirrored], -quotient[2 * mirrored + 1]);
    }

    runStages(x, halfSize, useRadix4, stageTwiddles.data(), true);
    scaleInverse(*this, x);

    for (std::uint64_t n = 0; n < frameLength / 2; ++n)
    {
        frame[2 * n] = x.re[n] * sqrtSize;
        frame[2 * n + 1] = x.im[n] * sqrtSize;
    }
}

} // namespace ombrix
