// Playing at another speed: the end after the movie's length over the speed,
// with sound and without, the sound's pitch kept on a steady tone, no gap
// where the speed changes while playing, and speeds out of range clamped or
// ignored. On the paced test device, which plays the sound in real time.
#include <gtest/gtest.h>  // before X11 headers, whose None macro clashes with it

#include "Tq/TqMoviePlayer.h"
#include "Tq/TqMovieScreen.h"
#include "TqTestSupport.h"
#include "audio_test_support.h"

#include <X11/Shell.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using tqaudiotest::TempDir;
using tqtest::app;
using tqtest::pumpUntil;

// tone.avi: 50 pictures at 25 per second over 2 s of a 1000 Hz tone.
constexpr double MOVIE_MS = 2000;
constexpr double TONE_HZ = 1000;
constexpr double RATE = 44100;

// The left channel of 16-bit stereo sound.
std::vector<double> leftChannel(const std::vector<unsigned char>& raw)
{
    std::vector<double> left(raw.size() / 4);
    for (size_t i = 0; i < left.size(); ++i) {
        int16_t v;
        memcpy(&v, raw.data() + 4 * i, 2);
        left[i] = v / 32768.0;
    }
    return left;
}

// The main frequency of samples [from, to): rising zero crossings over the
// time between the first and the last.
double mainFrequency(const std::vector<double>& s, size_t from, size_t to)
{
    std::vector<size_t> rising;
    for (size_t i = from + 1; i < to && i < s.size(); ++i)
        if (s[i - 1] < 0 && s[i] >= 0)
            rising.push_back(i);
    if (rising.size() < 2)
        return 0;
    return double(rising.size() - 1) * RATE / double(rising.back() - rising.front());
}

// The quietest 5 ms of samples [from, to) against the loudest, by their mean
// level: near 1 for a steady tone, near 0 where it has a gap.
double quietestToLoudest(const std::vector<double>& s, size_t from, size_t to)
{
    const size_t window = size_t(RATE * 0.005);
    double quietest = 1e9;
    double loudest = 0;
    for (size_t at = from; at + window <= to && at + window <= s.size(); at += window) {
        double sum = 0;
        for (size_t i = at; i < at + window; ++i)
            sum += s[i] * s[i];
        const double level = std::sqrt(sum / double(window));
        quietest = std::min(quietest, level);
        loudest = std::max(loudest, level);
    }
    return loudest > 0 ? quietest / loudest : 0;
}

// What a playback did: how long from play() to the end callbacks, the sound written.
struct Played {
    double endMs = 0;
    std::vector<double> left;
    std::string device;
};

class SpeedTest : public ::testing::Test {
protected:
    void SetUp() override { app(); }
    void TearDown() override
    {
        for (Widget shell : _shells)
            XtDestroyWidget(shell);
        tqtest::sync();
    }

    TqMoviePlayer* makePlayer(const char* movie)
    {
        Widget shell = XtVaAppCreateShell("speedTest", "SpeedTest", topLevelShellWidgetClass, app().display(), NULL);
        _shells.push_back(shell);
        std::string path = tqtest::moviePath(movie);
        auto* p = new TqMoviePlayer("player", shell, path.data());
        p->show();
        XtRealizeWidget(shell);
        tqtest::sync();
        return p;
    }

    // Plays tone.avi once at `speed` (set while idle), muted or not; `during`
    // runs on the event loop `afterMs` ms after play().
    Played play(double speed, bool muted, double afterMs = 0,
                const std::function<void(TqMoviePlayer*)>& during = nullptr)
    {
        _dir.clear();
        tqaudiotest::routeDefaultDevice(_confDir,
                                        tqaudiotest::Route::pacedToFile(_dir.file("out.raw"), _dir.file("report")));
        TqMoviePlayer* p = makePlayer("tone.avi");
        tqtest::FinishedAt done;
        done.watch(p);
        p->setMute(muted);
        p->setSpeed(speed);
        const double start = tqtest::nowMs();
        p->play();
        EXPECT_EQ(muted, p->audioPid() <= 0);
        if (during) {
            pumpUntil([&] { return tqtest::nowMs() - start >= afterMs; }, 60000);
            during(p);
        }
        EXPECT_TRUE(pumpUntil([&] { return done.at > 0; }, 60000));
        EXPECT_TRUE(pumpUntil([&] { return p->audioPid() == -1; }, 10000)) << "the audio process ended";
        Played played;
        played.endMs = done.at - start;
        delete p;
        played.left = leftChannel(tqaudiotest::readFile(_dir.file("out.raw")));
        played.device = tqaudiotest::readText(_dir.file("report"));
        return played;
    }

