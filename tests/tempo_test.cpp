// Sound at another speed with its pitch kept (the movie-file service's tempo):
// a tone comes out as long as 1 / speed of it at its own frequency, in every
// sample width, and a speed changed on the way leaves no gap and no jump.
#include <gtest/gtest.h>

#include "TqMovieFile.h"

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

using namespace tqp;

namespace {

constexpr int RATE = 48000;
constexpr int CHANNELS = 2;
constexpr double TONE_HZ = 441.0;

struct FreeTempo {
    void operator()(void* t) const { freeTempo(t); }
};
using TempoPtr = std::unique_ptr<void, FreeTempo>;

// `frames` frames of the tone in both channels, `width` bytes a sample, from frame `from` on.
std::vector<uint8_t> tone(int width, long from, long frames)
{
    std::vector<uint8_t> out(size_t(frames) * CHANNELS * width);
    for (long i = 0; i < frames; ++i) {
        const double v = 0.5 * std::sin(2 * M_PI * TONE_HZ * double(from + i) / RATE);
        const int32_t s = int32_t(std::lround(v * 2147483647.0));
        for (int c = 0; c < CHANNELS; ++c) {
            uint8_t* p = &out[(size_t(i) * CHANNELS + c) * width];
            const uint32_t u = uint32_t(s);
            for (int b = 0; b < width; ++b)  // little-endian: the top `width` bytes of the 32-bit sample
                p[b] = uint8_t(u >> (8 * (4 - width + b)));
        }
    }
    return out;
}

// The first channel as values from -1 to 1.
std::vector<double> left(const std::vector<uint8_t>& bytes, int width)
{
    std::vector<double> out;
    for (size_t at = 0; at + size_t(width) * CHANNELS <= bytes.size(); at += size_t(width) * CHANNELS) {
        uint32_t u = 0;
        for (int b = 0; b < width; ++b)
            u |= uint32_t(bytes[at + b]) << (8 * (4 - width + b));
        out.push_back(double(int32_t(u)) / 2147483648.0);
    }
    return out;
}

// Frequency by rising zero crossings over the middle of the sound.
double frequency(const std::vector<double>& s)
{
    const size_t from = s.size() / 4, to = s.size() * 3 / 4;
    size_t first = 0, last = 0;
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i)
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (!crossings)
                first = i;
            last = i;
            ++crossings;
        }
    return crossings > 1 ? double(crossings - 1) * RATE / double(last - first) : 0;
}

// The tone put through a tempo in pieces of a picture's share (40 ms), the
// speed set to speeds[k] before piece k, all taken at the end.
std::vector<uint8_t> played(int width, double firstSpeed, long frames, const std::vector<double>& speeds = {})
{
    TempoPtr t(newTempo(width, RATE, CHANNELS, firstSpeed));
    EXPECT_NE(t, nullptr);
    if (!t)
        return {};
    std::vector<uint8_t> out;
    constexpr long PIECE = RATE / 25;
    for (long at = 0, k = 0; at < frames; at += PIECE, ++k) {
        if (size_t(k) < speeds.size()) {
            EXPECT_EQ(setTempoSpeed(t.get(), speeds[size_t(k)]), 0);
        }
        const long n = std::min(PIECE, frames - at);
        EXPECT_EQ(tempoPut(t.get(), tone(width, at, n).data(), n), 0);
    }
    EXPECT_EQ(tempoFinish(t.get()), 0);
    EXPECT_EQ(tempoPut(t.get(), tone(width, 0, 1).data(), 1), -1) << "nothing is put after the end";
    out.resize(size_t(tempoAvailable(t.get())) * CHANNELS * width);
    EXPECT_EQ(tempoTake(t.get(), out.data(), tempoAvailable(t.get())), long(out.size() / CHANNELS / width));
    return out;
}

}  // namespace

