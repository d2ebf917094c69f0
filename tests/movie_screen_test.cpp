// Movie screen: loading, drawing under Xvfb and Mesa, and the playback clock.
#include <gtest/gtest.h>  // before X11 headers, whose None macro clashes with it

#include "Tq/TqMovieScreen.h"
#include "TqMovieDraw.h"
#include "TqMovieFile.h"
#include "TqSchedule.h"
#include "TqTestMovies.h"
#include "TqTestSupport.h"

#include <X11/Shell.h>
#include <Xm/Xm.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using tqtest::app;
using tqtest::moviePath;
using tqtest::pump;
using tqtest::pumpUntil;
using tqtest::draws;
using tqtest::framesDrawn;
using tqtest::recordDraw;
using tqtest::shownFrames;

// Whether every draw was of frame 0 (a load, an expose or a resize; never a tick).
bool onlyFrameZero(const std::vector<int>& frames)
{
    return !frames.empty() && std::all_of(frames.begin(), frames.end(), [](int f) { return f == 0; });
}

// Makes the server send the drawing area an expose.
void expose(_TqMovieScreen* s)
{
    XClearArea(tqtest::app().display(), XtWindow(s->baseWidget()), 0, 0, 0, 0, True);
}

// The decoded frame n of a movie as 0xRRGGBB words, top row first.
std::vector<uint32_t> decodedFrame(const std::string& movie, int n, int* width, int* height)
{
    void* mv = nullptr;
    void* track = nullptr;
    std::vector<uint32_t> rgb;
    if (tqp::openMovie(movie.c_str(), tqp::READ_ONLY, &mv) != 0)
        return rgb;
    if (tqp::findTrack(mv, tqp::IMAGE_MEDIUM, &track) == 0) {
        int w = tqp::imageWidth(track), h = tqp::imageHeight(track);
        std::vector<uint8_t> buf(size_t(4) * w * h);
        if (tqp::readRGBXFrame(track, n, buf.size(), buf.data()) == 0) {
            rgb.resize(size_t(w) * h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const uint8_t* p = &buf[(size_t(h - 1 - y) * w + x) * 4];  // bottom row first
                    rgb[size_t(y) * w + x] = uint32_t(p[3]) << 16 | uint32_t(p[2]) << 8 | p[1];
                }
            *width = w;
            *height = h;
        }
    }
    tqp::closeMovie(mv);
    return rgb;
}

class ScreenTest : public ::testing::Test {
protected:
    Widget shell = nullptr;
    int finished = 0;

    void SetUp() override
    {
        draws.clear();
        tqdraw::setDrawObserver(&recordDraw);
        shell = XtVaCreatePopupShell("screenTest", topLevelShellWidgetClass, app().baseWidget(),
                                   XmNx, 0, XmNy, 0, XtNallowShellResize, True, NULL);
    }

    void TearDown() override
    {
        if (shell)
            XtDestroyWidget(shell);
        tqtest::sync();
        tqdraw::setDrawObserver(nullptr);
        tqdraw::setDirectUploadAllowed(true);
        tqdraw::forceDrawPath(std::nullopt);
    }

    _TqMovieScreen* make(const std::string& movie)
    {
        auto* s = new _TqMovieScreen("screen", shell, movie.empty() ? nullptr : const_cast<char*>(movie.c_str()));
        s->addCallback(_TqMovieScreen::movieFinishedCallback, &counter,
                       static_cast<TqCallbackFunction>(&tqtest::CallbackCounter::hit), &finished);
        return s;
    }

    // Realizes the shell and waits for the first expose to draw frame 0.
    void realize(_TqMovieScreen* s)
    {
        XtPopup(shell, XtGrabNone);
        ASSERT_TRUE(pumpUntil([&] { return !framesDrawn(s).empty() || s->getMovie() == nullptr; }, 5000));
        tqtest::sync();
        pump(50);
    }

    // Plays to the end, dispatching events.
    void playToEnd(_TqMovieScreen* s, int timeoutMs = 10000)
    {
        int before = finished;
        s->play();
        ASSERT_TRUE(pumpUntil([&] { return finished > before; }, timeoutMs));
    }

    tqtest::CallbackCounter counter;

