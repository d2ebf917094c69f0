// Transport: pause, seek, loop, volume and where a movie is, in the screen
// and the player. Pictures are read back from the window; the sound is what
// the audio process wrote through a paced device to ALSA's file plugin.
// mjpeg.avi's sound is a ramp (sample n of 9600 at 8000 Hz is 6n - 28800), so
// every sample written says which one it is.
#include <gtest/gtest.h>  // before X11 headers, whose None macro clashes with it

#include "Tq/TqMoviePlayer.h"
#include "Tq/TqMovieScreen.h"
#include "TqMovieDraw.h"
#include "TqMovieFile.h"
#include "TqTestMovies.h"
#include "TqTestSupport.h"
#include "audio_test_support.h"

#include <X11/Shell.h>
#include <X11/keysym.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using tqaudiotest::Route;
using tqaudiotest::TempDir;
using tqtest::app;
using tqtest::draws;
using tqtest::framesDrawn;
using tqtest::moviePath;
using tqtest::pump;
using tqtest::pumpUntil;

namespace {

constexpr int RAMP_SAMPLES = 9600;  // mjpeg.avi: 12 pictures at 10 per second
int ramp(int n) { return 6 * n - 28800; }

std::vector<int16_t> samples16(const std::vector<unsigned char>& bytes)
{
    std::vector<int16_t> s(bytes.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = int16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return s;
}

// The first sample of `written` from `at` on that is not ramp(from + i), or -1.
long rampMismatch(const std::vector<int16_t>& written, size_t at, int from, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (at + i >= written.size() || std::abs(written[at + i] - ramp(from + int(i))) > 1)
            return long(at + i);
    return -1;
}

// The worst per-channel difference and the mean difference between the
// window's picture (width x height at its top left) and the tool's frame n.
struct Difference {
    int worst = 0;
    double mean = 0;
};
Difference differenceFromReference(const tqtest::Image& img, const std::vector<uint8_t>& ref, int n, int width,
                                   int height)
{
    Difference d;
    const size_t frameBytes = size_t(3) * width * height;
    if (img.width < width || img.height < height || ref.size() < frameBytes * (n + 1)) {
        d.worst = 256;
        return d;
    }
    long total = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint32_t ours = img.at(x, y);
            const uint8_t* theirs = &ref[frameBytes * n + (size_t(y) * width + x) * 3];
            for (int ch = 0; ch < 3; ++ch) {
                const int diff = std::abs(int((ours >> (16 - 8 * ch)) & 0xff) - int(theirs[ch]));
                d.worst = std::max(d.worst, diff);
                total += diff;
            }
        }
    d.mean = double(total) / double(frameBytes);
    return d;
}

// A movie as encoders make it by default: one key frame for its 260
// pictures (1280 x 720, B-frames), so that a seek far into it decodes for a
// long while. Made once, by the ffmpeg tool.
const std::string& longGopMovie()
{
    static TempDir dir;
    static const std::string path = dir.path() + "/long-gop.mp4";
    static std::vector<uint8_t> output;
    static const bool made = tqtest::runProgram(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-frames:v",
         "260", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "3", "-g", "300", "-keyint_min", "300",
         "-sc_threshold", "0", "-pix_fmt", "yuv420p", path},
        &output);
    static const std::string none;
    return made ? path : none;
}

// Runs the event loop until `done` (at most timeoutMs): the longest one
// dispatch took, or -1 when `done` never came.
double longestDispatchUntil(const std::function<bool()>& done, int timeoutMs)
{
    XtAppContext ctx = app().appContext();
    const double end = tqtest::nowMs() + timeoutMs;
    double longest = 0;
    while (!done()) {
        if (tqtest::nowMs() >= end)
            return -1;
        XFlush(app().display());
        if (!XtAppPending(ctx)) {
            usleep(500);
            continue;
        }
        const double from = tqtest::nowMs();
        XtAppProcessEvent(ctx, XtIMAll);
        longest = std::max(longest, tqtest::nowMs() - from);
    }
    return longest;
}

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        tqdraw::setDrawObserver(&tqtest::recordDraw);
        draws.clear();
        // Nothing is heard unless a test routes the sound.
        tqaudiotest::routeDefaultDevice(_confDir, Route::toFile("/dev/null"));
    }
    void TearDown() override
    {
        tqdraw::setDrawObserver(nullptr);
        for (Widget shell : _shells)
            XtDestroyWidget(shell);
        tqtest::sync();
        EXPECT_EQ(0, app().busyLevel());
    }

    Widget newShell()
    {
        Widget shell =
            XtVaAppCreateShell("transportTest", "TransportTest", topLevelShellWidgetClass, app().display(), NULL);
        _shells.push_back(shell);
        return shell;
    }
    template <class Component>
    Component* make(const std::string& movie)
    {
        return makeAt<Component>(movie.empty() ? std::string() : moviePath(movie));
    }
    template <class Component>
    Component* makeAt(std::string path)
    {
        Widget shell = newShell();
        auto* c = new Component("movie", shell, path.empty() ? nullptr : path.data());
        c->addCallback(TqPlayback::movieFinishedCallback, &_counter, static_cast<TqCallbackFunction>(&tqtest::CallbackCounter::hit),
                       &_finished);
        c->show();
        XtRealizeWidget(shell);
        tqtest::sync();
        pumpUntil([&] { return !framesDrawn(c).empty(); }, 2000);  // the first expose drew frame 0
        return c;
    }
    // The sound goes to out.raw through a device that plays in real time;
    // every audio process's sound, one after the other. What the device
    // played goes to played.raw.
    void routePaced(bool canPause = true)
    {
        _dir.clear();
        Route route = Route::pacedToFile(_dir.file("out.raw"), _dir.file("report"));
        route.append = true;
        route.played = _dir.file("played.raw");
        route.canPause = canPause;
        tqaudiotest::routeDefaultDevice(_confDir, route);
    }
    std::vector<int16_t> written() const { return samples16(tqaudiotest::readAppended(_dir.file("out.raw"))); }
    std::vector<int16_t> played() const { return samples16(tqaudiotest::readFile(_dir.file("played.raw"))); }
    std::string report() const { return tqaudiotest::readText(_dir.file("report")); }

    // Runs the event loop until the newest seek's frame is on view.
    template <class Component>
    static bool landed(Component* c)
    {
        return pumpUntil([&] { return c->currentFrame() == c->targetFrame(); }, 10000);
    }

    // Plays on until the end callbacks and the audio process's end.
    void finish(TqMoviePlayer* p, int finishedBefore)
    {
        EXPECT_TRUE(pumpUntil([&] { return _finished > finishedBefore; }, 20000)) << "the end callbacks";
        EXPECT_TRUE(pumpUntil([&] { return p->audioPid() == -1; }, 5000)) << "the audio process was reaped";
    }

    tqtest::CallbackCounter _counter;
    int _finished = 0;
    std::vector<Widget> _shells;
    TempDir _confDir;
    TempDir _dir;
};

