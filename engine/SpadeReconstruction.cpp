#include "SpadeReconstruction.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

namespace ombrix
{

namespace
{
using Complex = SpadeReconstruction::Complex;

double* interleaved(std::vector<Complex>& v)
{
    return reinterpret_cast<double*>(v.data());
}

// For non-negative doubles (and NaN) the bit patterns order like the values, so the selection can
// compare plain integers; any NaN sorts above +inf, which keeps the order total.
std::uint64_t orderKey(double squaredMagnitude)
{
    std::uint64_t key = 0;
    std::memcpy(&key, &squaredMagnitude, sizeof key);
    return key;
}

std::uint64_t keepCount(const SpadeReconstruction::Config& config, std::uint64_t iteration, std::uint64_t bins)
{
    const std::uint64_t steps = iteration / config.sparsityEvery + 1;
    // Saturates instead of wrapping when steps * sparsityStep would not fit.
    if (steps > bins / config.sparsityStep)
        return bins;
    return std::min(steps * config.sparsityStep, bins);
}

// The key's bits below the sign, from the exponent's top: monotone in the key, so a bucket holds a
// contiguous stretch of the order (a NaN with its sign set is the largest key and lands in the top one).
constexpr std::uint64_t bucketCount = 1024;

std::uint64_t bucketOf(std::uint64_t key)
{
    return (key >> 53) & (bucketCount - 1);
}

// Puts the `keep` bins that come first (larger squared magnitude first, the lower bin on a tie) at the
// front of `order`, which it also uses as scratch. A histogram of the exponents finds the bucket that
// holds the keep-th key; nth_element over that bucket's keys alone finds the key itself; one pass then
// takes every bin above it and, of the bins equal to it, the lowest ones. The kept set is the one the
// total order defines, whatever the selection method. The passes have no branches: which side a bin
// goes to is as good as random.
void selectLargest(const std::vector<double>& magnitudes, std::uint64_t keep, std::vector<std::uint64_t>& order)
{
    const std::uint64_t bins = magnitudes.size();
    // Neighbouring bins mostly share a bucket; four interleaved histograms keep their increments from
    // waiting on one another. 32-bit counts: no workspace holds 2^32 bins.
    std::uint32_t counts[4][bucketCount] = {};
    std::uint64_t top = 0;
    std::uint64_t b = 0;
    for (; b + 4 <= bins; b += 4)
        for (std::uint64_t lane = 0; lane < 4; ++lane)
        {
            const std::uint64_t bucket = bucketOf(orderKey(magnitudes[b + lane]));
            ++counts[lane][bucket];
            top = std::max(top, bucket);
        }
    for (; b < bins; ++b)
    {
        const std::uint64_t bucket = bucketOf(orderKey(magnitudes[b]));
        ++counts[0][bucket];
        top = std::max(top, bucket);
    }

    std::uint64_t bucket = top;
    std::uint64_t above = 0;
    const auto inBucket = [&counts](std::uint64_t at)
    { return std::uint64_t{counts[0][at]} + counts[1][at] + counts[2][at] + counts[3][at]; };
    while (above + inBucket(bucket) < keep)
        above += inBucket(bucket--);

    std::uint64_t candidates = 0;
    for (b = 0; b < bins; ++b)
    {
        const std::uint64_t key = orderKey(magnitudes[b]);
        order[candidates] = key;
        candidates += bucketOf(key) == bucket ? 1 : 0;
    }
    const std::uint64_t wanted = keep - above;
    const auto first = order.begin();
    const auto nth = first + static_cast<std::ptrdiff_t>(wanted - 1);
    const auto last = first + static_cast<std::ptrdiff_t>(candidates);
    std::nth_element(first, nth, last, std::greater<std::uint64_t>());
    const std::uint64_t threshold = *nth;
    above += static_cast<std::uint64_t>(
        std::count_if(first, nth, [threshold](std::uint64_t key) { return key > threshold; }));
    // Every key equal to the threshold is a candidate.
    const auto equal = static_cast<std::uint64_t>(std::count(first, last, threshold));

    std::uint64_t front = 0;
    std::uint64_t back = keep;
    if (above + equal == keep)
    {
        // The usual case: every bin at the threshold is kept, so no tie needs counting.
        for (b = 0; b < bins; ++b)
        {
            const bool take = orderKey(magnitudes[b]) >= threshold;
            order[take ? front : back] = b;
            front += take ? 1 : 0;
            back += take ? 0 : 1;
        }
        return;
    }

    // Some bins at the threshold are dropped: the lowest ones are kept.
    std::uint64_t tiesLeft = keep - above;
    for (b = 0; b < bins; ++b)
    {
        const std::uint64_t key = orderKey(magnitudes[b]);
        const bool tie = key == threshold;
        const bool take = key > threshold || (tie && tiesLeft > 0);
        tiesLeft -= (tie && take) ? 1 : 0;
        order[take ? front : back] = b;
        front += take ? 1 : 0;
        back += take ? 0 : 1;
    }
}
} // namespace

SpadeReconstruction::FrameWorkspace::FrameWorkspace(const Config& frameConfig)
    : transform(frameConfig.frameLength, frameConfig.oversampling, frameConfig.fftSize)
    , coefficients(transform.binCount)
    , dual(transform.binCount)
    , sparse(transform.binCount)
    , work(transform.binCount)
    , fftBuffer(transform.fftSize)
    , estimate(transform.frameLength)
    , synthesis(transform.frameLength)
    , observed(transform.frameLength)
    , magnitudes(transform.binCount)
    , mask(transform.frameLength)
    , order(transform.binCount)
    , identity(transform.binCount)
    , clippedIndices(transform.frameLength)
{
    for (std::uint64_t b = 0; b < identity.size(); ++b)
        identity[b] = b;
}

void SpadeReconstruction::validateFrame(const std::vector<double>& frame, const std::vector<std::int8_t>& mask,
                                        const Config& config, const FrameWorkspace& workspace)
{
    const std::uint64_t length = config.frameLength;
    if (length == 0 || length % 2 != 0 || config.hopSize == 0 || config.hopSize > length / 2 ||
        config.oversampling == 0 || config.sparsityStep == 0 || config.sparsityEvery == 0 ||
        config.maxIterations == 0 || !std::isfinite(config.tolerance) || config.tolerance <= 0.0)
        throw std::invalid_argument("Invalid SPADE configuration");

    // A product that does not fit is no size at all; it must not wrap into a valid-looking one.
    const bool productFits = length <= std::numeric_limits<std::uint64_t>::max() / config.oversampling;
    const std::uint64_t n = config.fftSize != 0 ? config.fftSize : length * config.oversampling;
    if ((config.fftSize == 0 && !productFits) || n < length || (n & (n - 1)) != 0)
        throw std::invalid_argument("SPADE FFT size must be a power of two covering the frame");

    if (frame.size() != length || mask.size() != length || workspace.transform.frameLength != length ||
        workspace.transform.fftSize != n)
        throw std::invalid_argument("SPADE windowed frame workspace mismatch");

    for (std::uint64_t p = 0; p < length; ++p)
    {
        const double sample = frame[p];
        const std::int8_t sign = mask[p];
        if (!std::isfinite(sample) || sign < -1 || sign > 1 || (sign != 0 && sample * static_cast<double>(sign) <= 0.0))
            throw std::invalid_argument("Invalid SPADE windowed sample or sign");
    }
}

void SpadeReconstruction::startFrame(const std::vector<double>& frame, const std::vector<std::int8_t>& mask,
                                     const Config& config, FrameWorkspace& workspace)
{
    validateFrame(frame, mask, config, workspace);

    workspace.transform.analyze(frame, workspace.coefficients, workspace.fftBuffer);
    std::fill(workspace.dual.begin(), workspace.dual.end(), Complex{});
    workspace.config = config;
    std::copy(frame.begin(), frame.end(), workspace.observed.begin());
    std::copy(mask.begin(), mask.end(), workspace.mask.begin());

    workspace.normaliser = 1.0;
    if (config.useTolerance)
    {
        double energy = 0.0;
        for (double sample : frame)
            energy = energy + sample * sample;
        workspace.normaliser = std::max(1e-30, std::sqrt(energy));
    }

    std::copy(frame.begin(), frame.end(), workspace.estimate.begin());

    std::uint64_t count = 0;
    for (std::uint64_t p = 0; p < mask.size(); ++p)
        if (mask[p] != 0)
            workspace.clippedIndices[count++] = p;
    workspace.clippedCount = count;

    std::fill(workspace.sparse.begin(), workspace.sparse.end(), Complex{});
    workspace.iteration = 0;
    workspace.support = 0;
    workspace.finished = false;
    workspace.converged = false;
    workspace.started = true;
}

void SpadeReconstruction::advanceFrameInPlace(FrameWorkspace& workspace, std::uint64_t budget)
{
    FrameWorkspace& w = workspace;
    const Config& config = w.config;
    const std::uint64_t bins = w.transform.binCount;
    // Saturating: a budget of "as many as it takes" must not wrap around to none.
    const std::uint64_t remaining = config.maxIterations > w.iteration ? config.maxIterations - w.iteration : 0;
    const std::uint64_t end = w.iteration + std::min(budget, remaining);

    double* work = interleaved(w.work);
    double* dual = interleaved(w.dual);
    double* sparse = interleaved(w.sparse);
    double* coefficients = interleaved(w.coefficients);

    while (w.iteration < end)
    {
        const std::uint64_t keep = keepCount(config, w.iteration, bins);

        for (std::uint64_t b = 0; b < bins; ++b)
        {
            const double re = dual[2 * b] + coefficients[2 * b];
            const double im = dual[2 * b + 1] + coefficients[2 * b + 1];
            work[2 * b] = re;
            work[2 * b + 1] = im;
            w.magnitudes[b] = re * re + im * im;
        }

        // Only the previous support can be non-zero.
        for (std::uint64_t i = 0; i < w.support; ++i)
            w.sparse[w.order[i]] = Complex{};

        if (keep < bins && keep > 0)
            selectLargest(w.magnitudes, keep, w.order);
        else
            std::copy(w.identity.begin(), w.identity.end(), w.order.begin());

        for (std::uint64_t i = 0; i < keep; ++i)
            w.sparse[w.order[i]] = w.work[w.order[i]];
        w.support = keep;

        for (std::uint64_t i = 0; i < 2 * bins; ++i)
            work[i] = sparse[i] - dual[i];

        w.transform.synthesize(w.work, w.synthesis, w.fftBuffer);

        for (std::uint64_t c = 0; c < w.clippedCount; ++c)
        {
            const std::uint64_t p = w.clippedIndices[c];
            const double observed = w.observed[p];
            const double synthesis = w.synthesis[p];
            // A NaN synthesis fails both comparisons and is taken; finalisation catches it.
            if (w.mask[p] > 0)
                w.estimate[p] = observed > synthesis ? observed : synthesis;
            else
                w.estimate[p] = synthesis > observed ? observed : synthesis;
        }

        w.transform.analyze(w.estimate, w.coefficients, w.fftBuffer);

        double residual = 0.0;
        for (std::uint64_t b = 0; b < bins; ++b)
        {
            const double rr = coefficients[2 * b] - sparse[2 * b];
            const double ri = coefficients[2 * b + 1] - sparse[2 * b + 1];
            dual[2 * b] = dual[2 * b] + rr;
            dual[2 * b + 1] = dual[2 * b + 1] + ri;
            if (config.useTolerance)
                residual = residual + (rr * rr + ri * ri);
        }

        if (config.useTolerance && config.tolerance >= std::sqrt(residual) / w.normaliser)
        {
            ++w.iteration;
            w.converged = true;
            break;
        }
        ++w.iteration;
    }

    if (!w.converged && w.iteration < config.maxIterations)
        return;

    double peak = 0.0;
    for (double sample : w.observed)
        peak = std::max(peak, std::abs(sample));
    const double bound = 8.0 * std::max(1e-30, peak);
    const bool implausible =
        std::any_of(w.estimate.begin(), w.estimate.end(),
                    [bound](double sample) { return !std::isfinite(sample) || std::abs(sample) > bound; });
    if (implausible)
        std::copy(w.observed.begin(), w.observed.end(), w.estimate.begin());
    w.finished = true;
}

} // namespace ombrix
