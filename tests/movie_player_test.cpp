// Movie player: its widgets, centring, drawing and playback clock under Xvfb
// and Mesa, the busy state, early ends, derived classes and the builder's map.
#include <gtest/gtest.h>  // before X11 headers, whose None macro clashes with it

#include "Tq/TqMoviePlayer.h"
#include "TqMovieDraw.h"
#include "TqMovieFile.h"
#include "TqTestMovies.h"
#include "TqTestSupport.h"

#include <X11/Shell.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Xm.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Signal 0 only tests whether the pid can be signalled. A child that has exited but has not been
// waited for still counts as present, so this is true only once the process has ended and been
// reaped.
bool processGone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// Where the form has placed the drawing area, and the offsets the player set.
struct Placement {
    // The form's size after layout, read back to confirm that a requested size really arrived.
    int formWidth, formHeight;
    // The drawing area's geometry as the form placed it, so tests can check the real x and y
    // against the offsets.
    int x, y, width, height;
    // The attachment offsets the player set on the drawing area; centring keeps left equal to
    // right and top equal to bottom.
    int left, right, top, bottom;
};

// Counts the end callbacks and notes the busy level while they run.
struct Finish : TqCallbackObject {
    int count = 0;
    // Stays -1 until the first end callback runs, so a later check against 0 or 1 also proves that
    // a callback happened.
    int busyLevel = -1;
    void hit(TqCallbackObject*, void*, void*)
    {
        ++count;
        // Read inside the callback, so tests can check that the player gave back its busy state
        // before calling its handlers.
        busyLevel = app().busyLevel();
    }
};

class PlayerTest : public ::testing::Test {
protected:
    Widget shell = nullptr;
    // Shared by every player made through make(), so finish.count adds up end callbacks across all
    // of a test's players.
    Finish finish;

    void SetUp() override
    {
        // Cleared and hooked again for each test, so frame records from an earlier test cannot
        // satisfy this one's waits.
        draws.clear();
        tqdraw::setDrawObserver(&recordDraw);
        // The shell keeps the size it is given: the form gets it less the frame's shadow.
        shell = XtVaCreatePopupShell("playerTest", topLevelShellWidgetClass, app().baseWidget(), XmNx, 0, XmNy, 0,
                                     XmNwidth, 302, XmNheight, 202, XtNallowShellResize, False, NULL);
    }

    void TearDown() override
    {
        // Destroying the shell also destroys any widgets still under it, and the sync lets the
        // server finish before the draw observer is unhooked.
        if (shell)
            XtDestroyWidget(shell);
        tqtest::sync();
        tqdraw::setDrawObserver(nullptr);
        // Checked last: every play, stop, end and delete in a test must pair its busy and notBusy,
        // including the outer busy state that one test takes and releases itself.
        EXPECT_EQ(0, app().busyLevel()) << "every busy state was given back";
    }

    template <class Player = TqMoviePlayer> Player* make(const std::string& movie)
    {
        // An empty name means no movie and passes a null pointer; the constructor takes a
        // non-const char*, hence the cast. The end callback is added before show(), so even an end
        // within the very first play() is counted.
        auto* p = new Player("player", shell, movie.empty() ? nullptr : const_cast<char*>(movie.c_str()));
        p->addCallback(TqMoviePlayer::movieFinishedCallback, &finish, static_cast<TqCallbackFunction>(&Finish::hit),
                       nullptr);
        p->show();
        return p;
    }

    // Pops the shell up and waits for the first expose to draw frame 0.
    void realize(TqMoviePlayer* p)
    {
        XtPopup(shell, XtGrabNone);
        // The wait also ends when the movie is gone, since a player without a movie never draws;
        // the 5 s cap turns a hang into a failure.
        ASSERT_TRUE(pumpUntil([&] { return !framesDrawn(p).empty() || p->movieId() == nullptr; }, 5000));
        tqtest::sync();
        // A short pump lets the resize and expose events that follow the popup settle before the
        // test measures anything.
        pump(50);
    }

