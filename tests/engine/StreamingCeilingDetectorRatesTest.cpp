#include "DetectorMasks.h"
#include "Signals.h"
#include "StreamingCeilingDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

using ombrix::StreamingCeilingDetector;
using ombrix::test::hardClip;
using ombrix::test::quantise16;

namespace
{

using ombrix::test::clippedSigns;
using ombrix::test::finalMask;
using ombrix::test::prepareForRate;

std::vector<int> finalMask(double rate, const std::vector<double>& signal)
{
    StreamingCeilingDetector detector;
    prepareForRate(detector, rate);
    return finalMask(detector, signal);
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

std::string number(double v)
{
    std::ostringstream text;
    text << v;
    return text.str();
}

std::string hex(std::uint64_t v)
{
    std::ostringstream text;
    text << "0x" << std::hex << v;
    return text.str();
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
         {0xe3ff491b0045edecull, 0x6acdf124795ac874ull, 0x2521cfaab5b34125ull, 0xf22df36683ca4d14ull,
          0x2521cfaab5b34125ull, 0x2521cfaab5b34125ull, 0x27a4ad4b0ff89bf4ull}},
        {11025,
         {0x665ab78e68029685ull, 0x4338404f4b11abedull, 0xa3b07cd5cf56f224ull, 0xbf004d7cee679fcdull,
          0x1fa3aedee651e9c5ull, 0x1fa3aedee651e9c5ull, 0x2076d3c8a3053e84ull}},
        {16000,
         {0xc13ed71d3d6adf15ull, 0xa914f9f58c8af4d5ull, 0x085ccd154e83ebf5ull, 0x83cdbb1478f141cdull,
          0x508d11e893785f25ull, 0x508d11e893785f25ull, 0x83262868c3c5b22cull}},
        {22050,
         {0x39f69fec47b8d4b5ull, 0xe9d79578f8c23ec5ull, 0xa80ba0cae753328dull, 0xaa720dbe78747534ull,
          0xb70f1c156e838305ull, 0xb70f1c156e838305ull, 0x8587e36f3028c34dull}},
        {32000,
         {0x9829efb03e4f180dull, 0x96efb16936a5b634ull, 0x8aa9d4640ca6f4dcull, 0xd4181e4c4ad774d5ull,
          0xd0f99244339e9b25ull, 0xd0f99244339e9b25ull, 0x4a7060e9c11bfea5ull}},
        {44100,
         {0x1b29d4493846151cull, 0xe8f3bf10e7cc0f2cull, 0x7a1472d10c0ee0dcull, 0x067d593aab0ea3bdull,
          0x3b6283be5fcba585ull, 0x3b6283be5fcba585ull, 0xe05c8bb20e9ad6c5ull}},
        {48000,
         {0xcc9b1efd89130fa5ull, 0x871a6da5bd799e54ull, 0xa02f96ef144e28e4ull, 0x3f403c72993fe945ull,
          0xd1de1a092494d725ull, 0xd1de1a092494d725ull, 0xfd9ea9cbb407f4f5ull}},
        {50000,
         {0x4ef8aec82980c7ccull, 0x2a31cb82fc70f9d4ull, 0x45651c8eaecc42d5ull, 0xf3a6a95e9c47dcedull,
          0xdf3ccf55fab23ea5ull, 0xdf3ccf55fab23ea5ull, 0xc012b7276fa111cdull}},
        {64000,
         {0x7ac2bd5ef26c5d35ull, 0x11d19d00752bf254ull, 0x2342f70fd2710734ull, 0x9807da334c8a165dull,
          0xd094da49265b1325ull, 0xd094da49265b1325ull, 0xa230510ed085f1e5ull}},
        {72000,
         {0xdef1b45e24d56cc5ull, 0xf677c171f851491dull, 0x61a6b3d9f73507b5ull, 0x314a0d05f7c5d1e4ull,
          0xdc7c896ad98c3125ull, 0xdc7c896ad98c3125ull, 0x59c5f203c0ac798dull}},
        {79999.999,
         {0x7079412c9fcbd0bdull, 0xe713949a319524fdull, 0x294f2759f5eaa675ull, 0x04023db3e93c076dull,
          0x331b3431210d3625ull, 0x331b3431210d3625ull, 0x1c309d4f0daed955ull}},
    };
    for (const auto& row : cases)
    {
        const auto material = sweepMaterial(row.rate);
        ASSERT_EQ(material.size(), std::size(row.masks));
        for (std::size_t k = 0; k < material.size(); ++k)
        {
            SCOPED_TRACE(number(row.rate) + " Hz, " + material[k].name);
            const auto mask = finalMask(row.rate, material[k].signal);
            EXPECT_EQ(ombrix::test::fingerprint(mask), row.masks[k])
                << std::count_if(mask.begin(), mask.end(), [](int m) { return m != 0; }) << " marks";
        }
    }
}