    // The picture's frame index as shown at the lower left of the drawing area.
    int shownFrame(_TqMovieScreen* s)
    {
        tqtest::Image img = tqtest::grabWindow(XtWindow(s->baseWidget()));
        return tqtest::frameIndexOfImage(img, 0, img.height - s->getMovieHeight(), s->getMovieWidth(),
                                         s->getMovieHeight());
    }
};

TEST(FrameInterval, FormulaKeepsItsRounding)
{
    struct Case {
        double rate;
        int frames;
        long ms;
    } cases[] = {
        {25.0, 29, 29}, {25.0, 30, 30}, {25.0, 250, 30}, {10.0, 3, 89}, {10.0, 4, 90},
        {24.0, 1, 31},  {24.0, 97, 31}, {30.0, 1, 23},   {30.0, 1000, 23}, {15.0, 7, 56},
        {0.0, 10, 30},  {-5.0, 10, 30}, {NAN, 10, 30},   {INFINITY, 10, 30},  // played at 25 per second
    };
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<long>(tqdraw::frameIntervalMS(c.rate, c.frames)), c.ms)
            << c.rate << " fps, " << c.frames << " frames";
}

TEST(FrameInterval, TickIsDueTimeButNeverSoonerThanTheIntervalAfterThePreviousTick)
{
    // 25 fps: frame 3 is due 120 ms after frame 0; the interval is 30 ms.
    struct Case {
        const char* what;
        double rate;
        unsigned long frameRateMS;
        double lastTick, now;
        unsigned long delay;
    } cases[] = {
        {"on time, a short draw", 25.0, 30, 1080, 1085, 35},
        {"on time, a draw longer than the period's slack", 25.0, 30, 1080, 1115, 5},
        {"late: caught up by 10 ms", 25.0, 30, 1150, 1160, 20},
        {"late, a long draw: at once", 25.0, 30, 1150, 1190, 0},
        {"a negative interval counts as none", 200.0, static_cast<unsigned long>(-5L), 1000, 1000, 15},
        {"a negative interval, late", 200.0, static_cast<unsigned long>(-5L), 1090, 1100, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tqdraw::nextTickDelay(1000, 3, c.rate, c.frameRateMS, c.lastTick, c.now), c.delay) << c.what;
}

TEST(FrameInterval, FramesMoreThanAPeriodLateAreSkippedToTheOneDueNow)
{
    // 25 fps from 1000 ms: frame k is due at 1000 + 40 k.
    struct Case {
        int frame;
        double now;
        int shown;
    } cases[] = {
        {3, 1120, 3},   // on time
        {3, 1159, 3},   // late by less than a period
        {3, 1160, 3},   // exactly one period late
        {3, 1161, 4},   // more: the frame due now
        {3, 1300, 7},
        {3, 1399, 9},
        {28, 2500, 30},  // past the end: the end step
        {30, 5000, 30},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tqdraw::frameToShow(1000, c.frame, 30, 25.0, c.now), c.shown) << c.frame << " at " << c.now;
}

TEST(FallbackConversion, ReversesEachPixelsBytes)
{
    const uint8_t frame[] = {0x80, 0x10, 0x20, 0x30, 0x00, 0xff, 0x01, 0x7f};
    uint8_t out[8];
    tqdraw::reverseFrameBytes(frame, out, 2);
    const uint8_t expected[] = {0x30, 0x20, 0x10, 0x80, 0x7f, 0x01, 0xff, 0x00};
    EXPECT_EQ(0, memcmp(out, expected, sizeof out));
}

TEST_F(ScreenTest, UnloadableMoviesGiveAnEmptyScreenThatEndsAtOnce)
{
    std::string text = moviePath("text.txt");
    std::vector<std::string> names = {"", moviePath("missing.mpg"), text, moviePath("empty.mov")};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        _TqMovieScreen* s = make(name);
        EXPECT_EQ(s->getMovie(), nullptr);
        EXPECT_EQ(s->getMovieWidth(), 50);
        EXPECT_EQ(s->getMovieHeight(), 50);
        int before = finished;
        s->play();
        EXPECT_EQ(finished, before + 1);
        EXPECT_FALSE(s->isPlaying());
        EXPECT_TRUE(framesDrawn(s).empty());
        delete s;
    }
}