    // Gives the form that size, through the shell, and lets the events settle.
    void sizeForm(TqMoviePlayer* p, int width, int height)
    {
        // The shell is 2 pixels larger each way than the form, which loses that much to the
        // frame's shadow; for example, 302 x 202 gives a 300 x 200 form.
        XtVaSetValues(shell, XmNwidth, width + 2, XmNheight, height + 2, NULL);
        tqtest::sync();
        pump(100);
        Placement at = placement(p);
        // Fails at once if the form did not get the size, since every centring expectation is
        // computed from it.
        ASSERT_EQ(width, at.formWidth);
        ASSERT_EQ(height, at.formHeight);
    }

    // Children are found by their widget names, so renaming them in the player breaks these
    // lookups.
    static Widget form(TqMoviePlayer* p) { return XtNameToWidget(p->baseWidget(), "movieForm"); }
    static Widget drawingArea(TqMoviePlayer* p) { return XtNameToWidget(form(p), "movieDraw"); }

    static Placement placement(TqMoviePlayer* p)
    {
        // Xt stores sizes as Dimension and positions as Position, so they are read into those
        // types and widened when Placement is built; the offsets are read as int.
        Dimension fw = 0, fh = 0, w = 0, h = 0;
        Position x = 0, y = 0;
        int left = 0, right = 0, top = 0, bottom = 0;
        XtVaGetValues(form(p), XmNwidth, &fw, XmNheight, &fh, NULL);
        XtVaGetValues(drawingArea(p), XmNx, &x, XmNy, &y, XmNwidth, &w, XmNheight, &h, XmNleftOffset, &left,
                      XmNrightOffset, &right, XmNtopOffset, &top, XmNbottomOffset, &bottom, NULL);
        return {fw, fh, x, y, w, h, left, right, top, bottom};
    }

    // The picture's frame index as shown at the lower left of the drawing area.
    static int shownFrame(TqMoviePlayer* p, int width, int height)
    {
        tqtest::Image img = tqtest::grabWindow(XtWindow(drawingArea(p)));
        // The picture sits unscaled at the area's lower left, so its top row is img.height -
        // height; the index is decoded from that region of the grab.
        return tqtest::frameIndexOfImage(img, 0, img.height - height, width, height);
    }

    // Plays to the end, dispatching events; the end step has returned when it does.
    void playToEnd(TqMoviePlayer* p, int timeoutMs = 10000)
    {
        // Taking the count before play() means only an end after this call is awaited, even if
        // earlier playbacks already fired callbacks.
        const int before = finish.count;
        p->play();
        ASSERT_TRUE(pumpUntil([&] { return finish.count > before; }, timeoutMs));
    }
};

TEST_F(PlayerTest, BuildsAnEtchedFrameAFormAndADrawingArea)
{
    TqMoviePlayer* p = make(moviePath("h264.mp4"));
    EXPECT_STREQ("TqMoviePlayer", p->className());
    Widget frame = p->baseWidget();
    EXPECT_STREQ("MoviePlayer", XtName(frame));
    EXPECT_TRUE(XmIsFrame(frame));
    unsigned char shadow = 0;
    XtVaGetValues(frame, XmNshadowType, &shadow, NULL);
    EXPECT_EQ(XmSHADOW_ETCHED_IN, shadow);
    ASSERT_NE(nullptr, form(p));
    EXPECT_TRUE(XmIsForm(form(p)));
    ASSERT_NE(nullptr, drawingArea(p));

    // The three values start out different, so the equality checks below can only pass once each
    // value is really read back.
    Pixel frameBg = 0, formBg = 1, drawBg = 2;
    XtPointer formData = nullptr, drawData = nullptr;
    XtVaGetValues(frame, XmNbackground, &frameBg, NULL);
    XtVaGetValues(form(p), XmNbackground, &formBg, XmNuserData, &formData, NULL);
    XtVaGetValues(drawingArea(p), XmNbackground, &drawBg, XmNuserData, &drawData, NULL);
    EXPECT_EQ(frameBg, formBg);
    EXPECT_EQ(frameBg, drawBg);
    EXPECT_EQ(static_cast<XtPointer>(p), formData);
    EXPECT_EQ(static_cast<XtPointer>(p), drawData);
    unsigned char attachments[4] = {};
    XtVaGetValues(drawingArea(p), XmNleftAttachment, &attachments[0], XmNrightAttachment, &attachments[1],
                  XmNtopAttachment, &attachments[2], XmNbottomAttachment, &attachments[3], NULL);
    // All four sides are attached to the form, so the offsets alone decide where the picture sits.
    for (unsigned char a : attachments)
        EXPECT_EQ(XmATTACH_FORM, a);

    // The picture's size, before anything is realized.
    Placement at = placement(p);
    // Before realization the area already has the h264 picture's 160 x 120 size, and no frame has
    // been drawn yet.
    EXPECT_EQ(160, at.width);
    EXPECT_EQ(120, at.height);
    EXPECT_TRUE(framesDrawn(p).empty());
    delete p;
}