// Frame n on view is the tool's frame n, key frame or not, in each container:
// idle, paused, and while playing (where the pictures then go on from it).
TEST_F(TransportTest, ASeekShowsExactlyTheFrameAskedForIdlePausedAndPlaying)
{
    struct Case {
        const char* movie;
        int keyFrame, otherFrame;
    } cases[] = {
        {"mpeg1.mpg", 10, 17},  // MPEG program stream, a key frame every 10
        {"h264.mp4", 12, 19},   // MP4, H.264 with B-frames, a key frame every 12
        {"mjpeg.avi", 5, 9},    // AVI, every frame a key frame
        {"vp8.webm", 8, 13},    // Matroska, a key frame every 8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.movie);
        const std::vector<uint8_t> ref = tqtest::referenceFrames(moviePath(c.movie));
        ASSERT_FALSE(ref.empty());
        _TqMovieScreen* s = make<_TqMovieScreen>(c.movie);
        s->setMute(True);
        const int w = s->getMovieWidth();
        const int h = s->getMovieHeight();
        auto expectOnView = [&](int n, const char* how) {
            tqtest::sync();
            const tqtest::Image img = tqtest::grabWindow(XtWindow(s->baseWidget()));
            EXPECT_EQ(n, tqtest::frameIndexOfImage(img, 0, img.height - h, w, h)) << how;
            const Difference d = differenceFromReference(img, ref, n, w, h);
            EXPECT_LE(d.worst, 8) << how << ": frame " << n;
            EXPECT_LE(d.mean, 1.5) << how << ": frame " << n;
            EXPECT_EQ(n, s->currentFrame()) << how;
        };
        for (int n : {c.otherFrame, c.keyFrame, 3}) {
            s->seekFrame(n);
            ASSERT_TRUE(landed(s));
            expectOnView(n, "idle");
        }
        XClearArea(app().display(), XtWindow(s->baseWidget()), 0, 0, 0, 0, True);
        pump(100);
        expectOnView(3, "idle, exposed again");

        s->play();
        s->pause();
        for (int n : {c.otherFrame, c.keyFrame}) {
            s->seekFrame(n);
            ASSERT_TRUE(landed(s));
            expectOnView(n, "paused");
        }
        s->stop();

        // Playing: the pictures go on from the frame sought, in order, to the end.
        const int before = _finished;
        draws.clear();
        s->play();
        ASSERT_TRUE(pumpUntil([&] { return framesDrawn(s).size() >= 2; }, 5000));
        draws.clear();
        s->seekFrame(c.otherFrame);
        const bool ended = pumpUntil([&] { return _finished > before; }, 10000);
        const std::vector<int> after = framesDrawn(s);
        ASSERT_TRUE(ended) << ::testing::PrintToString(after);
        ASSERT_GE(after.size(), 2u);
        EXPECT_EQ(c.otherFrame, after.front()) << "the frame sought comes first";
        EXPECT_TRUE(std::is_sorted(after.begin(), after.end() - 1)) << "then the ones after it";
        EXPECT_EQ(0, after.back()) << "and frame 0 at the end";
        delete s;
    }
}