TEST(Tempo, LengthFollowsTheSpeedAndThePitchStays)
{
    struct Case {
        int width;
        double speed;
        double expected;  // the speed it plays at
    } cases[] = {{2, 0.5, 0.5}, {2, 2, 2}, {2, 0.25, 0.25}, {2, 4, 4}, {4, 0.5, 0.5}, {1, 2, 2},
                 {3, 0.5, 0.5}, {2, 0, 0.25},  {2, 100, 4}, {2, -1, 0.25}};
    const long frames = 8 * RATE;
    for (const Case& c : cases) {
        const std::vector<uint8_t> out = played(c.width, c.speed, frames);
        const double length = double(out.size()) / (CHANNELS * c.width);
        EXPECT_NEAR(length, frames / c.expected, 0.01 * frames / c.expected) << c.width << " bytes at " << c.speed;
        EXPECT_NEAR(frequency(left(out, c.width)), TONE_HZ, 0.01 * TONE_HZ) << c.width << " bytes at " << c.speed;
    }
}

// 2 s at speed 1, then 2, then 0.5: the sound is as long as its parts, and no
// 10 ms of it drops below half the tone's level (a gap) nor does any sample
// leap further than the tone ever moves between two samples (a jump).
TEST(Tempo, ChangesSpeedWithoutAGapOrAJump)
{
    const long frames = 6 * RATE;
    std::vector<double> speeds(150, 1.0);
    std::fill(speeds.begin() + 50, speeds.begin() + 100, 2.0);
    std::fill(speeds.begin() + 100, speeds.end(), 0.5);
    const std::vector<double> s = left(played(2, 1.0, frames, speeds), 2);
    EXPECT_NEAR(double(s.size()), RATE * (2 + 1 + 4), 0.01 * RATE * 7);
    const double maxStep = 0.5 * 2 * M_PI * TONE_HZ / RATE * 1.5;
    constexpr size_t WINDOW = RATE / 100;
    // The filters fade the very start and end in and out.
    for (size_t w = WINDOW; w + 2 * WINDOW < s.size(); w += WINDOW) {
        double peak = 0;
        for (size_t i = w; i < w + WINDOW; ++i) {
            peak = std::max(peak, std::fabs(s[i]));
            ASSERT_LE(std::fabs(s[i] - s[i - 1]), maxStep) << "a jump at " << i;
        }
        ASSERT_GE(peak, 0.25) << "a gap at " << w;
    }
}

TEST(Tempo, RefusesWhatItCannotPlay)
{
    EXPECT_EQ(newTempo(0, RATE, 2, 1), nullptr);
    EXPECT_EQ(newTempo(5, RATE, 2, 1), nullptr);
    EXPECT_EQ(newTempo(2, 0, 2, 1), nullptr);
    EXPECT_EQ(newTempo(2, RATE, 0, 1), nullptr);
    EXPECT_EQ(newTempo(2, RATE, 65, 1), nullptr);
    EXPECT_EQ(newTempo(2, RATE, 2, std::nan("")), nullptr);
    TempoPtr t(newTempo(2, RATE, 2, 1.5));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(setTempoSpeed(t.get(), std::nan("")), -1);
    EXPECT_EQ(setTempoSpeed(nullptr, 1), -1);
    EXPECT_EQ(tempoPut(t.get(), nullptr, 10), -1);
    EXPECT_EQ(tempoPut(t.get(), nullptr, 0), 0);
    EXPECT_EQ(tempoTake(t.get(), nullptr, 1), -1);
    // Sound comes out as it goes in, a piece behind; a reset forgets it.
    for (int piece = 0; piece < 10; ++piece)
        EXPECT_EQ(tempoPut(t.get(), tone(2, piece * 4800, 4800).data(), 4800), 0);
    EXPECT_GE(tempoAvailable(t.get()), 4800 * 8 / 1.5);
    EXPECT_EQ(resetTempo(t.get()), 0);
    EXPECT_EQ(tempoAvailable(t.get()), 0);
    EXPECT_EQ(tempoPut(t.get(), tone(2, 0, RATE).data(), RATE), 0);
}