TEST_F(PlayerTest, FactoryMakesAnEmptyPlayerWithAFiftyPixelSquareCentred)
{
    TqComponent* c = TqMoviePlayer::CreateTqMoviePlayer("player", shell);
    auto* p = dynamic_cast<TqMoviePlayer*>(c);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(nullptr, p->movieFileName());
    EXPECT_EQ(nullptr, p->movieId());
    EXPECT_FALSE(XtIsManaged(p->baseWidget())) << "left to show()";
    p->show();
    realize(p);
    sizeForm(p, 300, 200);
    Placement at = placement(p);
    // With no movie the area is a 50-pixel square, plus 4 pixels of height set aside, centred:
    // left is (300 - 50) / 2 = 125 and top is (200 - 54) / 2 = 73.
    EXPECT_EQ(50, at.width);
    EXPECT_EQ(54, at.height) << "attached to the form over the four pixels set aside";
    EXPECT_EQ(125, at.left);
    EXPECT_EQ(73, at.top);
    // An empty player draws nothing, even after its expose and resize.
    EXPECT_TRUE(framesDrawn(p).empty());
    delete p;
}

TEST_F(PlayerTest, UnloadableMoviesGiveAnEmptyPlayerThatEndsWithinPlay)
{
    // A missing file, a text file, an empty file and a movie with no frames all count as
    // unloadable here.
    std::vector<std::string> names = {moviePath("missing.mpg"), moviePath("text.txt"), moviePath("empty.mov"),
                                      moviePath("noframes.mkv")};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        TqMoviePlayer* p = make(name);
        const int before = finish.count;
        // There is no realize here: play() on an unloadable player must end synchronously, so the
        // count rises before play() returns, with no audio child and no draws.
        p->play();
        EXPECT_EQ(before + 1, finish.count) << "ended within play()";
        EXPECT_EQ(0, finish.busyLevel) << "busy state over before the callbacks";
        EXPECT_EQ(0, app().busyLevel());
        EXPECT_EQ(-1, p->audioPid());
        EXPECT_TRUE(framesDrawn(p).empty());
        delete p;
    }
}

TEST_F(PlayerTest, CentresThePictureInTheForm)
{
    TqMoviePlayer* p = make(moviePath("h264.mp4"));  // 160 x 120
    realize(p);
    // The cases include the 4 pixels of height set aside. 300 x 200 gives (300 - 160) / 2 = 70 and
    // (200 - 124) / 2 = 38. 301 x 203 rounds 70.5 and 39.5 down. 161 x 125 leaves 0 and 0. A 100 x
    // 100 form, smaller than the picture, also gives 0, never a negative offset.
    struct Case {
        int width, height, xpos, ypos;
    } cases[] = {{300, 200, 70, 38}, {301, 203, 70, 39}, {161, 125, 0, 0}, {100, 100, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        sizeForm(p, c.width, c.height);
        Placement at = placement(p);
        EXPECT_EQ(c.xpos, at.left);
        EXPECT_EQ(c.xpos, at.right);
        EXPECT_EQ(c.ypos, at.top);
        EXPECT_EQ(c.ypos, at.bottom);
        // With form attachments the area's x and y equal its left and top offsets; because both
        // sides get the same offset, any odd pixel goes to the area's size.
        EXPECT_EQ(c.xpos, at.x);
        EXPECT_EQ(c.ypos, at.y);
    }

    // The picture pixel for pixel at the drawing area's lower left.
    sizeForm(p, 300, 200);
    // Waits until the grab decodes frame 0 in the lower-left 160 x 120 region, since drawing can
    // lag behind the resize.
    ASSERT_TRUE(pumpUntil([&] { return shownFrame(p, 160, 120) == 0; }, 3000));
    tqtest::Image img = tqtest::grabWindow(XtWindow(drawingArea(p)));
    const int w = 160, h = 120;
    std::vector<uint8_t> frame(size_t(4) * w * h);
    ASSERT_EQ(0, tqp::readRGBXFrame(p->imageTrack(), 0, frame.size(), frame.data()));
    int mismatches = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Rows in the buffer run bottom to top, so window row y reads buffer row h - 1 - y.
            const uint8_t* px = &frame[(size_t(h - 1 - y) * w + x) * 4];
            // Bytes 3, 2 and 1 become red, green and blue; byte 0 is ignored.
            const uint32_t rgb = uint32_t(px[3]) << 16 | uint32_t(px[2]) << 8 | px[1];
            mismatches += img.at(x, img.height - h + y) != rgb;
        }
    EXPECT_EQ(0, mismatches);
    delete p;
}

