#include "Signals.h"
#include "StreamingCeilingDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

using ombrix::StreamingCeilingDetector;
using ombrix::test::hardClip;
using ombrix::test::quantise16;

namespace
{

void prepareForRate(StreamingCeilingDetector& detector, double rate)
{
    detector.prepare(rate, static_cast<std::uint64_t>(std::floor(rate * 0.02 * 0.25)));
}

// Pushes the signal and reads each mask value as soon as it is final.
std::vector<int> finalMask(double rate, const std::vector<double>& signal)
{
    StreamingCeilingDetector detector;
    prepareForRate(detector, rate);
    std::vector<int> mask;
    for (double x : signal)
    {
        detector.pushSample(x);
        while (mask.size() < detector.finalizedUntil)
            mask.push_back(detector.maskAt(mask.size()));
    }
    return mask;
}

double peakOf(const std::vector<double>& x)
{
    double peak = 0.0;
    for (double v : x)
        peak = std::max(peak, std::abs(v));
    return peak;
}

// 0.3 sin(440 Hz) + 0.25 sin(660 Hz) + 0.2 sin(990 Hz).
std::vector<double> threeNoteChord(double rate, std::size_t length)
{
    const auto a = ombrix::test::sine(rate, 440.0, 0.3, length);
    const auto b = ombrix::test::sine(rate, 660.0, 0.25, length);
    const auto c = ombrix::test::sine(rate, 990.0, 0.2, length);
    std::vector<double> x(length);
    for (std::size_t i = 0; i < length; ++i)
        x[i] = a[i] + b[i] + c[i];
    return x;
}

double onGrid(double v)
{
    return std::nearbyint(v * 32768.0) / 32768.0;
}

// The detector's test material at a rate, in a fixed order.
struct Material
{
    const char* name;
    std::vector<double> signal;
};

std::vector<Material> sweepMaterial(double rate)
{
    const auto length = static_cast<std::size_t>(rate * 1.5);
    const auto sine = ombrix::test::sine(rate, 440.0, 0.9, length, 0.3);
    const auto chord = threeNoteChord(rate, length);
    const double chordPeak = peakOf(chord);
    const auto music = ombrix::test::musicLike(rate, 21, 0.9, length);
    const auto music16 = quantise16(music);
    const auto at44k = ombrix::test::musicLike(44100.0, 22, 0.9, static_cast<std::size_t>(44100 * 1.5));
    return {
        {"sine clipped at 0.8 of its peak", hardClip(sine, 0.72)},
        {"chord clipped asymmetrically", hardClip(chord, 0.8 * chordPeak, 0.65 * chordPeak)},
        {"16-bit chord clipped", hardClip(quantise16(chord), onGrid(0.8 * chordPeak))},
        {"16-bit music clipped at half its peak", hardClip(music16, onGrid(0.45))},
        {"clean 16-bit music", music16},
        {"music clipped at 44.1 kHz, then resampled", ombrix::test::resample(hardClip(at44k, 0.5), 44100.0, rate)},
        {"noise clipped", hardClip(ombrix::test::noise(23, 0.8, length), 0.5)},
    };
}

} // namespace

// Below 80 kHz the search is the one that these fingerprints were recorded from; every mask must
// stay as it was, bit for bit.
TEST(StreamingCeilingDetectorRates, BelowEightyKilohertzMasksAreTheRecordedOnes)
{
    struct Case
    {
        double rate;
        std::uint64_t masks[7]; // per material of sweepMaterial, in its order
    };
    const Case cases[] = {
        {8000,
         {0xe3ff491b0045edecull, 0x6acdf124795ac874ull, 0x2521cfaab5b34125ull, 0xc1eadb24a2730c94ull,
          0x2521cfaab5b34125ull, 0x2521cfaab5b34125ull, 0x27a4ad4b0ff89bf4ull}},
        {11025,
         {0x665ab78e68029685ull, 0x4338404f4b11abedull, 0xa3b07cd5cf56f224ull, 0x5aff11d120f3af1cull,
          0x1fa3aedee651e9c5ull, 0x1fa3aedee651e9c5ull, 0x2076d3c8a3053e84ull}},
        {16000,
         {0xc13ed71d3d6adf15ull, 0xa914f9f58c8af4d5ull, 0x085ccd154e83ebf5ull, 0xb5213de4defda8a5ull,
          0x508d11e893785f25ull, 0x508d11e893785f25ull, 0x83262868c3c5b22cull}},
        {22050,
         {0x39f69fec47b8d4b5ull, 0xe9d79578f8c23ec5ull, 0xa80ba0cae753328dull, 0x663786a14faaed85ull,
          0xb70f1c156e838305ull, 0xb70f1c156e838305ull, 0x8587e36f3028c34dull}},
        {32000,
         {0x9829efb03e4f180dull, 0x96efb16936a5b634ull, 0x8aa9d4640ca6f4dcull, 0x1a23e9f8c72e9b0dull,
          0xd0f99244339e9b25ull, 0xd0f99244339e9b25ull, 0x4a7060e9c11bfea5ull}},
        {44100,
         {0x1b29d4493846151cull, 0xe8f3bf10e7cc0f2cull, 0x7a1472d10c0ee0dcull, 0x7b0ec73fd00c3ad4ull,
          0x3b6283be5fcba585ull, 0x3b6283be5fcba585ull, 0xe05c8bb20e9ad6c5ull}},
        {48000,
         {0xcc9b1efd89130fa5ull, 0x871a6da5bd799e54ull, 0xa02f96ef144e28e4ull, 0xd1b9cc2e7b302874ull,
          0xd1de1a092494d725ull, 0xd1de1a092494d725ull, 0xfd9ea9cbb407f4f5ull}},
        {50000,
         {0x4ef8aec82980c7ccull, 0x2a31cb82fc70f9d4ull, 0x45651c8eaecc42d5ull, 0x5fe9c8ee010417b4ull,
          0xdf3ccf55fab23ea5ull, 0xdf3ccf55fab23ea5ull, 0xc012b7276fa111cdull}},
        {64000,
         {0x7ac2bd5ef26c5d35ull, 0x11d19d00752bf254ull, 0x2342f70fd2710734ull, 0x06c84d58b38e0e9cull,
          0xd094da49265b1325ull, 0xd094da49265b1325ull, 0xa230510ed085f1e5ull}},
        {72000,
         {0xdef1b45e24d56cc5ull, 0xf677c171f851491dull, 0x61a6b3d9f73507b5ull, 0x13b13b493a841fddull,
          0xdc7c896ad98c3125ull, 0xdc7c896ad98c3125ull, 0x59c5f203c0ac798dull}},
        {79999.999,
         {0x7079412c9fcbd0bdull, 0xe713949a319524fdull, 0x294f2759f5eaa675ull, 0x8658a3994055900cull,
          0x331b3431210d3625ull, 0x331b3431210d3625ull, 0x1c309d4f0daed955ull}},
    };
    for (const auto& row : cases)
    {
        const auto material = sweepMaterial(row.rate);
        ASSERT_EQ(material.size(), std::size(row.masks));
        for (std::size_t k = 0; k < material.size(); ++k)
        {
            SCOPED_TRACE(std::to_string(row.rate) + " Hz, " + material[k].name);
            const auto mask = finalMask(row.rate, material[k].signal);
            EXPECT_EQ(ombrix::test::fingerprint(mask), row.masks[k])
                << std::count_if(mask.begin(), mask.end(), [](int m) { return m != 0; }) << " marks";
        }
    }
}