TEST_F(ScreenTest, ShowsFrameZeroPixelForPixelAtTheLowerLeft)
{
    std::string movie = moviePath("mjpeg.avi");  // odd width and height
    _TqMovieScreen* s = make(movie);
    ASSERT_NE(s->getMovie(), nullptr);
    realize(s);
    int w = 0, h = 0;
    std::vector<uint32_t> expected = decodedFrame(movie, 0, &w, &h);
    ASSERT_EQ(w, s->getMovieWidth());
    ASSERT_EQ(h, s->getMovieHeight());

    auto checkLowerLeft = [&](const char* what) {
        tqtest::Image img = tqtest::grabWindow(XtWindow(s->baseWidget()));
        ASSERT_GE(img.width, w);
        ASSERT_GE(img.height, h);
        int mismatches = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                mismatches += img.at(x, img.height - h + y) != expected[size_t(y) * w + x];
        EXPECT_EQ(mismatches, 0) << what;
        EXPECT_EQ(tqtest::frameIndexOfImage(img, 0, img.height - h, w, h), 0) << what;
    };
    checkLowerLeft("the default path");

    // Larger than the picture: still unscaled at the lower left, redrawn when idle.
    s->setSize(w + 40, h + 30);
    ASSERT_TRUE(pumpUntil([&] { return draws.size() >= 2; }, 3000));
    tqtest::sync();
    checkLowerLeft("resized");

    // Each way of drawing, forced: GL with the direct upload and with the
    // byte-reversing fallback, and the X images used where GL renders in software.
    struct Way {
        const char* name;
        tqdraw::DrawPath path;
        bool directUpload;
    } ways[] = {{"GL, direct upload", tqdraw::DrawPath::GL, true},
                {"GL, fallback conversion", tqdraw::DrawPath::GL, false},
                {"shared-memory image", tqdraw::DrawPath::SharedImage, true},
                {"plain image", tqdraw::DrawPath::PlainImage, true}};
    for (const Way& way : ways) {
        tqdraw::forceDrawPath(way.path);
        tqdraw::setDirectUploadAllowed(way.directUpload);
        // Twice: on a software renderer, GL's buffer takes the size the window
        // got while X images were drawn only at GL's first draw after it.
        for (int i = 0; i < 2; ++i) {
            draws.clear();
            expose(s);
            ASSERT_TRUE(pumpUntil([&] { return !draws.empty(); }, 3000));
            tqtest::sync();
        }
        checkLowerLeft(way.name);
    }
    delete s;
}

// Managed under a parent already on screen, the drawing area is realized at
// once: the screen still gets its rendering context and shows its frames.
TEST_F(ScreenTest, AScreenMadeUnderAParentOnScreenShowsItsFrames)
{
    XtPopup(shell, XtGrabNone);
    tqtest::sync();
    _TqMovieScreen* s = make(moviePath("mjpeg.avi"));
    ASSERT_TRUE(XtIsRealized(s->baseWidget()));
    ASSERT_TRUE(pumpUntil([&] { return !framesDrawn(s).empty(); }, 5000)) << "no expose drew frame 0";
    tqtest::sync();
    EXPECT_EQ(0, shownFrame(s));
    s->rewind();
    s->drawFrame(3);
    tqtest::sync();
    EXPECT_EQ(3, shownFrame(s));
    delete s;
}

TEST_F(ScreenTest, PlaysEachFrameOnceOnTimeThenFrameZero)
{
    _TqMovieScreen* s = make(moviePath("h264.mp4"));
    realize(s);
    void* track = s->getImageTrack();
    const int n = tqp::trackLength(track);
    const double rate = tqp::imageRate(track);
    ASSERT_EQ(n, 30);
    draws.clear();
    double start = tqtest::nowMs();
    playToEnd(s);
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(s->isPlaying());

    EXPECT_TRUE(tqtest::isWholePlayback(shownFrames(s), n, tqp::imageRate(s->getImageTrack())));  // frame 0 in play, N ticks
    // Frame k is due k / rate after frame 0; loose bounds for a busy machine
    // (frame 0's own read, which follows the clock's start, takes a few ms).
    // An instrumented build may have to skip frames, as its times say.
    if (!tqtest::slowRun()) {
        ASSERT_EQ(draws.size(), size_t(n + 1));
        for (int k = 1; k < n; ++k) {
            double due = k * 1000.0 / rate;
            EXPECT_GE(draws[k].ms - draws[0].ms, due - 10) << "frame " << k << " too early";
            EXPECT_LE(draws[k].ms - draws[0].ms, due + 400) << "frame " << k << " too late";
        }
    }
    EXPECT_GE(tqtest::nowMs() - start, n * 1000.0 / rate - 5);
    EXPECT_EQ(shownFrame(s), 0);

    // Nothing left running.
    size_t count = draws.size();
    pump(200);
    EXPECT_EQ(draws.size(), count);
    delete s;
}