// While playing, the sound goes on from the frame sought: what was written
// before the seek is the start of the sound, and from the seek on it is the
// sound from that frame's time to the end, forward and back.
TEST_F(TransportTest, TheSoundGoesOnFromTheFrameSought)
{
    // The last case seeks once the audio process has written all the sound
    // (a pass before the pictures end): a new one plays from the frame sought.
    struct Case {
        const char* what;
        int seekAfter;  // the frame on view when the seek is made; -1: once all the sound is written
        int to;
    } cases[] = {{"forward", 3, 9}, {"back", 8, 2}, {"back, all the sound written", -1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        routePaced();
        TqMoviePlayer* p = make<TqMoviePlayer>("mjpeg.avi");
        const int before = _finished;
        p->play();
        ASSERT_TRUE(pumpUntil(
            [&] {
                double t = 0, at = 0;
                unsigned serial = 0;
                return c.seekAfter >= 0 ? p->currentFrame() >= c.seekAfter
                                        : p->soundPosition()->read(&t, &at, &serial) == tqp::SharedTime::ENDED;
            },
            5000));
        ASSERT_EQ(before, _finished) << "the seek comes while playing";
        draws.clear();
        p->seekFrame(c.to);
        EXPECT_EQ(c.to, p->targetFrame());
        finish(p, before);
        EXPECT_EQ(c.to, framesDrawn(p).front());
        delete p;

        const std::vector<int16_t> out = written();
        const int from = c.to * 800;  // 8000 Hz, 10 pictures per second
        const size_t tail = size_t(RAMP_SAMPLES - from);
        ASSERT_GE(out.size(), tail);
        const size_t seekAt = out.size() - tail;
        EXPECT_EQ(-1, rampMismatch(out, 0, 0, seekAt)) << "before the seek: the sound from its start";
        EXPECT_EQ(-1, rampMismatch(out, seekAt, from, tail)) << "after it: the sound from frame " << c.to;
        EXPECT_LE(seekAt, size_t(RAMP_SAMPLES)) << "the sound written before the seek, once";
    }
}

// A pause holds the picture on view, the clock and the sound: the sound
// stops within a picture's time, the end comes as much later, and the sound
// heard is the whole sound, once, in order, whether the device can pause or
// has its queue taken off and written again.
TEST_F(TransportTest, APauseHoldsPictureAndSoundAndLosesNothing)
{
    for (bool canPause : {true, false}) {
        SCOPED_TRACE(canPause ? "a device that can pause" : "a device that cannot pause");
        routePaced(canPause);
        TqMoviePlayer* p = make<TqMoviePlayer>("mjpeg.avi");
        const int before = _finished;
        double started = tqtest::nowMs();
        p->play();
        finish(p, before);
        const double unpaused = tqtest::nowMs() - started;

        routePaced(canPause);
        started = tqtest::nowMs();
        p->play();
        ASSERT_TRUE(pumpUntil([&] { return p->currentFrame() >= 4; }, 5000));
        p->pause();
        EXPECT_TRUE(p->isPaused());
        EXPECT_TRUE(p->isPlaying());
        EXPECT_EQ(1, app().busyLevel()) << "a paused player is still busy";
        const int held = p->currentFrame();
        draws.clear();
        pump(200);  // 10 pictures a second: two pictures' time
        const size_t heardAtPause = played().size();
        EXPECT_LE(heardAtPause, size_t(held + 3) * RAMP_SAMPLES / 12) << "the sound stopped with the picture";
        pump(800);
        EXPECT_EQ(heardAtPause, played().size()) << "nothing heard while paused";
        EXPECT_TRUE(framesDrawn(p).empty()) << "no picture while paused";
        EXPECT_EQ(held, p->currentFrame());
        Widget area = XtNameToWidget(p->baseWidget(), "*movieDraw");
        XClearArea(app().display(), XtWindow(area), 0, 0, 0, 0, True);  // covered and shown again
        ASSERT_TRUE(pumpUntil([&] { return !framesDrawn(p).empty(); }, 2000));
        EXPECT_EQ(std::vector<int>{held}, framesDrawn(p)) << "an expose shows the paused picture again";
        draws.clear();
        p->play();  // goes on, as resume() does
        EXPECT_FALSE(p->isPaused());
        finish(p, before + 1);
        const double paused = tqtest::nowMs() - started;
        EXPECT_NEAR(unpaused + 1000, paused, 250) << "the end comes the pause's length later";
        EXPECT_EQ(canPause, report().find("pause") != std::string::npos) << "the device was paused: " << report();

        const std::vector<int16_t> out = played();
        EXPECT_EQ(size_t(RAMP_SAMPLES), out.size()) << "the whole sound, once";
        EXPECT_EQ(-1, rampMismatch(out, 0, 0, RAMP_SAMPLES)) << "in order";

        // A stop while paused stops as from playing: no end callbacks, not busy.
        p->play();
        p->pause();
        p->stop();
        EXPECT_FALSE(p->isPaused());
        EXPECT_FALSE(p->isPlaying());
        EXPECT_EQ(0, app().busyLevel());
        EXPECT_EQ(before + 2, _finished);
        delete p;
    }
}

// Looping: frame 0 follows the last picture and the sound's start its end,
// with no gap and no end callbacks, until loop is set off (the pass under way
// is the last) or the player is stopped.
TEST_F(TransportTest, ALoopPlaysPassAfterPassWithoutAGapUntilSetOffOrStopped)
{
    routePaced();
    TqMoviePlayer* p = make<TqMoviePlayer>("mjpeg.avi");
    p->setLoop(True);
    EXPECT_TRUE(p->loop());
    const int before = _finished;
    draws.clear();
    p->play();
    auto passesStarted = [&] {
        const std::vector<int> f = framesDrawn(p);
        return std::count(f.begin(), f.end(), 0);
    };
    ASSERT_TRUE(pumpUntil([&] { return passesStarted() >= 3; }, 10000));
    EXPECT_EQ(before, _finished) << "no end callbacks while looping";
    p->setLoop(False);
    finish(p, before);
    EXPECT_EQ(before + 1, _finished);

    // 0 to 11 three times (a loaded machine may skip a picture), then frame 0.
    const std::vector<int> f = framesDrawn(p);
    EXPECT_EQ(4, std::count(f.begin(), f.end(), 0));
    EXPECT_EQ(3, std::count(f.begin(), f.end(), 11)) << "each pass runs to the last picture";
    const std::vector<int16_t> out = written();
    ASSERT_EQ(size_t(3 * RAMP_SAMPLES), out.size()) << "three passes of sound";
    for (int pass = 0; pass < 3; ++pass)
        EXPECT_EQ(-1, rampMismatch(out, size_t(pass) * RAMP_SAMPLES, 0, RAMP_SAMPLES)) << "pass " << pass;

    // Set on once the audio process has written all the sound (a pass before
    // the pictures end): the next pass comes with its sound all the same.
    routePaced();
    draws.clear();
    p->play();
    ASSERT_TRUE(pumpUntil(
        [&] {
            double t = 0, at = 0;
            unsigned serial = 0;
            return p->soundPosition()->read(&t, &at, &serial) == tqp::SharedTime::ENDED;
        },
        5000));
    ASSERT_EQ(before + 1, _finished) << "set on before the end";
    p->setLoop(True);
    ASSERT_TRUE(pumpUntil([&] { return passesStarted() >= 2 && p->currentFrame() >= 3; }, 5000));
    p->setLoop(False);
    finish(p, before + 1);
    const std::vector<int16_t> twice = written();
    ASSERT_EQ(size_t(2 * RAMP_SAMPLES), twice.size()) << "two passes of sound";
    EXPECT_EQ(-1, rampMismatch(twice, RAMP_SAMPLES, 0, RAMP_SAMPLES)) << "the second from its start";

    // stop() ends a loop, without the end callbacks.
    p->setLoop(True);
    p->play();
    ASSERT_TRUE(pumpUntil([&] { return passesStarted() >= 6; }, 10000));
    p->stop();
    pump(300);
    EXPECT_EQ(before + 2, _finished);
    EXPECT_EQ(-1, p->audioPid());

    // Set on while a seek to the last picture is on its way: the worker, which
    // may meet the old end before the picture is on view, goes on with the
    // next pass.
    p->setLoop(False);
    p->play();
    p->seekFrame(11);
    p->setLoop(True);
    draws.clear();
    EXPECT_TRUE(pumpUntil(
        [&] {
            const std::vector<int> f = framesDrawn(p);
            return std::find(f.begin(), f.end(), 0) != f.end() && f.back() >= 2 && f.back() < 11;
        },
        5000))
        << "the next pass after the last picture";
    EXPECT_EQ(before + 2, _finished);
    p->stop();
    delete p;
}

// The volume scales the samples written (toward zero), from the next
// picture on when changed while playing; it is clamped to 0..100.
TEST_F(TransportTest, TheVolumeScalesTheSamplesWritten)
{
    routePaced();
    _TqMovieScreen* s = make<_TqMovieScreen>("mjpeg.avi");
    s->setVolume(50);
    EXPECT_EQ(50, s->getVolume());
    s->play();
    ASSERT_TRUE(pumpUntil([&] { return _finished == 1; }, 10000));
    ASSERT_TRUE(pumpUntil([&] { return s->getAudioPid() == -1; }, 5000));
    std::vector<int16_t> out = written();
    ASSERT_EQ(size_t(RAMP_SAMPLES), out.size());
    int worst = 0;
    for (int n = 0; n < RAMP_SAMPLES; ++n)
        worst = std::max(worst, std::abs(out[size_t(n)] - ramp(n) / 2));
    EXPECT_LE(worst, 1) << "half of each sample";

    // Silenced halfway: the clock runs on, the rest is silence.
    routePaced();
    s->setVolume(100);
    s->play();
    ASSERT_TRUE(pumpUntil([&] { return s->currentFrame() >= 5; }, 5000));
    s->setVolume(0);
    ASSERT_TRUE(pumpUntil([&] { return _finished == 2; }, 10000));
    ASSERT_TRUE(pumpUntil([&] { return s->getAudioPid() == -1; }, 5000));
    out = written();
    ASSERT_EQ(size_t(RAMP_SAMPLES), out.size()) << "the whole length, silence included";
    EXPECT_EQ(-1, rampMismatch(out, 0, 0, 2400)) << "full level before";
    EXPECT_TRUE(std::all_of(out.end() - 2400, out.end(), [](int16_t v) { return v == 0; })) << "silence after";

    for (auto [asked, kept] : {std::pair{-5, 0}, {1000, 100}, {37, 37}}) {
        s->setVolume(asked);
        EXPECT_EQ(kept, s->getVolume()) << asked;
    }
    delete s;
}

// Where a movie is: its frames, rate and length, and the frame on view and
// its time; cheap enough to poll.
TEST_F(TransportTest, TheFrameOnViewTheCountTheRateTheLengthAndThePosition)
{
    struct Case {
        const char* movie;
        int frames;
        double rate, seconds;
    } cases[] = {{"h264.mp4", 30, 30, 1.0}, {"mjpeg.avi", 12, 10, 1.2}, {"mpeg1.mpg", 25, 25, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.movie);
        TqMoviePlayer* p = make<TqMoviePlayer>(c.movie);
        EXPECT_EQ(c.frames, p->frameCount());
        EXPECT_NEAR(c.rate, p->frameRate(), 0.01);
        EXPECT_NEAR(c.seconds, p->duration(), 0.002);
        EXPECT_EQ(0, p->currentFrame());
        EXPECT_EQ(0, p->position());
        p->seekTime(0.5);
        ASSERT_TRUE(landed(p));
        EXPECT_EQ(int(c.rate / 2), p->currentFrame()) << "the frame on view at 0.5 s";
        EXPECT_NEAR(p->currentFrame() / c.rate, p->position(), 0.001);
        p->seekFrame(c.frames - 1);
        EXPECT_NEAR(c.seconds - 1 / c.rate, p->targetPosition(), 0.002) << "where it is going";
        ASSERT_TRUE(landed(p));
        EXPECT_NEAR(c.seconds - 1 / c.rate, p->position(), 0.002);

        // Polled at 30 Hz while playing, the position moves on with the pictures.
        p->setMute(True);
        p->seekFrame(0);  // where play() starts
        ASSERT_TRUE(landed(p));
        p->play();
        std::vector<double> seen;
        pumpUntil([&] {
            seen.push_back(p->position());
            pump(33);
            return !p->isPlaying();
        }, 10000);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end() - 1)) << "forward only while playing";
        EXPECT_GT(seen.size(), 10u);
        delete p;
    }

    TqMoviePlayer* none = make<TqMoviePlayer>("");
    EXPECT_EQ(0, none->frameCount());
    EXPECT_EQ(0, none->frameRate());
    EXPECT_EQ(0, none->duration());
    EXPECT_EQ(0, none->position());
    delete none;
}

