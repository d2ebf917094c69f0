// The components on screens of other depths, each under an X server of its
// own started at the depth that TQ_SCREEN_DEPTH names. At depth 16 (TrueColor
// 5-6-5) and 24 the pictures show; on an 8-bit PseudoColor screen, where
// OpenGL has no RGBA visual, every component is built all the same with a
// drawing area of the screen's own visual, which shows its background where
// the pictures would be, while the sound plays, the callbacks come and the
// application keeps running.
#include <gtest/gtest.h>  // before X11 headers, whose None macro clashes with it

#include "Tq/TqMovieButton.h"
#include "Tq/TqMoviePlayer.h"
#include "Tq/TqMovieScreen.h"
#include "TqMovieDraw.h"
#include "TqTestMovies.h"
#include "TqTestSupport.h"
#include "audio_test_support.h"

#include <X11/Shell.h>
#include <Xm/Xm.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using tqtest::app;
using tqtest::moviePath;
using tqtest::pump;
using tqtest::pumpUntil;

// The grabbed drawing area must be exactly 161 by 121, and isWholePlayback expects 12 frames at 10
// per second, so a full play lasts about 1.2 s.
constexpr int MOVIE_WIDTH = 161, MOVIE_HEIGHT = 121, MOVIE_FRAMES = 12;  // mjpeg.avi
constexpr double MOVIE_RATE = 10.0;

// Records each callback's name together with the application's busy level at that moment, so a
// test can check both their order and whether the busy state was still held when each one ran.
struct Recorder : TqCallbackObject {
    std::vector<std::string> calls;
    std::vector<int> busyLevels;
    void activated(TqCallbackObject*, void*, void*) { note("activate"); }
    void finished(TqCallbackObject*, void*, void*) { note("finished"); }
    void note(const char* what)
    {
        calls.push_back(what);
        busyLevels.push_back(app().busyLevel());
    }
    // Only a button gets the activate callback; every component is given the finished one, so the
    // expected count of calls differs per test.
    void listenTo(TqCallbackObject* sender, bool activate)
    {
        if (activate)
            sender->addCallback(TqMovieButton::activateCallback, this,
                                static_cast<TqCallbackFunction>(&Recorder::activated), nullptr);
        sender->addCallback(TqMoviePlayer::movieFinishedCallback, this,
                            static_cast<TqCallbackFunction>(&Recorder::finished), nullptr);
    }
};

class AnyDisplayTest : public ::testing::Test {
protected:
    Widget shell = nullptr;
    bool pictures = false;  // whether this screen shows the movie's pictures
    tqaudiotest::TempDir confDir, soundDir;

    void SetUp() override
    {
        const char* depth = getenv("TQ_SCREEN_DEPTH");
        // Stops the test at once when TQ_SCREEN_DEPTH is unset or the display's default depth is
        // not the one named.
        ASSERT_TRUE(depth) << "run by ctest under an X server of that depth";
        Display* dpy = app().display();
        const int screen = DefaultScreen(dpy);
        ASSERT_EQ(atoi(depth), DefaultDepth(dpy, screen));
        const bool pseudoColor = DefaultVisual(dpy, screen)->c_class == PseudoColor;
        pictures = !tqdraw::visualWithoutGL(dpy, screen);
        // The 8-bit server has PseudoColor and no RGBA visual for OpenGL; the others have one.
        EXPECT_EQ(atoi(depth) == 8, pseudoColor);
        EXPECT_EQ(!pseudoColor, pictures);
        // The default ALSA device writes to out.raw in soundDir, which playedTheSound later
        // compares byte for byte.
        tqaudiotest::routeDefaultDevice(confDir, tqaudiotest::Route::toFile(soundDir.file("out.raw")));
        // Placed at 0,0 and allowed to resize, so the shell takes the size of whatever component
        // is put in it.
        shell = XtVaCreatePopupShell("anyDisplay", topLevelShellWidgetClass, app().baseWidget(), XmNx, 0, XmNy, 0,
                                     XtNallowShellResize, True, NULL);
    }

    void TearDown() override
    {
        if (shell)
            XtDestroyWidget(shell);
        tqtest::sync();
    }

    void popup()
    {
        // The sync and the 200 ms of events let the window be mapped and exposed before anything
        // is grabbed from it.
        XtPopup(shell, XtGrabNone);
        tqtest::sync();
        pump(200);
    }

    // What the drawing area shows: the movie's frame 0 where pictures show,
    // else nothing but its own background.
    void showsFrameZeroOrItsBackground(Widget drawArea)
    {
        // Pending redraws are flushed and handled first, so the grab sees what was drawn last.
        tqtest::sync();
        pump(100);
        const tqtest::Image img = tqtest::grabWindow(XtWindow(drawArea));
        ASSERT_EQ(MOVIE_WIDTH, img.width);
        ASSERT_EQ(MOVIE_HEIGHT, img.height);
        if (pictures) {
            EXPECT_EQ(0, tqtest::frameIndexOfImage(img, 0, 0, MOVIE_WIDTH, MOVIE_HEIGHT));
            return;
        }
        // On a PseudoColor screen a pixel is a colormap index, so its colour is looked up through
        // the widget's own colormap.
        Pixel bg = 0;
        XtVaGetValues(drawArea, XmNbackground, &bg, NULL);
        XColor c;
        c.pixel = bg;
        Colormap cmap = 0;
        XtVaGetValues(drawArea, XmNcolormap, &cmap, NULL);
        XQueryColor(app().display(), cmap, &c);
        // The top 8 bits of each 16-bit channel are packed into one 0xRRGGBB word; red 0xFFFF,
        // green 0x8000, blue 0 give 0xFF8000.
        const uint32_t rgb = uint32_t(c.red >> 8) << 16 | uint32_t(c.green >> 8) << 8 | uint32_t(c.blue >> 8);
        int others = 0;
        // Every pixel that differs from the background is counted, so a single stray pixel fails
        // the check.
        for (uint32_t p : img.pixels)
            others += p != rgb;
        EXPECT_EQ(0, others) << "the background, and nothing else";
    }