// Drawing that takes three frame periods: the screen shows the frame due at
// each tick, so the movie keeps its length, frames in order, frame 0 last.
TEST_F(ScreenTest, AScreenThatCannotKeepUpSkipsFramesAndKeepsTheMoviesLength)
{
    _TqMovieScreen* s = make(moviePath("h264.mp4"));
    realize(s);
    const double period = 1000.0 / tqp::imageRate(s->getImageTrack());
    tqdraw::setDrawObserver([](const void* screen, int frame, bool read) {
        recordDraw(screen, frame, read);
        usleep(100000);  // 3 periods at 30 fps
    });
    draws.clear();
    playToEnd(s);
    const std::vector<int> shown = framesDrawn(s);
    ASSERT_GE(shown.size(), 3u);
    EXPECT_LT(shown.size(), 30u / 2) << "frames were skipped";
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end() - 1));
    EXPECT_EQ(0, shown.back());
    // Without skipping, 31 draws of 100 ms would take 3.1 s; the movie lasts 1 s.
    const double played = draws.back().ms - draws.front().ms;
    EXPECT_LT(played, 30 * period + 500) << "the movie kept about its length";
    delete s;
}

TEST_F(ScreenTest, PlayWhilePlayingChangesNothing)
{
    _TqMovieScreen* s = make(moviePath("vp8.webm"));
    realize(s);
    draws.clear();
    s->play();
    ASSERT_TRUE(pumpUntil([&] { return framesDrawn(s).size() >= 5; }, 5000));
    s->play();
    ASSERT_TRUE(pumpUntil([&] { return finished == 1; }, 10000));
    EXPECT_TRUE(tqtest::isWholePlayback(shownFrames(s), 24, tqp::imageRate(s->getImageTrack())));
    delete s;
}

TEST_F(ScreenTest, StopThenPlayRestartsAndStopThenExposeShowsFrameZero)
{
    _TqMovieScreen* s = make(moviePath("h264.mp4"));
    realize(s);
    draws.clear();
    s->play();
    ASSERT_TRUE(pumpUntil([&] { return framesDrawn(s).size() >= 6; }, 5000));
    s->stop();
    EXPECT_FALSE(s->isPlaying());
    size_t count = draws.size();
    pump(150);
    EXPECT_EQ(draws.size(), count) << "the timer was stopped";
    EXPECT_EQ(finished, 0);
    EXPECT_NE(shownFrame(s), 0);

    expose(s);
    ASSERT_TRUE(pumpUntil([&] { return draws.size() > count; }, 3000));
    tqtest::sync();
    EXPECT_EQ(draws.back().frame, 0);
    EXPECT_EQ(shownFrame(s), 0);

    draws.clear();
    playToEnd(s);
    EXPECT_TRUE(tqtest::isWholePlayback(shownFrames(s), 30, tqp::imageRate(s->getImageTrack())));
    delete s;
}

TEST_F(ScreenTest, RewindDuringPlaybackHaltsOnFrameZeroUntilStop)
{
    _TqMovieScreen* s = make(moviePath("h264.mp4"));
    realize(s);
    s->play();
    ASSERT_TRUE(pumpUntil([&] { return framesDrawn(s).size() >= 5; }, 5000));
    draws.clear();
    s->rewind();
    EXPECT_EQ(framesDrawn(s), std::vector<int>{0});
    EXPECT_TRUE(s->isPlaying());
    s->play();  // ignored while playing
    pump(200);
    EXPECT_EQ(framesDrawn(s), std::vector<int>{0});
    EXPECT_EQ(finished, 0);
    s->stop();
    EXPECT_FALSE(s->isPlaying());
    playToEnd(s);
    EXPECT_EQ(finished, 1);
    delete s;
}