TEST_F(PlayerTest, StructureEventsRecentreAndRedrawOnlyWhenIdle)
{
    TqMoviePlayer* p = make(moviePath("h264.mp4"));
    realize(p);
    sizeForm(p, 300, 200);

    // Cleared so that only draws caused by this resize are seen.
    draws.clear();
    sizeForm(p, 240, 160);
    // A 240 x 160 form gives left (240 - 160) / 2 = 40 and top (160 - 124) / 2 = 18.
    EXPECT_EQ(40, placement(p).left);
    EXPECT_EQ(18, placement(p).top);
    EXPECT_FALSE(framesDrawn(p).empty()) << "idle: frame 0 drawn again";
    for (int f : framesDrawn(p))
        EXPECT_EQ(0, f);

    draws.clear();
    p->play();
    // Waits for at least five drawn frames, so the resize below lands mid-playback.
    ASSERT_TRUE(pumpUntil([&] { return framesDrawn(p).size() >= 5; }, 5000));
    sizeForm(p, 300, 200);
    EXPECT_EQ(70, placement(p).left) << "re-centred while playing";
    ASSERT_TRUE(pumpUntil([&] { return finish.count == 1; }, 10000));
    // All 30 frames appear in order with no extra frame 0: a resize during playback re-centres the
    // picture but leaves the drawing to the ticks.
    EXPECT_TRUE(tqtest::isWholePlayback(shownFrames(p), 30, tqp::imageRate(p->imageTrack())))
        << "no extra frame 0 while playing";
    delete p;
}

TEST_F(PlayerTest, PlaysEachFrameOnceWhileBusyThenFrameZero)
{
    TqMoviePlayer* p = make(moviePath("vp8.webm"));
    realize(p);
    app().busy(nullptr, nullptr);  // an outer busy state, so a notBusy too many shows
    draws.clear();
    p->play();
    // play() adds one level on top of the outer one, giving 2.
    EXPECT_EQ(2, app().busyLevel());
    EXPECT_EQ(std::vector<int>{0}, framesDrawn(p)) << "frame 0 drawn within play()";
    ASSERT_TRUE(pumpUntil([&] { return finish.count == 1; }, 10000));
    EXPECT_EQ(1, finish.busyLevel) << "the busy state ended before the callbacks";
    EXPECT_EQ(1, app().busyLevel());
    EXPECT_TRUE(tqtest::isWholePlayback(shownFrames(p), 24, tqp::imageRate(p->imageTrack())));
    // The audio child is reaped from the event loop some time after the end, so this waits instead
    // of checking once.
    EXPECT_TRUE(pumpUntil([&] { return p->audioPid() == -1; }, 5000)) << "the audio process reaped after the end";
    tqtest::sync();
    EXPECT_EQ(0, shownFrame(p, 160, 120));

    // Played again from the start; nothing left running afterwards.
    draws.clear();
    playToEnd(p);
    EXPECT_TRUE(tqtest::isWholePlayback(shownFrames(p), 24, tqp::imageRate(p->imageTrack())));
    const size_t count = draws.size();
    // Pumping after the end must produce no further draws, which shows that no timer survives the
    // end.
    pump(200);
    EXPECT_EQ(count, draws.size());
    // Releases the outer busy state so the level check in TearDown passes.
    app().notBusy();
    delete p;
}