// With the focus (a click on the picture gives it), the player's keys play,
// pause, seek 5 s back and on, go to frame 0 and resume; Tab moves on.
TEST_F(TransportTest, ThePlayersKeysPlayPauseSeekAndResume)
{
    Widget shell = newShell();
    Widget row = XtVaCreateManagedWidget("row", xmRowColumnWidgetClass, shell, XmNorientation, XmHORIZONTAL, NULL);
    std::string path = moviePath("vfr.mp4");  // 10 s: 30 pictures a second for 5 s, then 15
    auto* p = new TqMoviePlayer("player", row, path.data());
    p->setMute(True);
    p->show();
    Widget after = XtVaCreateManagedWidget("after", xmPushButtonWidgetClass, row, NULL);
    XtRealizeWidget(shell);
    XtPopup(shell, XtGrabNone);
    tqtest::sync();
    pumpUntil([&] { return !framesDrawn(p).empty(); }, 2000);
    tqtest::focusShell(shell);
    Widget area = XtNameToWidget(p->baseWidget(), "*movieDraw");
    ASSERT_NE(nullptr, area);
    tqtest::movePointer(area, 10, 10);
    tqtest::pressButton(1);
    tqtest::releaseButton(1);
    pump(100);
    ASSERT_EQ(area, XmGetFocusWidget(shell)) << "a click gave the player the focus";

    // A key's seek is on view once the worker has decoded its frame.
    auto tap = [&](unsigned long key) {
        tqtest::tapKey(key);
        pump(100);
        EXPECT_TRUE(landed(p));
    };
    tap(XK_space);
    EXPECT_TRUE(p->isPlaying() && !p->isPaused()) << "space plays";
    tap(XK_space);
    EXPECT_TRUE(p->isPaused()) << "space pauses";
    const double at = p->position();
    tap(XK_Right);
    EXPECT_NEAR(at + 5, p->position(), 0.07) << "Right: 5 s on";
    tap(XK_Left);
    EXPECT_NEAR(at, p->position(), 0.07) << "Left: 5 s back";
    tap(XK_Right);
    tap(XK_Right);
    EXPECT_EQ(p->frameCount() - 1, p->currentFrame()) << "clamped to the last frame";
    tap(XK_Home);
    EXPECT_EQ(0, p->currentFrame()) << "Home: frame 0";
    tap(XK_period);
    tap(XK_period);
    EXPECT_EQ(2, p->currentFrame()) << "period: a picture on";
    tap(XK_comma);
    EXPECT_EQ(1, p->currentFrame()) << "comma: a picture back";
    EXPECT_GT(p->keptPeakBytes(), 0u) << "the pictures the steps on read were kept";
    EXPECT_LE(p->keptPeakBytes(), TqPlayback::KEPT_BYTES);
    EXPECT_TRUE(p->isPaused()) << "seeking and stepping leave a paused player paused";
    tap(XK_space);
    EXPECT_TRUE(p->isPlaying() && !p->isPaused()) << "space resumes";
    ASSERT_TRUE(pumpUntil([&] { return p->currentFrame() > 3; }, 5000)) << "and it plays on from frame 1";
    tap(XK_Tab);
    EXPECT_EQ(after, XmGetFocusWidget(shell)) << "Tab moves the focus on";
    p->stop();
    delete p;
}

