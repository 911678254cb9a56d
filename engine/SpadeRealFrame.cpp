#include "SpadeReconstruction.h"

#include <algorithm>
#include <cmath>
#include <limits>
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
    while ((std::uint64_t {1} << bits) < powerOfTwo)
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
inline void butterfly4(double a0r, double a0i, double a1r, double a1i, double a2r, double a2i, double a3r,
                       double a3i, double* o0, double* o1, double* o2, double* o3)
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

    frameLength = frameLengthSamples;
    fftSize = n;
    halfSize = n / 2;
    binCount = halfSize + 1;
    sqrtSize = std::sqrt(static_cast<double>(n));
    inverseSqrtSize = 1.0 / sqrtSize;

    analysisScale.assign(binCount, 0.0);
    binWeights.assign(binCount, 0.0);
    forwardSplit.assign(binCount, Complex {});
    inverseSplit.assign(binCount, Complex {});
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
        const Complex step {std::cos(theta), std::sin(theta)};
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
    double* x = interleaved(data);
    if (useRadix4)
        radix4(x, inverse);
    else
        radix2(x, inverse);

    if (inverse)
    {
        // M is a power of two, so multiplying by its exact reciprocal rounds exactly as dividing by it.
        const double reciprocal = 1.0 / static_cast<double>(halfSize);
        for (std::uint64_t i = 0; i < frameLength; ++i)
            x[i] = x[i] * reciprocal;
    }
}

void SpadeReconstruction::RealFrame::radix4(double* x, bool inverse) const
{
    for (const auto& [a, b] : digitReversalSwaps)
    {
        std::swap(x[2 * a], x[2 * b]);
        std::swap(x[2 * a + 1], x[2 * b + 1]);
    }

    const std::vector<Radix4Twiddles>& stages = inverse ? radix4Inverse : radix4Forward;
    std::uint64_t q = 1;
    for (const Radix4Twiddles& stage : stages)
    {
        const std::uint64_t m = 4 * q;
        const double* w1 = interleaved(stage.w1);
        const double* w2 = interleaved(stage.w2);
        const double* w3 = interleaved(stage.w3);
        for (std::uint64_t g = 0; g < halfSize; g += m)
        {
            double* p0 = x + 2 * g;
            double* p1 = p0 + 2 * q;
            double* p2 = p1 + 2 * q;
            double* p3 = p2 + 2 * q;
            double* o1 = inverse ? p3 : p1;
            double* o3 = inverse ? p1 : p3;
            butterfly4(p0[0], p0[1], p1[0], p1[1], p2[0], p2[1], p3[0], p3[1], p0, o1, p2, o3);
            for (std::uint64_t j = 1; j < q; ++j)
            {
                const std::uint64_t r = 2 * j;
                const double b1r = p1[r] * w1[r] - p1[r + 1] * w1[r + 1];
                const double b1i = p1[r] * w1[r + 1] + p1[r + 1] * w1[r];
                const double b2r = p2[r] * w2[r] - p2[r + 1] * w2[r + 1];
                const double b2i = p2[r] * w2[r + 1] + p2[r + 1] * w2[r];
                const double b3r = p3[r] * w3[r] - p3[r + 1] * w3[r + 1];
                const double b3i = p3[r] * w3[r + 1] + p3[r + 1] * w3[r];
                butterfly4(p0[r], p0[r + 1], b1r, b1i, p2[r], p2[r + 1], b3r, b3i, p0 + r, o1 + r, p2 + r, o3 + r);
            }
        }
        q = m;
    }
}