TEST_F(PlayerTest, PlayWhilePlayingAndFinishedHandlerPlayChangeNothing)
{
    TqMoviePlayer* p = make(moviePath("anim.gif"));
    realize(p);
    struct Replayer : TqCallbackObject {
        TqMoviePlayer* player;
        // Calls play() from inside the player's own end callback.
        void hit(TqCallbackObject*, void*, void*) { player->play(); }
    } replayer;
    replayer.player = p;
    p->addCallback(TqMoviePlayer::movieFinishedCallback, &replayer, static_cast<TqCallbackFunction>(&Replayer::hit),
                   nullptr);
    draws.clear();
    p->play();
    const pid_t pid = p->audioPid();
    ASSERT_TRUE(pumpUntil([&] { return framesDrawn(p).size() >= 4; }, 5000));
    // A second play() mid-playback is ignored: no new busy level, the same audio pid, and the
    // frame counter keeps counting.
    p->play();
    EXPECT_EQ(1, app().busyLevel()) << "no second busy state";
    EXPECT_EQ(pid, p->audioPid());
    ASSERT_TRUE(pumpUntil([&] { return finish.count == 1; }, 10000));
    EXPECT_TRUE(tqtest::isWholePlayback(shownFrames(p), 10, tqp::imageRate(p->imageTrack())))
        << "the counter was not reset";
    const size_t count = draws.size();
    pump(300);
    EXPECT_EQ(count, draws.size()) << "the handler's play() did nothing";
    // The handler's play() started nothing, so only one end arrives.
    EXPECT_EQ(1, finish.count);
    delete p;
}

TEST_F(PlayerTest, StopAndPlayFalseEndPlaybackEarlyAndRewindHalts)
{
    TqMoviePlayer* p = make(moviePath("mjpeg.avi"));  // with sound
    realize(p);
    // Each early end is tried in turn on the same player, which must be fully idle again after
    // each one.
    enum { STOP, PLAY_FALSE } ends[] = {STOP, PLAY_FALSE};
    for (auto how : ends) {
        SCOPED_TRACE(how == STOP ? "stop()" : "play(False)");
        draws.clear();
        p->play(True);
        EXPECT_EQ(1, app().busyLevel());
        const pid_t pid = p->audioPid();
        // This movie has a sound track, so a positive pid shows there is an audio child to be
        // ended.
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(pumpUntil([&] { return framesDrawn(p).size() >= 3; }, 5000));
        if (how == STOP)
            p->stop();
        else
            p->play(False);
        // Both ways act synchronously: when they return, the busy level is 0, the pid is cleared
        // and the child is already reaped.
        EXPECT_EQ(0, app().busyLevel());
        EXPECT_EQ(-1, p->audioPid());
        EXPECT_TRUE(processGone(pid)) << "the audio process was ended and reaped";
        const size_t count = draws.size();
        pump(300);
        EXPECT_EQ(count, draws.size()) << "the timer was stopped";
        // An early end calls no end handlers.
        EXPECT_EQ(0, finish.count);
        p->stop();  // on an idle player: nothing
        EXPECT_EQ(0, app().busyLevel());
    }

    // Rewind: frame 0 on view, no further ticks, still playing (and busy) until stop().
    p->play();
    ASSERT_TRUE(pumpUntil([&] { return framesDrawn(p).size() >= 3; }, 5000));
    draws.clear();
    // A rewind during playback draws frame 0 at once and halts the ticks, yet the player stays
    // playing and busy until stop().
    p->rewind();
    EXPECT_EQ(std::vector<int>{0}, framesDrawn(p));
    EXPECT_EQ(1, app().busyLevel());
    p->play();  // ignored: still playing
    pump(300);
    EXPECT_EQ(std::vector<int>{0}, framesDrawn(p));
    EXPECT_EQ(0, finish.count);
    p->stop();
    EXPECT_EQ(0, app().busyLevel());
    EXPECT_EQ(-1, p->audioPid());

    // And then a whole playback from the start.
    draws.clear();
    playToEnd(p);
    // A full run from the start still shows all 12 frames after the earlier halts.
    EXPECT_TRUE(tqtest::isWholePlayback(shownFrames(p), 12, tqp::imageRate(p->imageTrack())));
    delete p;
}