namespace
{

const double highRates[] = {88200.0, 96000.0, 192000.0, 384000.0};

} // namespace

// From 80 kHz a flat clip is found as it is below 80 kHz: the clipped samples are marked with their
// sign, and on the 16-bit grid only a sample within the ceiling's 2.1 steps beside a clipped run joins
// them.
TEST(StreamingCeilingDetectorRates, FromEightyKilohertzFlatClipsAreMarkedAndNothingElse)
{
    struct Case
    {
        std::string name;
        std::vector<double> original;
        double positiveFraction, negativeFraction; // of the peak
        bool sixteenBit;
        double leastShare; // of the clipped samples marked
    };
    for (double rate : highRates)
    {
        const auto length = static_cast<std::size_t>(rate);
        const auto sine = ombrix::test::sine(rate, 440.0, 0.9, length, 0.3);
        const auto chord = threeNoteChord(rate, length);
        std::vector<Case> cases;
        for (bool sixteenBit : {false, true})
        {
            for (double fraction : {0.5, 0.8, 0.95})
            {
                const std::string suffix = " at " + number(fraction) + (sixteenBit ? ", 16-bit" : "");
                // Cut at half its peak, the sine spends 0.6513 of the flatness window at 384 kHz flat.
                const double sineShare = rate == 384000.0 && fraction == 0.5 ? 0.0 : 0.99;
                cases.push_back({"sine" + suffix, sine, fraction, fraction, sixteenBit, sineShare});
                cases.push_back({"chord" + suffix, chord, fraction, fraction, sixteenBit, 0.99});
            }
            const std::string suffix = sixteenBit ? ", 16-bit" : "";
            cases.push_back({"chord at 0.8 and -0.6" + suffix, chord, 0.8, 0.6, sixteenBit, 0.99});
            cases.push_back({"sine at 0.95 and -0.7" + suffix, sine, 0.95, 0.7, sixteenBit, 0.99});
        }
        // Crests whose neighbouring samples lie within 2 % of the ceiling, and some whose do not.
        const auto wide = ombrix::test::sine(rate, 1000.0, 1.0, length, 0.3);
        cases.push_back({"1 kHz at 0.7", wide, 0.7, 0.7, false, 0.99});
        cases.push_back({"3 kHz at 0.7", ombrix::test::sine(rate, 3000.0, 1.0, length, 0.3), 0.7, 0.7, false, 0.99});
        cases.push_back({"four notes at 0.6", ombrix::test::chord(rate, {220.0, 277.18, 329.63, 440.0}, 1.0, length),
                         0.6, 0.6, false, 0.99});
        cases.push_back({"four high notes at 0.6",
                         ombrix::test::chord(rate, {660.0, 831.54, 988.89, 1320.0}, 1.0, length), 0.6, 0.6, false,
                         0.99});

        // A lambda, so that a row's failure ends only that row.
        const auto check = [rate, length](const Case& row)
        {
            SCOPED_TRACE(number(rate) + " Hz, " + row.name);
            const double peak = peakOf(row.original);
            auto original = row.original;
            double positive = row.positiveFraction * peak;
            double negative = row.negativeFraction * peak;
            if (row.sixteenBit)
            {
                original = quantise16(original);
                positive = onGrid(positive);
                negative = onGrid(negative);
            }
            const auto clipped = hardClip(original, positive, negative);
            const auto truth = clippedSigns(original, clipped);
            const auto mask = finalMask(rate, clipped);
            ASSERT_GT(mask.size(), length * 9 / 10);

            std::size_t clippedCount = 0;
            std::size_t marked = 0;
            for (std::size_t i = 0; i < mask.size(); ++i)
            {
                if (truth[i] != 0)
                {
                    ++clippedCount;
                    marked += mask[i] == truth[i] ? 1 : 0;
                    ASSERT_NE(mask[i], -truth[i]) << "clipped sample " << i << " marked with the wrong sign";
                }
                else if (mask[i] != 0)
                {
                    ASSERT_TRUE(row.sixteenBit) << "unclipped sample " << i << " marked";
                    const double ceiling = mask[i] > 0 ? positive : -negative;
                    ASSERT_LE(std::abs(clipped[i] - ceiling), 2.1 / 32768.0) << "unclipped sample " << i;
                    ASSERT_TRUE(truth[i - 1] == mask[i] || truth[i + 1] == mask[i]) << "sample " << i;
                }
            }
            ASSERT_GT(clippedCount, 1000u);
            EXPECT_GE(static_cast<double>(marked), row.leastShare * static_cast<double>(clippedCount))
                << marked << " of " << clippedCount << " clipped samples marked";
        };
        for (const auto& row : cases)
            check(row);
    }
}