    std::vector<Widget> _shells;
    TempDir _confDir;
    TempDir _dir;
};

// A loose bound on the end for a loaded machine: the benchmark measures the
// real figure.
void expectEndNear(double endMs, double expectedMs)
{
    EXPECT_NEAR(endMs, expectedMs, 0.05 * expectedMs + 100) << "the end, ms from play()";
}

TEST_F(SpeedTest, EndsAfterTheMovieOverTheSpeedWithThePitchKept)
{
    if (tqtest::slowRun())
        GTEST_SKIP() << "too slow a machine for the movie's own times";
    struct Case {
        double speed;
        bool muted;
    } cases[] = {{0.5, false}, {2, false}, {0.5, true}, {2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "speed " << c.speed << (c.muted ? ", muted" : ", with sound"));
        const Played played = play(c.speed, c.muted);
        expectEndNear(played.endMs, MOVIE_MS / c.speed);
        if (c.muted)
            continue;
        // The whole tone, lasting 1 / speed as long, at its own pitch.
        const double seconds = double(played.left.size()) / RATE;
        EXPECT_NEAR(seconds, MOVIE_MS / 1000 / c.speed, 0.05 * MOVIE_MS / 1000 / c.speed) << played.device;
        const size_t n = played.left.size();
        EXPECT_NEAR(mainFrequency(played.left, n / 10, n - n / 10), TONE_HZ, 0.01 * TONE_HZ);
        EXPECT_GT(quietestToLoudest(played.left, n / 10, n - n / 10), 0.5) << "a steady tone";
    }
}

// The end of a movie played at `from` for `afterMs` and then at `to`, when
// the change is heard `lateMs` after it was made.
double endAfterChange(double from, double afterMs, double to, double lateMs)
{
    const double changedAt = afterMs + lateMs;
    return changedAt + (MOVIE_MS - changedAt * from) / to;
}

TEST_F(SpeedTest, TheSpeedChangesWhilePlayingWithoutAGap)
{
    if (tqtest::slowRun())
        GTEST_SKIP() << "too slow a machine for the movie's own times";
    // The change is heard once the sound already queued (0.2 s) and in the
    // filter has played; the pictures change with it.
    struct Case {
        double from, to;
    } cases[] = {{1, 2}, {2, 0.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.from << " to " << c.to << " after 0.5 s");
        const Played played = play(c.from, false, 500, [&](TqMoviePlayer* p) { p->setSpeed(c.to); });
        const double soonest = endAfterChange(c.from, 500, c.to, 0);
        const double latest = endAfterChange(c.from, 500, c.to, 350);
        EXPECT_GE(played.endMs, std::min(soonest, latest) - 100);
        EXPECT_LE(played.endMs, std::max(soonest, latest) + 100);
        const size_t n = played.left.size();
        EXPECT_NEAR(double(n) / RATE * 1000, played.endMs, 150) << "the pictures ended with the sound";
        EXPECT_GT(quietestToLoudest(played.left, n / 20, n - n / 20), 0.5) << "no gap, no dip";
        EXPECT_NEAR(mainFrequency(played.left, n / 20, n - n / 20), TONE_HZ, 0.01 * TONE_HZ);
        EXPECT_EQ(std::string::npos, played.device.find("underrun")) << played.device;
    }
}

TEST_F(SpeedTest, SpeedsOutOfRangeAreClampedAndNotANumberIsIgnored)
{
    TqMoviePlayer* p = makePlayer("tone.avi");
    Widget shell = XtVaAppCreateShell("speedTest", "SpeedTest", topLevelShellWidgetClass, app().display(), NULL);
    _shells.push_back(shell);
    auto* screen = new _TqMovieScreen("screen", shell, tqtest::moviePath("tone.avi").data());
    EXPECT_EQ(1.0, p->speed());
    EXPECT_EQ(1.0, screen->speed());
    struct Case {
        double set;
        double is;
    } cases[] = {{2, 2}, {std::nan(""), 2}, {0, 0.25}, {-3, 0.25}, {100, 4}, {INFINITY, 4}, {0.75, 0.75}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "setSpeed(" << c.set << ")");
        p->setSpeed(c.set);
        screen->setSpeed(c.set);
        EXPECT_EQ(c.is, p->speed());
        EXPECT_EQ(c.is, screen->speed());
    }
    delete screen;
    delete p;
}

}  // namespace