TEST_F(PlayerTest, MuteTakesEffectAtTheNextPlay)
{
    TqMoviePlayer* p = make(moviePath("mjpeg.avi"));
    realize(p);
    p->play();
    const pid_t pid = p->audioPid();
    ASSERT_GT(pid, 0);
    // Muting mid-playback leaves the running child alone.
    p->setMute(True);
    EXPECT_EQ(pid, p->audioPid()) << "the running audio process plays on";
    // Waits for both the end and the reaping, so the next play starts with no child left.
    ASSERT_TRUE(pumpUntil([&] { return finish.count == 1 && p->audioPid() == -1; }, 10000));
    EXPECT_TRUE(processGone(pid));
    p->play();
    // The muted play starts no audio child, yet still plays to its end.
    EXPECT_EQ(-1, p->audioPid());
    ASSERT_TRUE(pumpUntil([&] { return finish.count == 2; }, 10000));
    delete p;
}

TEST_F(PlayerTest, UnreadableFrameKillsTheSoundAndEndsAtTheNextTick)
{
    TqMoviePlayer* p = make(moviePath("truncated.mp4"));
    realize(p);
    // The frame count is taken before play(), because the failure will null the track.
    const int n = tqp::trackLength(p->imageTrack());
    draws.clear();
    p->play();
    const pid_t pid = p->audioPid();
    ASSERT_GT(pid, 0);
    // movieId goes null when a frame cannot be read, which is how the failure is detected.
    ASSERT_TRUE(pumpUntil([&] { return p->movieId() == nullptr; }, 10000)) << "the read failure";
    EXPECT_EQ(-1, p->audioPid());
    EXPECT_TRUE(processGone(pid)) << "killed and reaped at once";
    EXPECT_EQ(nullptr, p->imageTrack());
    EXPECT_EQ(nullptr, p->audioTrack());
    // The busy level stays at 1 after the failure: the end, with its callbacks and notBusy, waits
    // for the next tick.
    EXPECT_EQ(1, app().busyLevel());
    ASSERT_TRUE(pumpUntil([&] { return finish.count == 1; }, 3000));
    EXPECT_EQ(0, app().busyLevel());
    std::vector<int> read = framesDrawn(p);
    // Fewer frames are read than the track claims, because the cut ends playback early.
    EXPECT_LT(int(read.size()), n);
    EXPECT_FALSE(draws.back().read) << "nothing drawn at the end";

    // Later plays draw nothing and end at their first tick.
    draws.clear();
    // With no movie, play() still takes a busy state, then ends at its first tick without drawing.
    p->play();
    EXPECT_EQ(1, app().busyLevel());
    ASSERT_TRUE(pumpUntil([&] { return finish.count == 2; }, 3000));
    EXPECT_TRUE(framesDrawn(p).empty());
    EXPECT_EQ(0, app().busyLevel());
    delete p;
}

TEST_F(PlayerTest, SetMovieFileNameStopsAPlayingPlayerAndShowsTheNewFrameZero)
{
    TqMoviePlayer* p = make(moviePath("h264.mp4"));
    realize(p);
    p->play();
    const pid_t pid = p->audioPid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pumpUntil([&] { return framesDrawn(p).size() >= 4; }, 5000));
    draws.clear();
    // Loading a file mid-playback stops at once: busy level 0, the child ended and reaped, the pid
    // cleared.
    p->setMovieFileName(moviePath("vp8.webm").c_str());
    EXPECT_EQ(0, app().busyLevel());
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(-1, p->audioPid());
    EXPECT_STREQ(moviePath("vp8.webm").c_str(), p->movieFileName());
    pump(300);
    EXPECT_EQ(0, finish.count) << "stopped without the end callbacks";
    for (int f : framesDrawn(p))
        EXPECT_EQ(0, f) << "no tick after the load";
    tqtest::sync();
    // The new movie is also 160 x 120, so the same region reads its frame 0.
    EXPECT_EQ(0, shownFrame(p, 160, 120));

    // The new movie's sound is looked up by the next play; a movie without none plays silently.
    p->setMovieFileName(moviePath("anim.gif").c_str());
    p->play();
    EXPECT_EQ(-1, p->audioPid());
    EXPECT_EQ(nullptr, p->audioTrack());
    ASSERT_TRUE(pumpUntil([&] { return finish.count == 1; }, 5000));
    delete p;
}