void SpadeReconstruction::RealFrame::radix2(double* x, bool inverse) const
{
    for (const auto& [a, b] : bitReversalSwaps)
    {
        std::swap(x[2 * a], x[2 * b]);
        std::swap(x[2 * a + 1], x[2 * b + 1]);
    }

    const std::vector<std::vector<Complex>>& stages = inverse ? radix2Inverse : radix2Forward;
    std::uint64_t h = 1;
    for (const std::vector<Complex>& stage : stages)
    {
        const double* w = interleaved(stage);
        for (std::uint64_t g = 0; g < halfSize; g += 2 * h)
        {
            double* p0 = x + 2 * g;
            double* p1 = p0 + 2 * h;
            const double a0r = p0[0];
            const double a0i = p0[1];
            const double b0r = p1[0];
            const double b0i = p1[1];
            p0[0] = a0r + b0r;
            p0[1] = a0i + b0i;
            p1[0] = a0r - b0r;
            p1[1] = a0i - b0i;
            for (std::uint64_t j = 1; j < h; ++j)
            {
                const std::uint64_t r = 2 * j;
                const double ar = p0[r];
                const double ai = p0[r + 1];
                const double br = p1[r] * w[r] - p1[r + 1] * w[r + 1];
                const double bi = p1[r] * w[r + 1] + p1[r + 1] * w[r];
                p0[r] = ar + br;
                p0[r + 1] = ai + bi;
                p1[r] = ar - br;
                p1[r + 1] = ai - bi;
            }
        }
        h *= 2;
    }
}

void SpadeReconstruction::RealFrame::analyze(const std::vector<double>& frame, std::vector<Complex>& coefficients,
                                             std::vector<Complex>& scratch) const
{
    if (frame.size() != frameLength || coefficients.size() != binCount || scratch.size() != fftSize)
        throw std::invalid_argument("SPADE analysis workspace mismatch");

    double* s = interleaved(scratch);
    std::copy(frame.begin(), frame.end(), s);
    std::fill(s + frameLength, s + 2 * halfSize, 0.0);
    fft(scratch, false);

    const double* split = interleaved(forwardSplit);
    double* y = interleaved(coefficients);
    // Bin k combines d = s[k] with f = conj(s[M - k]); bins 0 and M both read s[0].
    const auto bin = [&](std::uint64_t k, std::uint64_t direct, std::uint64_t mirrored)
    {
        const double dr = s[2 * direct];
        const double di = s[2 * direct + 1];
        const double fr = s[2 * mirrored];
        const double fi = -s[2 * mirrored + 1];
        const double xr = dr - fr;
        const double xi = di - fi;
        const double er = split[2 * k];
        const double ei = split[2 * k + 1];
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
    double* s = interleaved(scratch);
    // Entry i combines a = y[i] / w[i] with b = conj(y[M - i] / w[M - i]).
    const auto entry = [&](std::uint64_t i, double ar, double ai, double br, double bi)
    {
        const double xr = ar - br;
        const double xi = ai - bi;
        const double gr = split[2 * i];
        const double gi = split[2 * i + 1];
        const double pr = gr * xr - gi * xi;
        const double pi = gr * xi + gi * xr;
        s[2 * i] = (pr + (br + ar)) * 0.5;
        s[2 * i + 1] = (pi + (bi + ai)) * 0.5;
    };
    {
        const double ar = y[0] / binWeights[0];
        const double ai = y[1] / binWeights[0];
        const double br = y[2 * halfSize] / binWeights[halfSize];
        const double bi = -(y[2 * halfSize + 1] / binWeights[halfSize]);
        entry(0, ar, ai, br, bi);
    }
    // Entries i and M - i share their two quotients: each division is done once.
    for (std::uint64_t i = 1, j = halfSize - 1; i <= j; ++i, --j)
    {
        const double qir = y[2 * i] / binWeights[i];
        const double qii = y[2 * i + 1] / binWeights[i];
        const double qjr = y[2 * j] / binWeights[j];
        const double qji = y[2 * j + 1] / binWeights[j];
        entry(i, qir, qii, qjr, -qji);
        if (j != i)
            entry(j, qjr, qji, qir, -qii);
    }

    fft(scratch, true);

    for (std::uint64_t i = 0; i < frameLength; ++i)
        frame[i] = s[i] * sqrtSize;
}

} // namespace ombrix