// A step shows exactly the tool's decode of the picture n on or back, idle
// and paused, across key frames, forward (decoding on) and back (a copy of
// a kept picture, or the group decoded from its key frame); past the ends
// it is clamped. While playing a step pauses first, and play() goes on from
// the picture on view, in order.
TEST_F(TransportTest, AStepShowsExactlyThePictureOnOrBackAndClampsAtTheEnds)
{
    const std::vector<uint8_t> ref = tqtest::referenceFrames(moviePath("h264.mp4"));  // a key frame every 12
    ASSERT_FALSE(ref.empty());
    _TqMovieScreen* s = make<_TqMovieScreen>("h264.mp4");
    s->setMute(True);
    const int w = s->getMovieWidth(), h = s->getMovieHeight();
    const int last = s->frameCount() - 1;
    auto step = [&](int n, int expected, const char* how) {
        s->stepFrame(n);
        ASSERT_TRUE(landed(s)) << how;
        tqtest::sync();
        const tqtest::Image img = tqtest::grabWindow(XtWindow(s->baseWidget()));
        EXPECT_EQ(expected, s->currentFrame()) << how;
        EXPECT_EQ(expected, tqtest::frameIndexOfImage(img, 0, img.height - h, w, h)) << how;
        const Difference d = differenceFromReference(img, ref, expected, w, h);
        EXPECT_LE(d.worst, 8) << how << ": frame " << expected;
        EXPECT_LE(d.mean, 1.5) << how << ": frame " << expected;
    };
    struct Case {
        int n, expected;
        const char* how;
    } run[] = {
        {1, 23, "on, decoding on"},        {1, 24, "on, onto a key frame"}, {1, 25, "on, past it"},
        {-1, 24, "back, kept"},            {-1, 23, "back over the key frame, kept"},
        {-1, 22, "back, kept from the start"}, {-3, 19, "back, not kept: its group decoded"},
        {-1, 18, "back, kept since"},      {6, 24, "several on"},
    };
    for (const char* state : {"idle", "paused"}) {
        SCOPED_TRACE(state);
        s->seekFrame(22);
        ASSERT_TRUE(landed(s));
        if (strcmp(state, "paused") == 0) {
            s->play();
            s->pause();
        }
        for (const Case& c : run)
            step(c.n, c.expected, c.how);
        EXPECT_EQ(strcmp(state, "paused") == 0, bool(s->isPaused()));
        s->seekFrame(0);
        ASSERT_TRUE(landed(s));
        draws.clear();
        s->stepFrame(-1);
        pump(100);
        EXPECT_TRUE(framesDrawn(s).empty()) << "before frame 0 there is nothing to show";
        step(-1000, 0, "far back: frame 0");
        step(1000, last, "far on: the last frame");
        step(1, last, "past the last frame: clamped");
        step(std::numeric_limits<int>::min(), 0, "the least int");
        s->stop();
    }

    // Playing, a step pauses on the picture after the one on view; play()
    // goes on from the picture on view.
    const int before = _finished;
    s->play();
    ASSERT_TRUE(pumpUntil([&] { return s->currentFrame() >= 3; }, 5000));
    const int onView = s->currentFrame();
    s->stepFrame(1);
    EXPECT_TRUE(s->isPaused()) << "a step pauses";
    ASSERT_TRUE(landed(s));
    EXPECT_EQ(onView + 1, s->currentFrame());
    s->stepFrame(-2);
    ASSERT_TRUE(landed(s));
    draws.clear();
    pump(300);
    EXPECT_TRUE(framesDrawn(s).empty()) << "stepped, the pictures stay";
    EXPECT_EQ(onView - 1, s->currentFrame());
    s->play();
    ASSERT_TRUE(pumpUntil([&] { return _finished > before; }, 10000));
    const std::vector<int> after = framesDrawn(s);
    ASSERT_GE(after.size(), 3u);
    EXPECT_EQ(onView - 1, after.front()) << "play() goes on from the picture on view";
    EXPECT_EQ(onView, after[1]) << ::testing::PrintToString(after);
    EXPECT_TRUE(std::is_sorted(after.begin(), after.end() - 1)) << ::testing::PrintToString(after);
    delete s;
}