TEST_F(ScreenTest, FinishedHandlerCallingPlayHasNoEffect)
{
    _TqMovieScreen* s = make(moviePath("anim.gif"));
    realize(s);
    struct Replayer : TqCallbackObject {
        _TqMovieScreen* screen;
        void hit(TqCallbackObject*, void*, void*) { screen->play(); }
    } replayer;
    replayer.screen = s;
    s->addCallback(_TqMovieScreen::movieFinishedCallback, &replayer,
                   static_cast<TqCallbackFunction>(&Replayer::hit), nullptr);
    draws.clear();
    playToEnd(s);
    EXPECT_FALSE(s->isPlaying());
    size_t count = draws.size();
    pump(300);
    EXPECT_EQ(draws.size(), count);
    EXPECT_EQ(finished, 1);
    delete s;
}

TEST_F(ScreenTest, FinishedHandlerLoadingAnotherMovieLeavesItsFrameZeroOnView)
{
    _TqMovieScreen* s = make(moviePath("mjpeg.avi"));
    realize(s);
    struct Loader : TqCallbackObject {
        _TqMovieScreen* screen;
        std::string next;
        void hit(TqCallbackObject*, void*, void*) { screen->setMovieFileName(next.c_str()); }
    } loader;
    loader.screen = s;
    loader.next = moviePath("vp8.webm");
    s->addCallback(_TqMovieScreen::movieFinishedCallback, &loader,
                   static_cast<TqCallbackFunction>(&Loader::hit), nullptr);
    playToEnd(s);
    EXPECT_FALSE(s->isPlaying());
    EXPECT_EQ(s->getAudioPid(), -1);
    EXPECT_STREQ(s->getMovieFileName(), loader.next.c_str());
    EXPECT_EQ(s->getMovieWidth(), 160);
    draws.clear();
    pump(300);
    EXPECT_TRUE(draws.empty() || onlyFrameZero(framesDrawn(s))) << "nothing left running";
    tqtest::sync();
    EXPECT_EQ(shownFrame(s), 0);
    EXPECT_EQ(finished, 1);
    delete s;
}

TEST_F(ScreenTest, FinishedHandlerDeletingTheScreen)
{
    _TqMovieScreen* s = make(moviePath("anim.gif"));
    realize(s);
    struct Deleter : TqCallbackObject {
        _TqMovieScreen* screen;
        void hit(TqCallbackObject*, void*, void*) { delete screen; }
    } deleter;
    deleter.screen = s;
    s->addCallback(_TqMovieScreen::movieFinishedCallback, &deleter,
                   static_cast<TqCallbackFunction>(&Deleter::hit), nullptr);
    s->play();
    ASSERT_TRUE(pumpUntil([&] { return finished == 1; }, 5000));
    pump(100);
}

TEST_F(ScreenTest, SetMovieFileNameDuringPlaybackStopsWithoutCallbacks)
{
    _TqMovieScreen* s = make(moviePath("h264.mp4"));
    realize(s);
    s->play();
    ASSERT_TRUE(pumpUntil([&] { return framesDrawn(s).size() >= 4; }, 5000));
    draws.clear();
    s->setMovieFileName(moviePath("mjpeg.avi").c_str());
    EXPECT_FALSE(s->isPlaying());
    EXPECT_EQ(s->getAudioPid(), -1);
    EXPECT_TRUE(onlyFrameZero(framesDrawn(s)));  // loaded, and redrawn as the area took the new size
    EXPECT_EQ(s->getMovieWidth(), 161);
    pump(200);
    EXPECT_EQ(finished, 0);
    EXPECT_TRUE(onlyFrameZero(framesDrawn(s))) << "no tick after the load";
    tqtest::sync();
    EXPECT_EQ(shownFrame(s), 0);

    // A failed load leaves no movie on view.
    s->setMovieFileName(moviePath("missing.avi").c_str());
    EXPECT_EQ(s->getMovie(), nullptr);
    EXPECT_EQ(s->getImageTrack(), nullptr);
    tqtest::sync();
    EXPECT_EQ(shownFrame(s), -1);
    delete s;
}

TEST_F(ScreenTest, SetMovieFileNameBeforeRealizeReadsFrameZero)
{
    _TqMovieScreen* s = make("");
    s->setMovieFileName(moviePath("vp8.webm").c_str());
    EXPECT_EQ(framesDrawn(s), std::vector<int>{0});
    EXPECT_NE(s->getMovie(), nullptr);
    EXPECT_FALSE(s->getMpeg());
    s->setMovieFileName(moviePath("mpeg1.mpg").c_str());
    EXPECT_TRUE(s->getMpeg());
    s->setMovieFileName(moviePath("vp8.webm").c_str());
    EXPECT_FALSE(s->getMpeg()) << "each load sets the flag from its own compression";
    realize(s);
    EXPECT_EQ(shownFrame(s), 0);
    delete s;
}

