/*
 * A straight reference model of the engine's real-frame transform and its sparse clipping
 * reconstruction, which the engine's results are compared against bit for bit. Transform packs
 * sample pairs into a half-size complex FFT and splits it into N/2 + 1 weighted bins. Spade
 * analyses the frame once on construction. Each step then keeps the largest bins of coefficients
 * plus dual, synthesises, projects the clipped samples and reanalyses the result to update the
 * dual. finish runs after the last iteration or on convergence and may fall back to the observed
 * frame.
 */
#pragma once

#include "SpadeReconstruction.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

// A plain transcription of the transform's and the reconstruction's formulas, with nothing optimised:
// interleaved complex values, tables rebuilt on every call, the textbook in-place loops and a selection
// by nth_element over bin indices. The engine's code must match it bit for bit.
namespace ombrix::test::reference
{

using Complex = std::complex<double>;

constexpr double twoPi = 6.283185307179586;
constexpr double sqrtTwo = 1.4142135623730951;

// Component-wise arithmetic spelled out so each operation is exactly these multiplies and adds.
inline Complex mul(Complex a, Complex b)
{
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline Complex add(Complex a, Complex b)
{
    return {a.real() + b.real(), a.imag() + b.imag()};
}
inline Complex sub(Complex a, Complex b)
{
    return {a.real() - b.real(), a.imag() - b.imag()};
}
inline Complex scale(Complex a, double s)
{
    return {a.real() * s, a.imag() * s};
}
inline Complex conjugate(Complex a)
{
    return {a.real(), -a.imag()};
}

// Divides by 4 while it can; 16 goes to 4 and then 1, which is true, while 8 stops at 2 and 0
// stays 0, both false.
inline bool isPowerOfFour(std::uint64_t m)
{
    while (m > 1 && m % 4 == 0)
        m /= 4;
    return m == 1;
}

// Reverses the low `digits` digits of width bitsPerDigit. With 2 digits of 2 bits, value 1 has
// digits [1, 0] and becomes 4.
inline std::uint64_t reverseDigits(std::uint64_t value, std::uint64_t digits, std::uint64_t bitsPerDigit)
{
    const std::uint64_t digitMask = (std::uint64_t{1} << bitsPerDigit) - 1;
    std::uint64_t reversed = 0;
    for (std::uint64_t d = 0; d < digits; ++d)
        reversed = (reversed << bitsPerDigit) | ((value >> (d * bitsPerDigit)) & digitMask);
    return reversed;
}

// Smallest exponent with 2^bits ≥ the value; exact for powers of two, and 1 gives 0.
inline std::uint64_t log2Of(std::uint64_t powerOfTwo)
{
    std::uint64_t bits = 0;
    while ((std::uint64_t{1} << bits) < powerOfTwo)
        ++bits;
    return bits;
}

// Radix-2 stage of size m: running product of the step (cos θ, sin θ), θ = (−2π) / m.
inline std::vector<Complex> radix2Table(std::uint64_t m)
{
    const double theta = -twoPi / static_cast<double>(m);
    const Complex step{std::cos(theta), std::sin(theta)};
    // Each entry is the previous one times step, so rounding accumulates along the table, unlike
    // radix4Twiddles, which computes each angle afresh.
    std::vector<Complex> table(m / 2);
    table[0] = {1.0, 0.0};
    for (std::uint64_t j = 1; j < m / 2; ++j)
        table[j] = mul(table[j - 1], step);
    return table;
}

// Radix-4 stage of size m, entry k: w1 = (cos θ, sin θ) fresh, w2 = w1², w3 = w2 × w1.
inline void radix4Twiddles(std::uint64_t m, std::uint64_t k, Complex& w1, Complex& w2, Complex& w3)
{
    const double theta = (static_cast<double>(k) * -twoPi) / static_cast<double>(m);
    const double u = std::cos(theta);
    const double v = std::sin(theta);
    w1 = {u, v};
    // w1 squared, with the imaginary part 2uv written as v·u + v·u.
    w2 = {u * u - v * v, v * u + v * u};
    w3 = mul(w2, w1);
}

struct Transform
{
    std::uint64_t frameLength, fftSize, halfSize;

    Transform(std::uint64_t length, std::uint64_t n)
        : frameLength(length)
        , fftSize(n)
        , halfSize(n / 2)
    {
    }

    // Bins strictly between 0 and N/2 stand for a conjugate pair of the full spectrum and carry
    // √2. The DC and N/2 bins carry 1.
    double weight(std::uint64_t k) const
    {
        return (k > 0 && k < halfSize) ? sqrtTwo : 1.0;
    }
    double scaleOf(std::uint64_t k) const
    {
        return weight(k) * (1.0 / std::sqrt(static_cast<double>(fftSize)));
    }
    double angle(std::uint64_t k) const
    {
        return (static_cast<double>(k) * -twoPi) / static_cast<double>(fftSize);
    }

    // In-place complex FFT of size N/2. It uses radix-4 stages when the size is a power of four
    // and radix-2 otherwise, and the inverse uses conjugated twiddles.
    void fft(std::vector<Complex>& x, bool inverse) const
    {
        const std::uint64_t size = halfSize;
        if (isPowerOfFour(size))
        {
            const std::uint64_t digits = log2Of(size) / 2;
            for (std::uint64_t j = 1; j < size; ++j)
            {
                const std::uint64_t r = reverseDigits(j, digits, 2);
                if (j < r)
                    std::swap(x[j], x[r]);
            }
            for (std::uint64_t m = 4; m <= size; m *= 4)
            {
                const std::uint64_t q = m / 4;
                for (std::uint64_t g = 0; g < size; g += m)
                    for (std::uint64_t j = 0; j < q; ++j)
                    {
                        Complex a0 = x[g + j], a1 = x[g + q + j], a2 = x[g + 2 * q + j], a3 = x[g + 3 * q + j];
                        // At j 0 all twiddles are 1, so the multiplies are skipped.
                        if (j > 0)
                        {
                            Complex w1, w2, w3;
                            radix4Twiddles(m, j, w1, w2, w3);
                            if (inverse)
                            {
                                w1 = conjugate(w1);
                                w2 = conjugate(w2);
                                w3 = conjugate(w3);
                            }
                            a1 = mul(a1, w1);
                            a2 = mul(a2, w2);
                            a3 = mul(a3, w3);
                        }
                        const Complex d = sub(a1, a3);
                        // The rotated difference, −i·d forward and +i·d inverse.
                        const Complex t = inverse ? Complex{-d.imag(), d.real()} : Complex{d.imag(), -d.real()};
                        x[g + j] = add(add(a0, a2), add(a1, a3));
                        x[g + q + j] = add(sub(a0, a2), t);
                        x[g + 2 * q + j] = sub(add(a0, a2), add(a1, a3));
                        x[g + 3 * q + j] = sub(sub(a0, a2), t);
                    }
            }
        }
        else
        {
            const std::uint64_t bits = log2Of(size);
            for (std::uint64_t i = 1; i < size; ++i)
            {
                const std::uint64_t r = reverseDigits(i, bits, 1);
                if (i < r)
                    std::swap(x[i], x[r]);
            }
            for (std::uint64_t m = 2; m <= size; m *= 2)
            {
                std::vector<Complex> table = radix2Table(m);
                if (inverse)
                    for (Complex& w : table)
                        w = conjugate(w);
                const std::uint64_t h = m / 2;
                for (std::uint64_t g = 0; g < size; g += m)
                    for (std::uint64_t j = 0; j < h; ++j)
                    {
                        const Complex a = x[g + j];
                        Complex b = x[g + h + j];
                        if (j > 0)
                            b = mul(b, table[j]);
                        x[g + j] = add(a, b);
                        x[g + h + j] = sub(a, b);
                    }
            }
        }
        // Only the first frameLength / 2 outputs are divided by the size; they are the only ones
        // synthesize reads.
        if (inverse)
            for (std::uint64_t n = 0; n < frameLength / 2; ++n)
                x[n] = {x[n].real() / static_cast<double>(size), x[n].imag() / static_cast<double>(size)};
    }

    void analyze(const std::vector<double>& frame, std::vector<Complex>& y, std::vector<Complex>& scratch) const
    {
        for (std::uint64_t n = 0; n < halfSize; ++n)
            scratch[n] = n < frameLength / 2 ? Complex{frame[2 * n], frame[2 * n + 1]} : Complex{0.0, 0.0};
        fft(scratch, false);
        for (std::uint64_t k = 0; k <= halfSize; ++k)
        {
            // Bins 0 and N/2 both read entry 0 through the modulo. For k 0 the split factor is −i,
            // so y[0] = (Re + Im of entry 0) / √N, the sum of all samples over √N.
            const Complex d = scratch[k % halfSize];
            const Complex f = conjugate(scratch[(halfSize - k) % halfSize]);
            const double t = angle(k);
            const Complex split{std::sin(t), -std::cos(t)};
            y[k] = scale(scale(add(mul(split, sub(d, f)), add(f, d)), 0.5), scaleOf(k));
        }
    }

    void synthesize(const std::vector<Complex>& y, std::vector<double>& frame, std::vector<Complex>& scratch) const
    {
        for (std::uint64_t i = 0; i < halfSize; ++i)
        {
            // Undoes the bin weights before rebuilding the half-size spectrum from bins i and N/2
            // − i, so y needs N/2 + 1 entries.
            const Complex a{y[i].real() / weight(i), y[i].imag() / weight(i)};
            const std::uint64_t j = halfSize - i;
            const Complex b = conjugate({y[j].real() / weight(j), y[j].imag() / weight(j)});
            const double t = angle(i);
            const Complex split{std::sin(t), std::cos(t)};
            scratch[i] = scale(add(mul(split, sub(a, b)), add(b, a)), 0.5);
        }
        fft(scratch, true);
        // Multiplying by √N undoes the 1/√N of analysis. Only the first frameLength samples are
        // written.
        const double root = std::sqrt(static_cast<double>(fftSize));
        for (std::uint64_t n = 0; n < frameLength / 2; ++n)
        {
            frame[2 * n] = scratch[n].real() * root;
            frame[2 * n + 1] = scratch[n].imag() * root;
        }
    }
};

// The reconstruction, state for state as the workspace holds it.
struct Spade
{
    SpadeReconstruction::Config config;
    Transform transform;
    std::uint64_t bins;
    std::vector<Complex> coefficients, dual, sparse, work, scratch;
    std::vector<double> estimate, synthesis, observed, magnitudes;
    std::vector<std::int8_t> mask;
    std::vector<std::uint64_t> order;
    std::uint64_t iteration = 0, support = 0;
    double normaliser = 1.0;
    bool finished = false, converged = false;

    Spade(const std::vector<double>& frame, const std::vector<std::int8_t>& frameMask,
          const SpadeReconstruction::Config& frameConfig, std::uint64_t fftSize)
        : config(frameConfig)
        , transform(frameConfig.frameLength, fftSize)
        , bins(fftSize / 2 + 1)
        , coefficients(bins)
        , dual(bins)
        , sparse(bins)
        , work(bins)
        , scratch(fftSize)
        , estimate(frame)
        , synthesis(frame.size())
        , observed(frame)
        , magnitudes(bins)
        , mask(frameMask)
        , order(bins)
    {
        // estimate and observed both start as the frame. The normaliser stays 1.0 unless the
        // tolerance test is on.
        transform.analyze(frame, coefficients, scratch);
        if (config.useTolerance)
        {
            double energy = 0.0;
            for (double v : frame)
                energy = energy + v * v;
            normaliser = std::max(1e-30, std::sqrt(energy));
        }
    }

    void step()
    {
        // The keep count grows by sparsityStep every sparsityEvery iterations, capped at bins.
        // With every 3 and step 60, iteration 4 keeps (1 + 1) × 60 = 120.
        const std::uint64_t keep = std::min((iteration / config.sparsityEvery + 1) * config.sparsityStep, bins);
        for (std::uint64_t b = 0; b < bins; ++b)
        {
            work[b] = add(dual[b], coefficients[b]);
            magnitudes[b] = work[b].real() * work[b].real() + work[b].imag() * work[b].imag();
        }
        // Only the previous support's bins can be non-zero, so clearing those leaves sparse all
        // zero.
        for (std::uint64_t i = 0; i < support; ++i)
            sparse[order[i]] = {0.0, 0.0};
        for (std::uint64_t b = 0; b < bins; ++b)
            order[b] = b;
        // Partitions so that the first keep entries are the largest magnitudes, with ties going to
        // the lower bin, in no particular order. When every bin is kept, order stays 0..bins−1.
        if (keep < bins)
            std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                             [this](std::uint64_t a, std::uint64_t b)
                             { return magnitudes[a] > magnitudes[b] || (magnitudes[a] == magnitudes[b] && a < b); });
        for (std::uint64_t i = 0; i < keep; ++i)
            sparse[order[i]] = work[order[i]];
        support = keep;
        // Synthesises the kept bins minus the dual.
        for (std::uint64_t b = 0; b < bins; ++b)
            work[b] = sub(sparse[b], dual[b]);
        transform.synthesize(work, synthesis, scratch);
        for (std::uint64_t p = 0; p < estimate.size(); ++p)
        {
            // The top-clipped samples take the larger of observed and synthesis, and the
            // bottom-clipped the smaller. A NaN synthesis fails either comparison and is taken,
            // and finish later catches it; unclipped samples keep the frame's value.
            if (mask[p] == 1)
                estimate[p] = observed[p] > synthesis[p] ? observed[p] : synthesis[p];
            else if (mask[p] == -1)
                estimate[p] = synthesis[p] > observed[p] ? observed[p] : synthesis[p];
        }
        // Reanalyses the projected estimate. Its distance from sparse is added to the dual and
        // summed as the squared residual.
        transform.analyze(estimate, coefficients, scratch);
        double s = 0.0;
        for (std::uint64_t b = 0; b < bins; ++b)
        {
            const Complex r = sub(coefficients[b], sparse[b]);
            dual[b] = add(dual[b], r);
            s = s + (r.real() * r.real() + r.imag() * r.imag());
        }
        // Counted before the checks, so maxIterations counts completed iterations.
        ++iteration;
        if (config.useTolerance && config.tolerance >= std::sqrt(s) / normaliser)
            converged = true;
        if (converged || iteration == config.maxIterations)
            finish();
    }

    void finish()
    {
        double peak = 0.0;
        for (double v : observed)
            peak = std::max(peak, std::abs(v));
        // For a peak of 0.5 the bound is 4.0. Any non-finite sample or one beyond the bound
        // replaces the whole estimate with the observed frame.
        const double bound = 8.0 * std::max(1e-30, peak);
        for (double v : estimate)
            if (!std::isfinite(v) || std::abs(v) > bound)
            {
                estimate = observed;
                break;
            }
        finished = true;
    }
};

} // namespace ombrix::test::reference