// A run of steps back far into a long group decodes the group once, on the
// first step; the rest are copies of the pictures kept, each the tool's decode.
TEST_F(TransportTest, ARunOfStepsBackDecodesTheGroupOnce)
{
    constexpr int FROM = 120, STEPS = 30;
    const std::string& movie = longGopMovie();  // one key frame
    ASSERT_FALSE(movie.empty());
    const std::vector<uint8_t> ref =
        tqtest::referenceFrames(movie, "select=eq(n\\," + std::to_string(FROM - STEPS) + ")");
    _TqMovieScreen* s = makeAt<_TqMovieScreen>(movie);
    s->setMute(True);
    const int w = s->getMovieWidth(), h = s->getMovieHeight();
    ASSERT_EQ(size_t(3) * w * h, ref.size());
    auto decoded = [&] {
        long opens = 0, seeks = 0, frames = 0;
        tqp::imageDecodeCounts(s->getImageTrack(), &opens, &seeks, &frames);
        return frames;
    };
    s->seekFrame(FROM);
    ASSERT_TRUE(landed(s));
    const long before = decoded();
    for (int i = 1; i <= STEPS; ++i) {
        s->stepFrame(-1);
        ASSERT_TRUE(landed(s));
        ASSERT_EQ(FROM - i, s->currentFrame());
    }
    EXPECT_LE(decoded() - before, FROM) << "the group from its key frame, once";
    tqtest::sync();
    const Difference d = differenceFromReference(tqtest::grabWindow(XtWindow(s->baseWidget())), ref, 0, w, h);
    EXPECT_LE(d.worst, 8);
    EXPECT_LE(d.mean, 1.5);
    EXPECT_GT(s->keptPeakBytes(), 0u);
    EXPECT_LE(s->keptPeakBytes(), TqPlayback::KEPT_BYTES);
    delete s;
}

// Out-of-range values are clamped, operations that do not apply do nothing.
TEST_F(TransportTest, BadInputIsClampedOrIgnored)
{
    TqMoviePlayer* none = make<TqMoviePlayer>("");
    none->seekFrame(5);
    none->seekTime(2);
    none->pause();
    none->resume();
    none->setLoop(True);
    none->setVolume(-5);
    EXPECT_FALSE(none->isPaused());
    EXPECT_EQ(0, none->volume());
    delete none;

    TqMoviePlayer* p = make<TqMoviePlayer>("h264.mp4");
    p->setMute(True);
    p->pause();  // idle: nothing
    EXPECT_FALSE(p->isPaused());
    p->resume();
    EXPECT_FALSE(p->isPlaying());
    struct Seek {
        double seconds;
        int frame;
    } seeks[] = {{-1, 0}, {1e9, 29}, {std::numeric_limits<double>::quiet_NaN(), 0},
                 {std::numeric_limits<double>::infinity(), 29}, {0.999, 29}, {0.01, 0}};
    for (const Seek& s : seeks) {
        p->seekTime(s.seconds);
        EXPECT_EQ(s.frame, p->targetFrame()) << s.seconds << " s";
        ASSERT_TRUE(landed(p));
        EXPECT_EQ(s.frame, p->currentFrame()) << s.seconds << " s";
    }
    for (auto [asked, shown] : {std::pair{-3, 0}, {1000, 29}, {INT32_MIN, 0}, {INT32_MAX, 29}}) {
        p->seekFrame(asked);
        ASSERT_TRUE(landed(p));
        EXPECT_EQ(shown, p->currentFrame()) << asked;
    }
    p->play();
    p->resume();  // playing: nothing
    p->pause();
    p->pause();
    EXPECT_TRUE(p->isPaused());
    p->stop();
    delete p;
}