// Clean material from 80 kHz gets no mark that it did not get before flat runs were searched for
// there: none, but for the wide search's few on 16-bit music, which must stay as they were recorded.
TEST(StreamingCeilingDetectorRates, FromEightyKilohertzCleanMaterialGetsNoNewMark)
{
    struct Case
    {
        double rate;
        std::uint64_t sixteenBitMusic; // fingerprint of its mask
    };
    const Case cases[] = {
        {88200, 0xfcb4212655c09715ull},
        {96000, 0xe2a915b2e240f11dull},
        {192000, 0xf0a2961a4b4b5325ull},
        {384000, 0xc427c11707748325ull},
    };
    using ombrix::test::quantise24;
    for (const auto& row : cases)
    {
        const double rate = row.rate;
        const auto length = static_cast<std::size_t>(rate * 2.0);
        const auto sine = ombrix::test::sine(rate, 440.0, 0.9, length, 0.3);
        const auto chord = threeNoteChord(rate, length);
        const auto fullScale = ombrix::test::sine(rate, 441.0, 1.0, length, 0.3);
        const auto noise = ombrix::test::noise(41, 0.8, length);
        const auto music = ombrix::test::musicLike(rate, 42, 0.9, length);
        const auto lowChord = ombrix::test::chord(rate, {41.2, 55.0, 82.4}, 0.5, length);
        const Material material[] = {
            {"sine", sine},
            {"16-bit sine", quantise16(sine)},
            {"24-bit sine", quantise24(sine)},
            {"chord", chord},
            {"16-bit chord", quantise16(chord)},
            {"full-scale sine", fullScale},
            {"16-bit full-scale sine", quantise16(fullScale)},
            {"noise", noise},
            {"16-bit noise", quantise16(noise)},
            {"music", music},
            {"24-bit music", quantise24(music)},
            // Slow crests on the 24-bit grid keep runs of equal samples at their tops.
            {"24-bit 27.5 Hz at 0.25", quantise24(ombrix::test::sine(rate, 27.5, 0.25, length, 0.3))},
            {"24-bit 41.2 Hz at 0.9", quantise24(ombrix::test::sine(rate, 41.2, 0.9, length, 0.3))},
            {"24-bit low chord", quantise24(lowChord)},
            {"16-bit low chord", quantise16(lowChord)},
        };
        for (const auto& m : material)
        {
            SCOPED_TRACE(number(rate) + " Hz, " + m.name);
            const auto mask = finalMask(rate, m.signal);
            EXPECT_EQ(std::count_if(mask.begin(), mask.end(), [](int v) { return v != 0; }), 0);
        }
        SCOPED_TRACE(number(rate) + " Hz, 16-bit music");
        const auto mask = finalMask(rate, quantise16(music));
        const auto fingerprint = ombrix::test::fingerprint(mask);
        const auto marks = std::count_if(mask.begin(), mask.end(), [](int v) { return v != 0; });
        EXPECT_EQ(fingerprint, row.sixteenBitMusic) << hex(fingerprint) << ", " << marks << " marks";
    }
}