TEST_F(PlayerTest, SetMovieFileNameBeforeRealizeReadsFrameZero)
{
    // An empty name makes a player with no movie.
    TqMoviePlayer* p = make("");
    p->setMovieFileName(moviePath("mpeg1.mpg").c_str());
    // A load before realization still reads frame 0, which the observer records even though there
    // is no window yet.
    EXPECT_EQ(std::vector<int>{0}, framesDrawn(p));
    // mpeg() follows each loaded file: true for the MPEG-1 file, false again after the next load.
    EXPECT_TRUE(p->mpeg());
    p->setMovieFileName(moviePath("vp8.webm").c_str());
    EXPECT_FALSE(p->mpeg());
    realize(p);
    EXPECT_EQ(0, shownFrame(p, 160, 120));
    delete p;
}

TEST_F(PlayerTest, DestroyingAPlayingPlayerEndsItsSoundAndBusyState)
{
    TqMoviePlayer* p = make(moviePath("mjpeg.avi"));
    realize(p);
    p->play();
    const pid_t pid = p->audioPid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pumpUntil([&] { return framesDrawn(p).size() >= 3; }, 5000));
    // Deleting mid-playback must release the busy state, end the audio child and remove the timer,
    // all without end callbacks.
    delete p;
    EXPECT_EQ(0, app().busyLevel());
    EXPECT_TRUE(processGone(pid));
    const size_t count = draws.size();
    pump(300);
    EXPECT_EQ(count, draws.size()) << "no timer left behind";
    EXPECT_EQ(0, finish.count);

    // From a "movieFinishedCallback" handler, too.
    TqMoviePlayer* q = make(moviePath("anim.gif"));
    struct Deleter : TqCallbackObject {
        TqMoviePlayer* player;
        // Deletes the player from its own end callback; the test never deletes q itself.
        void hit(TqCallbackObject*, void*, void*) { delete player; }
    } deleter;
    deleter.player = q;
    q->addCallback(TqMoviePlayer::movieFinishedCallback, &deleter, static_cast<TqCallbackFunction>(&Deleter::hit),
                   nullptr);
    q->play();
    ASSERT_TRUE(pumpUntil([&] { return finish.count == 1; }, 5000));
    // Pumping after the deletion checks that nothing runs on the deleted player and that notBusy
    // happened exactly once.
    pump(100);
    EXPECT_EQ(0, app().busyLevel()) << "given back once, not twice";
}

// A derived class whose overrides note that they ran, then do the player's work.
class NotingPlayer : public TqMoviePlayer {
public:
    using TqMoviePlayer::play;
    NotingPlayer(const char* name, Widget parent, char* fname) : TqMoviePlayer(name, parent, fname) {}
    // Public, so tests can read and clear the calls in the order they were made.
    std::vector<std::string> calls;

    // Overriding play() would hide play(Boolean); the using declaration above keeps both callable
    // on a NotingPlayer.
    void play() override {
        note("play");
        TqMoviePlayer::play();
    }
    void stop() override {
        note("stop");
        TqMoviePlayer::stop();
    }
    void rewind() override {
        note("rewind");
        TqMoviePlayer::rewind();
    }
    void resize(Widget w, XEvent* ev) override {
        note("resize");
        TqMoviePlayer::resize(w, ev);
    }
    void drawFrame(int n) override {
        note("drawFrame");
        TqMoviePlayer::drawFrame(n);
    }
    void playFrame() override {
        note("playFrame");
        TqMoviePlayer::playFrame();
    }
    void glInit(Widget w) override {
        note("glInit");
        TqMoviePlayer::glInit(w);
    }