    void playedTheSound()
    {
        // The whole output file must equal the movie's sound as soundByPasses builds it.
        EXPECT_TRUE(tqaudiotest::readFile(soundDir.file("out.raw")) == tqaudiotest::soundByPasses("mjpeg.avi"))
            << "the movie's sound was played";
    }
};

TEST_F(AnyDisplayTest, ScreenPlaysWithItsSound)
{
    auto* s = new _TqMovieScreen("screen", shell, const_cast<char*>(moviePath("mjpeg.avi").c_str()));
    Recorder r;
    r.listenTo(s, false);
    popup();
    showsFrameZeroOrItsBackground(s->baseWidget());

    tqtest::draws.clear();
    // The observer records each drawn frame, which framesDrawn and shownFrames read afterwards.
    tqdraw::setDrawObserver(&tqtest::recordDraw);
    s->play();
    // Only a screen that shows pictures can be checked for a later frame; on the 8-bit screen the
    // test goes straight to waiting for the end.
    if (pictures) {
        ASSERT_TRUE(pumpUntil(
            [&] {
                const std::vector<int> drawn = tqtest::framesDrawn(s);
                return !drawn.empty() && drawn.back() >= 3;
            },
            10000));
        tqtest::sync();
        const tqtest::Image mid = tqtest::grabWindow(XtWindow(s->baseWidget()));
        EXPECT_GE(tqtest::frameIndexOfImage(mid, 0, 0, MOVIE_WIDTH, MOVIE_HEIGHT), 3) << "a later frame on view";
    }
    // One call is expected, since the screen was not subscribed to activate.
    ASSERT_TRUE(pumpUntil([&] { return r.calls.size() == 1; }, 10000));
    tqdraw::setDrawObserver(nullptr);
    EXPECT_EQ("finished", r.calls[0]);
    // The frames the clock advanced through must make a whole playback even where nothing was
    // drawn.
    EXPECT_TRUE(tqtest::isWholePlayback(tqtest::shownFrames(s), MOVIE_FRAMES, MOVIE_RATE)) << "the clock ran";
    showsFrameZeroOrItsBackground(s->baseWidget());
    pump(100);
    delete s;
    playedTheSound();
}

TEST_F(AnyDisplayTest, ButtonClickedPlaysAndCallsItsCallbacks)
{
    // Taken before the button exists, so the checks below measure only the click's effect.
    const int busyBefore = app().busyLevel();
    auto* b = new TqMovieButton("movieButton", shell, const_cast<char*>(moviePath("mjpeg.avi").c_str()),
                                const_cast<char*>("click"));
    Recorder r;
    r.listenTo(b, true);
    b->show();
    popup();
    Widget drawArea = XtNameToWidget(b->baseWidget(), "*movieDraw");
    ASSERT_TRUE(drawArea);
    showsFrameZeroOrItsBackground(drawArea);

    Dimension w = 0, h = 0;
    XtVaGetValues(drawArea, XmNwidth, &w, XmNheight, &h, NULL);
    // A press and release of button 1 at the centre of the drawing area is a click.
    tqtest::movePointer(drawArea, w / 2, h / 2);
    tqtest::pressButton(1);
    tqtest::releaseButton(1);
    // Checked without pumping events: activate has already run by the time the release returns.
    ASSERT_EQ(1u, r.calls.size());
    EXPECT_EQ("activate", r.calls[0]);
    // The busy level was already raised by one when activate ran, and finished restores it.
    EXPECT_EQ(busyBefore + 1, r.busyLevels[0]);
    ASSERT_TRUE(pumpUntil([&] { return r.calls.size() == 2; }, 10000));
    EXPECT_EQ("finished", r.calls[1]);
    EXPECT_EQ(busyBefore, app().busyLevel());
    showsFrameZeroOrItsBackground(drawArea);
    pump(100);
    delete b;
    playedTheSound();
}

TEST_F(AnyDisplayTest, PlayerPlaysToItsEnd)
{
    const int busyBefore = app().busyLevel();
    auto* p = new TqMoviePlayer("player", shell, const_cast<char*>(moviePath("mjpeg.avi").c_str()));
    Recorder r;
    r.listenTo(p, false);
    p->show();
    // The player is made larger than the movie; its drawing area must still grab at exactly the
    // movie's size.
    XtVaSetValues(p->baseWidget(), XmNwidth, 300, XmNheight, 200, NULL);
    popup();
    Widget drawArea = XtNameToWidget(p->baseWidget(), "*movieDraw");
    ASSERT_TRUE(drawArea);
    showsFrameZeroOrItsBackground(drawArea);
    p->play();
    // Play raises the busy level at once; by the time the finished callback runs it is back where
    // it started.
    EXPECT_EQ(busyBefore + 1, app().busyLevel());
    ASSERT_TRUE(pumpUntil([&] { return r.calls.size() == 1; }, 10000));
    EXPECT_EQ(busyBefore, r.busyLevels[0]);
    showsFrameZeroOrItsBackground(drawArea);
    delete p;
}

}  // namespace