// Clipping that was resampled afterwards ripples around its level; from 80 kHz the wide search
// finds it. Flat runs searched for first must not cost it a marked sample nor add a false mark.
TEST(StreamingCeilingDetectorRates, ClippingResampledAfterwardsIsFoundAtLeastAsBefore)
{
    struct Case
    {
        double rate;
        bool chord, sixteenBit;
        double fraction;
        std::size_t marked, falseMarks; // as recorded before flat runs were searched for from 80 kHz
    };
    const Case cases[] = {
        {88200, false, false, 0.5, 86117, 2323}, {88200, false, false, 0.8, 53072, 4513},
        {88200, false, true, 0.5, 86183, 995},   {88200, false, true, 0.8, 53400, 3303},
        {88200, true, false, 0.5, 38649, 2605},  {88200, true, false, 0.8, 13361, 5013},
        {88200, true, true, 0.5, 38649, 1018},   {88200, true, true, 0.8, 13459, 4027},
        {96000, false, false, 0.5, 93663, 1712}, {96000, false, false, 0.8, 57924, 4661},
        {96000, false, true, 0.5, 93663, 1073},  {96000, false, true, 0.8, 58101, 3394},
        {96000, true, false, 0.5, 41996, 1461},  {96000, true, false, 0.8, 14623, 5109},
        {96000, true, true, 0.5, 42080, 1033},   {96000, true, true, 0.8, 14655, 4758},
        {192000, true, true, 0.5, 76425, 553},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(number(row.rate) + " Hz, " + (row.chord ? "chord" : "sine") + " at " + number(row.fraction) +
                     (row.sixteenBit ? ", 16-bit" : ""));
        const auto length = static_cast<std::size_t>(44100 * 1.5);
        const auto at44k =
            row.chord ? threeNoteChord(44100.0, length) : ombrix::test::sine(44100.0, 440.0, 0.9, length, 0.3);
        const double ceiling = row.fraction * peakOf(at44k);
        auto resampled = ombrix::test::resample(hardClip(at44k, ceiling), 44100.0, row.rate);
        if (row.sixteenBit)
            resampled = quantise16(resampled);
        // The same tones sampled at the new rate tell which samples lie beyond the ceiling.
        const auto clean = row.chord ? threeNoteChord(row.rate, resampled.size())
                                     : ombrix::test::sine(row.rate, 440.0, 0.9, resampled.size(), 0.3);
        const auto mask = finalMask(row.rate, resampled);
        // A flat clip holds the wide search back for a while; a reset forgets that.
        StreamingCeilingDetector detector;
        prepareForRate(detector, row.rate);
        for (double x : hardClip(ombrix::test::sine(row.rate, 440.0, 0.9, length, 0.3), 0.7))
            detector.pushSample(x);
        detector.reset();
        EXPECT_EQ(finalMask(detector, resampled), mask) << "after a reset";
        std::size_t marked = 0;
        std::size_t falseMarks = 0;
        for (std::size_t i = 0; i < mask.size(); ++i)
        {
            const bool beyond = std::abs(clean[i]) > ceiling;
            marked += beyond && mask[i] != 0 ? 1 : 0;
            falseMarks += !beyond && mask[i] != 0 ? 1 : 0;
        }
        EXPECT_GE(marked, row.marked);
        EXPECT_LE(falseMarks, row.falseMarks);
    }
}

// Music-like material clipped at high rates is marked as at 44.1 kHz, and a crest that touches the
// ceiling of flat clips does not make a wide ceiling whose tolerance takes in the slopes beside the
// clipped runs. (Before the first flat clip the wide search may still take an unclipped crest on the
// 16-bit grid for a plateau, as it always did; this material has none such.)
TEST(StreamingCeilingDetectorRates, FromEightyKilohertzClippedMusicIsMarkedOnItsCeiling)
{
    struct Result
    {
        double share;           // of the clipped samples marked
        double offCeilingShare; // marks on samples beyond the ceiling's 2.1 grid steps, per clipped sample
    };
    const auto detect = [](double rate, const std::vector<double>& music, double fraction, bool sixteenBit)
    {
        auto original = sixteenBit ? quantise16(music) : music;
        const double ceiling = sixteenBit ? onGrid(fraction * 0.9) : fraction * 0.9;
        const auto clipped = hardClip(original, ceiling);
        const auto mask = finalMask(rate, clipped);
        std::size_t clippedCount = 0;
        std::size_t marked = 0;
        std::size_t offCeiling = 0;
        for (std::size_t i = 0; i < mask.size(); ++i)
        {
            const bool wasClipped = clipped[i] != original[i];
            clippedCount += wasClipped ? 1 : 0;
            marked += wasClipped && mask[i] != 0 ? 1 : 0;
            offCeiling += mask[i] != 0 && std::abs(std::abs(clipped[i]) - ceiling) > 2.1 / 32768.0 ? 1 : 0;
        }
        const auto count = static_cast<double>(clippedCount);
        return Result{static_cast<double>(marked) / count, static_cast<double>(offCeiling) / count};
    };
    const auto reference = ombrix::test::musicLike(44100.0, 43, 0.9, 88200);
    for (double rate : highRates)
    {
        const auto music = ombrix::test::musicLike(rate, 43, 0.9, static_cast<std::size_t>(rate * 2.0));
        for (bool sixteenBit : {false, true})
        {
            for (double fraction : {0.3, 0.5})
            {
                SCOPED_TRACE(number(rate) + " Hz, music at " + number(fraction) + (sixteenBit ? ", 16-bit" : ""));
                const Result atRate = detect(rate, music, fraction, sixteenBit);
                EXPECT_GE(atRate.share, detect(44100.0, reference, fraction, sixteenBit).share - 0.03);
                EXPECT_LT(atRate.offCeilingShare, 0.001);
            }
        }
    }
}