    // How many times the override with that name ran.
    int count(const std::string& name) const { return int(std::count(calls.begin(), calls.end(), name)); }

private:
    // Records the call before calling the base, so the order shows which override was entered
    // first.
    void note(const std::string& name) { calls.push_back(name); }
};

TEST_F(PlayerTest, DerivedClassOverridesAreTheOnesCalled)
{
    NotingPlayer* p = make<NotingPlayer>(moviePath("anim.gif"));
    XtPopup(shell, XtGrabNone);
    // Pops up directly rather than through realize(), so calls from the first expose are counted.
    ASSERT_TRUE(pumpUntil([&] { return p->count("drawFrame") > 0; }, 5000)) << "expose";
    EXPECT_EQ(1, p->count("glInit"));
    EXPECT_GT(p->count("resize"), 0) << "structure events of the form";

    p->calls.clear();
    // play(True) reaches the play() override exactly once.
    p->play(True);
    ASSERT_TRUE(pumpUntil([&] { return finish.count == 1; }, 5000));
    EXPECT_EQ(1, p->count("play"));
    // An instrumented build may skip late pictures, and the ticks that showed them.
    EXPECT_EQ(tqtest::slowRun() ? p->count("drawFrame") : 11, p->count("playFrame"))
        << "from play() and each of the 10 ticks";
    // Normally play() draws frame 0 and each of the 10 ticks draws one, giving 11 of each; under
    // slowRun only their equality is checked, since skipped ticks draw nothing.
    EXPECT_EQ(tqtest::slowRun() ? p->count("playFrame") : 11, p->count("drawFrame"));

    p->calls.clear();
    p->play(True);
    p->play(False);
    // play(False) during playback goes through the stop() override without entering play(); only
    // frame 0 has been played by then.
    EXPECT_EQ((std::vector<std::string>{"play", "playFrame", "drawFrame", "stop"}), p->calls);

    p->calls.clear();
    p->setMovieFileName(moviePath("vp8.webm").c_str());
    // A load on an idle player places the new picture with one resize and draws its frame 0 once,
    // without a stop.
    EXPECT_EQ(1, p->count("resize")) << "the new picture placed";
    EXPECT_EQ(1, p->count("drawFrame"));
    EXPECT_EQ(0, p->count("stop")) << "an idle player is not stopped";
    delete p;
}

TEST(PlayerInterface, MapHasTheBuildersRowsThenTheTransportsAndFitThenAnEmptyOne)
{
    // Two calls must return the same table, which is cast here to the interface map's element
    // type.
    auto* map = static_cast<const TqCallbackObject::InterfaceMap*>(TqMoviePlayer::RegisterTqMoviePlayerInterface());
    ASSERT_NE(nullptr, map);
    EXPECT_EQ(map, TqMoviePlayer::RegisterTqMoviePlayerInterface()) << "the same table every time";
    struct Row {
        const char *resource, *method, *type;
    } rows[] = {{"movieFile", "setMovieFileName", "Filename"},
                {"mute", "setMute", "Boolean"},
                {"movieFinishedCallback", nullptr, "Callback"},
                {"loop", "setLoop", "Boolean"},
                {"volume", "setVolume", "Int"},
                {"fit", "setFit", "Boolean"},
                {"audioDevice", "setAudioDevice", "String"},
                {"speed", "setSpeed", "Float"},
                {nullptr, nullptr, nullptr}};
    // The loop includes the all-null row, so a table without a terminator after the eight entries
    // fails.
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(rows[i].resource, map[i].resourceName);
        EXPECT_STREQ(rows[i].method, map[i].methodName);
        EXPECT_STREQ(rows[i].type, map[i].argType);
        // No row names a defining class or a method pointer.
        EXPECT_EQ(nullptr, map[i].definingClass);
        EXPECT_EQ(nullptr, map[i].method);
    }
    // The callback's name is also its resource name in the map.
    EXPECT_STREQ("movieFinishedCallback", TqMoviePlayer::movieFinishedCallback);
}

}  // namespace