// A seek far from its key frame returns at once, and the event loop runs on
// while the worker decodes (decoded on the event loop, it held it for most
// of a second; the bound is loose, for a busy machine); the picture on view
// stays until the frame sought is ready, which is then the tool's own,
// idle and paused; playing, it is the first picture after the seek.
TEST_F(TransportTest, ASeekReturnsAtOnceAndTheWorkerDecodesItsFrame)
{
    constexpr double HOLD_MS = 150;
    constexpr int TARGET = 240;
    const std::string& movie = longGopMovie();
    ASSERT_FALSE(movie.empty());
    const std::vector<uint8_t> ref = tqtest::referenceFrames(movie, "select=eq(n\\," + std::to_string(TARGET) + ")");
    _TqMovieScreen* s = makeAt<_TqMovieScreen>(movie);
    s->setMute(True);
    const int w = s->getMovieWidth(), h = s->getMovieHeight();
    ASSERT_EQ(size_t(3) * w * h, ref.size());
    for (const char* state : {"idle", "paused", "playing"}) {
        SCOPED_TRACE(state);
        s->seekFrame(0);
        ASSERT_TRUE(landed(s));
        if (strcmp(state, "idle") != 0) {
            s->play();
            ASSERT_TRUE(pumpUntil([&] { return s->currentFrame() >= 3; }, 5000));
            if (strcmp(state, "paused") == 0)
                s->pause();
        }
        const int before = s->currentFrame();
        draws.clear();
        const double from = tqtest::nowMs();
        s->seekFrame(TARGET);
        EXPECT_LT(tqtest::nowMs() - from, HOLD_MS) << "the call";
        EXPECT_EQ(before, s->currentFrame()) << "the picture on view stays";
        EXPECT_EQ(TARGET, s->targetFrame());
        const double longest = longestDispatchUntil([&] { return s->currentFrame() == TARGET; }, 20000);
        ASSERT_GE(longest, 0) << "the frame sought came";
        EXPECT_LT(longest, HOLD_MS) << "the longest dispatch while it was decoded";
        EXPECT_EQ(TARGET, framesDrawn(s).front()) << "no picture between";
        if (strcmp(state, "playing") != 0) {
            tqtest::sync();
            const tqtest::Image img = tqtest::grabWindow(XtWindow(s->baseWidget()));
            const Difference d = differenceFromReference(img, ref, 0, w, h);
            EXPECT_LE(d.worst, 8);
            EXPECT_LE(d.mean, 1.5);
        }
        s->stop();
    }
    delete s;
}

// A burst of seeks, as a dragged position scale sends them: only the last
// target is ever shown, idle and playing, and the older ones, dropped
// between two pictures, cost little more decoding than the last one alone.
TEST_F(TransportTest, ABurstOfSeeksShowsOnlyTheLast)
{
    const std::string& movie = longGopMovie();
    ASSERT_FALSE(movie.empty());
    _TqMovieScreen* s = makeAt<_TqMovieScreen>(movie);
    s->setMute(True);
    auto decoded = [&] {
        long opens = 0, seeks = 0, frames = 0;
        tqp::imageDecodeCounts(s->getImageTrack(), &opens, &seeks, &frames);
        return frames;
    };
    s->seekFrame(10);
    ASSERT_TRUE(landed(s));
    long before = decoded();
    s->seekFrame(250);
    ASSERT_TRUE(landed(s));
    const long alone = decoded() - before;

    const int stale[] = {200, 120, 230, 160};
    for (bool playing : {false, true}) {
        SCOPED_TRACE(playing ? "playing" : "idle");
        s->seekFrame(10);
        ASSERT_TRUE(landed(s));
        if (playing) {
            s->play();
            ASSERT_TRUE(pumpUntil([&] { return s->currentFrame() >= 12; }, 5000));
        }
        draws.clear();
        before = decoded();
        for (int n : stale) {
            s->seekFrame(n);
            pump(5);
        }
        s->seekFrame(250);
        ASSERT_TRUE(landed(s));
        const long burst = decoded() - before;
        const std::vector<int> drawn = framesDrawn(s);
        ASSERT_FALSE(drawn.empty());
        EXPECT_EQ(250, drawn.front()) << ::testing::PrintToString(drawn);
        for (int n : stale)
            EXPECT_EQ(0, std::count(drawn.begin(), drawn.end(), n)) << "frame " << n << " was shown";
        // Each stale seek may have a few pictures in flight (more on a loaded
        // machine, where the 5 ms between seeks run long); playing, the worker
        // reads a few ahead. Decoding each stale seek would cost hundreds.
        EXPECT_LE(burst, alone + 4 * 10 + (playing ? 4 : 0)) << "decoded alone " << alone;
        s->stop();
    }
    delete s;
}

