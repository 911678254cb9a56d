#include "ScheduledOmbrixEngine.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// The engine with arbitrary doubles: NaN, infinities, subnormals, huge values and flat runs that the
// detector takes for clipping. The first byte picks the rate and where the repair thread's sweeps fall
// (run here on the same thread, so a crash reproduces); the rest, eight bytes a sample, is played round
// and round until every sample has come out. A valid unrepaired result is the input as stored (0.0 for
// a non-finite one), delayed by the latency; every result is finite.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 9)
        return 0;
    static constexpr double rates[] = {8000.0, 11025.0, 22050.0, 44100.0, 7999.0};
    const double rate = rates[data[0] % std::size(rates)];
    const unsigned sweepEvery = 1u + ((data[0] >> 3) & 31u);
    const std::size_t count = (size - 1) / 8;
    std::vector<double> samples(count);
    std::memcpy(samples.data(), data + 1, count * 8);

    ombrix::ScheduledOmbrixEngine engine;
    engine.prepare(rate, 0.06, 32, (data[0] & 4) != 0 ? 0.5 : 0.0, 2);
    const std::uint64_t latency = engine.totalLatency;
    const std::uint64_t length = latency + 4 * engine.frameLength + count;
    std::vector<double> stored(length);
    for (std::uint64_t k = 0; k < length; ++k)
    {
        const double x = samples[k % count];
        stored[k] = std::isfinite(x) ? x : 0.0;
        const auto result = engine.processSample(x);
        if (!std::isfinite(result.outputSample))
            std::abort();
        if (k < latency && (result.valid || result.outputSample != 0.0))
            std::abort();
        if (k >= latency && result.valid && !result.repaired && result.outputSample != stored[k - latency])
            std::abort();
        if (k % sweepEvery == 0)
            engine.advanceNextReadyTask();
    }
    return 0;
}