TEST_F(ScreenTest, ZeroFrameMovieEndsWithinPlay)
{
    std::string movie = moviePath("noframes.mkv");
    if (access(movie.c_str(), R_OK) != 0)
        GTEST_SKIP() << "no zero-frame movie could be made";
    _TqMovieScreen* s = make(movie);
    s->play();
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(s->isPlaying());
    delete s;
}

TEST_F(ScreenTest, UnreadableFrameEndsPlaybackAndClosesTheMovie)
{
    _TqMovieScreen* s = make(moviePath("truncated.mp4"));
    realize(s);
    ASSERT_NE(s->getMovie(), nullptr);
    const int n = tqp::trackLength(s->getImageTrack());
    draws.clear();
    playToEnd(s);
    EXPECT_FALSE(s->isPlaying());
    EXPECT_EQ(s->getMovie(), nullptr);
    EXPECT_EQ(s->getImageTrack(), nullptr);
    EXPECT_EQ(s->getAudioPid(), -1);
    // Frames up to the cut, one failed read, then the end without a picture.
    ASSERT_GE(draws.size(), 2u);
    std::vector<int> read = framesDrawn(s);
    EXPECT_TRUE(tqtest::isFramesFromZero(read));
    EXPECT_LT(int(read.size()), n);
    EXPECT_FALSE(draws.back().read);

    // Later: exposes draw nothing, and play ends at its first tick.
    draws.clear();
    expose(s);
    pump(100);
    EXPECT_TRUE(framesDrawn(s).empty());
    s->play();
    EXPECT_TRUE(s->isPlaying());
    ASSERT_TRUE(pumpUntil([&] { return finished == 2; }, 3000));
    EXPECT_TRUE(framesDrawn(s).empty());
    EXPECT_FALSE(s->isPlaying());
    delete s;
}

TEST_F(ScreenTest, AudioProcessRunsWithTheMovieAndIsReaped)
{
    _TqMovieScreen* s = make(moviePath("mjpeg.avi"));
    realize(s);
    s->play();
    pid_t pid = s->getAudioPid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pumpUntil([&] { return finished == 1; }, 10000));
    EXPECT_TRUE(pumpUntil([&] { return s->getAudioPid() == -1; }, 5000)) << "reaped from the event loop after the end";
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH) << "the audio process was reaped";

    // Muted: no audio process.
    s->setMute(True);
    s->play();
    EXPECT_EQ(s->getAudioPid(), -1);
    ASSERT_TRUE(pumpUntil([&] { return finished == 2; }, 10000));

    // Stop leaves the process to end by itself; play waits for it first.
    s->setMute(False);
    s->play();
    pid_t first = s->getAudioPid();
    ASSERT_GT(first, 0);
    pump(200);
    s->stop();
    s->play();
    EXPECT_EQ(kill(first, 0), -1) << "the stopped screen's process ended before the next began";
    EXPECT_NE(s->getAudioPid(), first);
    // Deleting a playing screen ends its timer and its audio process.
    pid_t second = s->getAudioPid();
    delete s;
    if (second > 0) {
        EXPECT_EQ(kill(second, 0), -1);
    }
    pump(100);
}

TEST_F(ScreenTest, ManyScreensLeaveNoDescriptorsOrMemoryBehind)
{
    auto cycle = [&] {
        _TqMovieScreen* s = make(moviePath("anim.gif"));
        XtPopup(shell, XtGrabNone);
        s->play();
        pumpUntil([&] { return !s->isPlaying(); }, 5000);
        delete s;
        tqtest::sync();
    };
    for (int i = 0; i < 3; ++i)
        cycle();  // warm up caches of X, GL and FFmpeg
    int fds = tqtest::openDescriptors();
    long memory = tqtest::memoryInUseKiB();
    for (int i = 0; i < 20; ++i)
        cycle();
    EXPECT_EQ(tqtest::openDescriptors(), fds);
    EXPECT_LT(tqtest::memoryInUseKiB() - memory, 8 * 1024) << "memory grew";
}

}  // namespace