// Every operation may be called from the end callbacks, one that deletes the
// component included.
// The picture on view leaves as the tool's decode of that frame, idle,
// paused and playing, as a PNG file and as RGB bytes; a path that cannot be
// written and a component without a movie fail and harm nothing.
TEST_F(TransportTest, TheSavedPictureIsTheToolsDecodeOfTheFrameOnView)
{
    const std::vector<uint8_t> ref = tqtest::referenceFrames(moviePath("h264.mp4"));
    constexpr int W = 160, H = 120;
    const size_t bytes = size_t(3) * W * H;
    ASSERT_EQ(ref.size(), bytes * 30);
    auto frameOf = [&](int n) { return std::vector<uint8_t>(ref.begin() + ptrdiff_t(bytes * n), ref.begin() + ptrdiff_t(bytes * (n + 1))); };
    const std::string png = _dir.file("saved.png");
    auto check = [&](auto* c, const char* how) {
        const int n = c->currentFrame();
        ASSERT_EQ(c->saveFrame(png.c_str()), 0) << how;
        EXPECT_EQ(tqtest::referenceFrames(png), frameOf(n)) << how << ": frame " << n;
        int w = 0, h = 0;
        unsigned char* rgb = c->frameRGB(&w, &h);
        ASSERT_NE(rgb, nullptr) << how;
        EXPECT_EQ(w, W);
        EXPECT_EQ(h, H);
        EXPECT_TRUE(std::equal(rgb, rgb + bytes, frameOf(n).begin())) << how << ": frame " << n;
        XtFree(reinterpret_cast<char*>(rgb));
    };
    TqMoviePlayer* p = make<TqMoviePlayer>("h264.mp4");
    check(p, "frame 0 at the start");
    p->seekFrame(17);
    ASSERT_TRUE(landed(p));
    check(p, "idle after a seek");
    p->play();
    ASSERT_TRUE(pumpUntil([&] { return p->currentFrame() >= 5; }, 5000));
    p->pause();
    check(p, "paused");
    p->seekFrame(22);
    check(p, "paused, a seek on its way");
    ASSERT_TRUE(landed(p));
    EXPECT_EQ(p->currentFrame(), 22) << "the seek went on after the picture was saved";
    const int before = _finished;
    p->resume();
    ASSERT_EQ(p->saveFrame(png.c_str()), 0) << "playing";
    EXPECT_TRUE(pumpUntil([&] { return _finished > before; }, 10000)) << "and plays on to its end";
    for (const char* bad : {"", "/nonexistent-dir/x.png", "/dev/full"})
        EXPECT_EQ(p->saveFrame(bad), -1) << bad;
    EXPECT_EQ(p->saveFrame(nullptr), -1);

    _TqMovieScreen* s = make<_TqMovieScreen>("h264.mp4");
    s->seekFrame(9);
    ASSERT_TRUE(landed(s));
    check(s, "the screen");
    _TqMovieScreen* none = make<_TqMovieScreen>("");
    EXPECT_EQ(none->saveFrame(png.c_str()), -1);
    EXPECT_EQ(none->frameRGB(nullptr, nullptr), nullptr);
    delete s;
    delete none;
    delete p;
}

// The sound goes to the device named; one that does not open plays the
// movie to its end without sound and leaves one line in the log.
TEST_F(TransportTest, TheSoundGoesToTheDeviceNamed)
{
    routePaced();
    TqMoviePlayer* p = make<TqMoviePlayer>("mjpeg.avi");
    p->setAudioDevice("default");
    EXPECT_STREQ(p->audioDevice(), "default");
    int before = _finished;
    p->play();
    finish(p, before);
    EXPECT_EQ(rampMismatch(written(), 0, 0, RAMP_SAMPLES / 2), -1) << "the sound, on the device named";

    for (const std::string& device : {std::string("tq_no_such_device"), std::string("hw:99"), std::string("bad\nname")}) {
        SCOPED_TRACE(device);
        routePaced();
        p->setAudioDevice(device.c_str());
        const std::string log = _dir.file("stderr");
        fflush(stderr);
        const int saved = dup(STDERR_FILENO);
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
        before = _finished;
        const double start = tqtest::nowMs();
        p->play();
        finish(p, before);
        const double took = tqtest::nowMs() - start;
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        EXPECT_LT(took, 1200 * 2 + 2000) << "no stall: 1.2 s of pictures";
        EXPECT_TRUE(written().empty()) << "nothing reached the default device";
        const std::string text = tqaudiotest::readText(log);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_NE(text.find("cannot be opened"), std::string::npos) << text;
    }
    p->setAudioDevice(nullptr);
    EXPECT_EQ(p->audioDevice(), nullptr);
    delete p;
}

TEST_F(TransportTest, TheOperationsAreSafeFromAnEndCallbackThatDeletesThePlayer)
{
    routePaced();
    struct Hostile : TqCallbackObject {
        TqMoviePlayer* player = nullptr;
        bool done = false;
        void hit(TqCallbackObject*, void*, void*)
        {
            player->seekFrame(3);
            player->pause();
            player->setLoop(True);
            player->setVolume(10);
            player->seekTime(0.5);
            player->resume();
            player->play();
            delete player;
            done = true;
        }
    } hostile;
    TqMoviePlayer* p = make<TqMoviePlayer>("mjpeg.avi");
    hostile.player = p;
    p->addCallback(TqPlayback::movieFinishedCallback, &hostile, static_cast<TqCallbackFunction>(&Hostile::hit),
                   nullptr);
    p->play();
    ASSERT_TRUE(pumpUntil([&] { return hostile.done; }, 10000));
    pump(100);
    EXPECT_EQ(0, tqtest::zombieChildren());
}

}  // namespace
