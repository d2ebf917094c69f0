// Pictures the right way up and the right shape: pictures the container
// turns, read at the size asked for, and fitted into a component's drawing
// area, against the ffmpeg tool's own turning and scaling.
#include <gtest/gtest.h>  // before X11 headers, whose None macro clashes with it

#include "Tq/TqMoviePlayer.h"
#include "Tq/TqMovieScreen.h"
#include "TqMovieDraw.h"
#include "TqMovieFile.h"
#include "TqTestMovies.h"
#include "TqTestSupport.h"

#include <Xm/Xm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using tqtest::draws;
using tqtest::framesDrawn;
using tqtest::moviePath;
using tqtest::pump;
using tqtest::pumpUntil;

struct CloseMovie {
    void operator()(void* movie) const { tqp::closeMovie(movie); }
};

// A test movie opened, with its image track; closed with it.
class Movie {
public:
    explicit Movie(const std::string& name)
    {
        void* raw = nullptr;
        if (tqp::openMovie(moviePath(name).c_str(), tqp::READ_ONLY, &raw) == 0)
            _movie.reset(raw);
        if (!_movie || tqp::findTrack(raw, tqp::IMAGE_MEDIUM, &_track) != 0)
            _track = nullptr;
    }
    void* track() const { return _track; }

private:
    std::unique_ptr<void, CloseMovie> _movie;
    void* _track = nullptr;
};

// A picture's colour at (x, y), top left first, as 0xRRGGBB.
using Colours = std::function<uint32_t(int x, int y)>;

// Readings of the two layouts a picture is read into.
Colours xbgrBottomUp(const std::vector<uint8_t>& buf, int width, int height)
{
    return [&buf, width, height](int x, int y) {
        const uint8_t* p = &buf[(size_t(height - 1 - y) * width + x) * 4];
        return uint32_t(p[3]) << 16 | uint32_t(p[2]) << 8 | p[1];
    };
}
Colours bgrxTopDown(const std::vector<uint8_t>& buf, size_t stride)
{
    return [&buf, stride](int x, int y) {
        const uint8_t* p = &buf[size_t(y) * stride + 4 * size_t(x)];
        return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    };
}

// How far a width x height picture is from frame n of the tool's decode (rgb24,
// top row first): the largest difference of one colour, and the mean.
struct Difference {
    int worst = 0;
    double mean = 0;
};
Difference differenceFrom(const std::vector<uint8_t>& reference, int n, const Colours& ours, int width, int height)
{
    Difference d;
    const size_t frameBytes = size_t(3) * width * height;
    if (reference.size() < frameBytes * (n + 1))
        return {255, 255};
    long total = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t* theirs = &reference[frameBytes * n + (size_t(y) * width + x) * 3];
            const uint32_t rgb = ours(x, y);
            for (int ch = 0; ch < 3; ++ch) {
                const int diff = std::abs(int(rgb >> (16 - 8 * ch) & 0xff) - int(theirs[ch]));
                d.worst = std::max(d.worst, diff);
                total += diff;
            }
        }
    d.mean = double(total) / double(frameBytes);
    return d;
}

// Our conversion and the tool's round differently, by a few levels.
void expectNear(const Difference& d, const char* what)
{
    EXPECT_LE(d.worst, 8) << what;
    EXPECT_LE(d.mean, 1.5) << what;
}

// ---- pictures the container turns ----

struct TurnCase {
    const char* name;
    int width;  // as shown
    int height;
};

void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

// The stored picture is 161 x 121 in each.
const TurnCase TURNED[] = {
    {"turn90.mov", 121, 161}, {"turn180.mov", 161, 121},    {"turn270.mov", 121, 161},
    {"mirror.mov", 161, 121}, {"transposed.mov", 121, 161},
};
constexpr int FRAMES = 3;

class TurnedMovie : public ::testing::TestWithParam<TurnCase> {};

// Every frame, in both layouts, is the tool's own turned decode, at the
// turned size.
TEST_P(TurnedMovie, PicturesAreTheToolsTurnedDecode)
{
    const TurnCase& c = GetParam();
    const std::vector<uint8_t> reference = tqtest::referenceFrames(moviePath(c.name));
    ASSERT_EQ(reference.size(), size_t(3) * c.width * c.height * FRAMES) << "the tool's decode";
    ASSERT_NE(reference, tqtest::referenceFrames(moviePath("upright.mov"))) << "the tool turns it";

    Movie m(c.name);
    ASSERT_NE(m.track(), nullptr);
    EXPECT_EQ(tqp::imageWidth(m.track()), c.width);
    EXPECT_EQ(tqp::imageHeight(m.track()), c.height);
    EXPECT_EQ(tqp::imageFrameSize(tqp::trackParams(m.track())), size_t(4) * c.width * c.height);

    for (int n = 0; n < FRAMES; ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        std::vector<uint8_t> xbgr(size_t(4) * c.width * c.height);
        ASSERT_EQ(tqp::readRGBXFrame(m.track(), n, xbgr.size(), xbgr.data()), 0);
        expectNear(differenceFrom(reference, n, xbgrBottomUp(xbgr, c.width, c.height), c.width, c.height),
                   "X, B, G, R, bottom row first");

        // Rows further apart than the picture is wide: what lies between stays.
        const size_t stride = size_t(4) * c.width + 24;
        std::vector<uint8_t> bgrx(stride * c.height, 0xa5);
        ASSERT_EQ(tqp::readFrame(m.track(), n, tqp::BGRX_TOP_DOWN, stride, bgrx.size(), bgrx.data()), 0);
        expectNear(differenceFrom(reference, n, bgrxTopDown(bgrx, stride), c.width, c.height),
                   "B, G, R, X, top row first");
        int padding = 0;
        for (int y = 0; y < c.height; ++y)
            for (size_t i = size_t(4) * c.width; i < stride; ++i)
                padding += bgrx[y * stride + i] != 0xa5;
        EXPECT_EQ(padding, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Turns, TurnedMovie, ::testing::ValuesIn(TURNED));

// ---- pictures read at another size ----

// A picture read scaled is the tool's scale of the same frame, turned first
// where the container turns it; the size may change from read to read.
TEST(ScaledRead, IsTheToolsScaleOfTheShownPicture)
{
    struct Case {
        const char* name;
        int width, height;
        int worst;
        double mean;
    } cases[] = {
        {"wide.avi", 360, 202, 8, 1.5},      // down, to an odd height ...
        {"wide.avi", 361, 203, 8, 1.5},      // ... and width
        {"upright.mov", 322, 242, 8, 1.5},   // up
        {"anamorphic.mp4", 320, 180, 8, 1.5},
        // The tool turns before it scales, we after: its filters run along the
        // other axes, which the pattern's sharp edges show.
        {"turn90.mov", 60, 80, 96, 4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.width) + " x " + std::to_string(c.height));
        const std::vector<uint8_t> reference = tqtest::referenceFrames(
            moviePath(c.name), "scale=" + std::to_string(c.width) + ":" + std::to_string(c.height));
        Movie m(c.name);
        ASSERT_NE(m.track(), nullptr);
        // Rows packed tight, and what follows the buffer watched: libswscale
        // writes rows in groups of pixels, which may run past the last one.
        const size_t stride = size_t(4) * c.width, size = stride * c.height;
        std::vector<uint8_t> buf(size + 256, 0xa5);
        for (tqp::PictureLayout layout : {tqp::BGRX_TOP_DOWN, tqp::XBGR_BOTTOM_UP}) {
            ASSERT_EQ(tqp::readFrameScaled(m.track(), 1, layout, c.width, c.height, stride, size, buf.data()), 0);
            EXPECT_TRUE(std::all_of(buf.begin() + long(size), buf.end(), [](uint8_t b) { return b == 0xa5; }))
                << "written past the buffer";
            const Difference d = differenceFrom(reference, 1,
                                                layout == tqp::BGRX_TOP_DOWN ? bgrxTopDown(buf, stride)
                                                                             : xbgrBottomUp(buf, c.width, c.height),
                                                c.width, c.height);
            EXPECT_LE(d.worst, c.worst);
            EXPECT_LE(d.mean, c.mean);
        }
        // The picture's own size again, on the same movie.
        const int w = tqp::imageWidth(m.track()), h = tqp::imageHeight(m.track());
        std::vector<uint8_t> own(size_t(4) * w * h);
        ASSERT_EQ(tqp::readRGBXFrame(m.track(), 2, own.size(), own.data()), 0);
        expectNear(differenceFrom(tqtest::referenceFrames(moviePath(c.name)), 2, xbgrBottomUp(own, w, h), w, h),
                   "unscaled after scaled");
    }
}

TEST(ScaledRead, RefusesSizesAndBuffersThatDoNotHoldThePicture)
{
    Movie m("wide.avi");
    ASSERT_NE(m.track(), nullptr);
    std::vector<uint8_t> buf(size_t(4) * 640 * 360);
    struct Case {
        int width, height;
        size_t stride, size;
        int result;
    } cases[] = {
        {640, 360, 2560, buf.size(), 0},
        {1, 1, 4, 4, 0},
        {0, 360, 2560, buf.size(), -1},
        {640, -1, 2560, buf.size(), -1},
        {640, 360, 2556, buf.size(), -1},          // rows too close
        {640, 360, 2560, buf.size() - 1, -1},      // a row short
        {100000, 100000, 400000, buf.size(), -1},  // more pixels than any picture
    };
    for (const Case& c : cases)
        EXPECT_EQ(tqp::readFrameScaled(m.track(), 0, tqp::BGRX_TOP_DOWN, c.width, c.height, c.stride, c.size,
                                       buf.data()),
                  c.result)
            << c.width << " x " << c.height << ", stride " << c.stride << ", size " << c.size;
}

// Width over height as shown: the stored pixels' shape, and the turn.
TEST(ImageAspect, IsTheShownPicturesShapeOnScreen)
{
    struct Case {
        const char* name;
        double aspect;
    } cases[] = {
        {"wide.avi", 720.0 / 405}, {"anamorphic.mp4", 16.0 / 9}, {"upright.mov", 161.0 / 121},
        {"turn90.mov", 121.0 / 161}, {"turn180.mov", 161.0 / 121}, {"transposed.mov", 121.0 / 161},
    };
    for (const Case& c : cases) {
        Movie m(c.name);
        ASSERT_NE(m.track(), nullptr) << c.name;
        EXPECT_NEAR(tqp::imageAspect(m.track()), c.aspect, 1e-9) << c.name;
    }
    EXPECT_EQ(tqp::imageAspect(nullptr), 1.0);
}

// ---- pictures fitted into the drawing area ----

TEST(FitSize, LargestPictureOfItsShapeInsideTheAreaCentred)
{
    struct Case {
        int areaWidth, areaHeight;
        double aspect;
        int width, height, left, bottom;
    } cases[] = {
        {360, 360, 720.0 / 405, 360, 202, 0, 79},  // 202.5 high: the whole pixel below
        {640, 360, 16.0 / 9, 640, 360, 0, 0},
        {320, 320, 16.0 / 9, 320, 180, 0, 70},
        {320, 320, 3.0 / 2, 320, 213, 0, 54},      // the odd pixel left over goes below
        {300, 200, 4.0 / 3, 266, 200, 17, 0},      // the area is the wider
        {400, 300, 4.0 / 3, 400, 300, 0, 0},
        {100, 300, 121.0 / 161, 100, 133, 0, 84},  // a portrait picture
        {1, 1, 16.0 / 9, 1, 1, 0, 0},
        {1000, 2, 1.0 / 1000, 1, 2, 499, 0},       // never below one pixel
        {0, 0, 16.0 / 9, 1, 1, 0, 0},              // an area not yet sized
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.areaWidth) + " x " + std::to_string(c.areaHeight) + " at " +
                     std::to_string(c.aspect));
        int width = 0, height = 0;
        tqdraw::fitSize(c.areaWidth, c.areaHeight, c.aspect, &width, &height);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        const tqdraw::Placement at = tqdraw::centred(c.areaWidth, c.areaHeight, width, height, 7);
        EXPECT_EQ(at.left, c.left);
        EXPECT_EQ(at.bottom, c.bottom);
        EXPECT_TRUE(at.fitted);
        EXPECT_EQ(at.background, 7u);
    }
}

// The background pixel of a widget as 0xRRGGBB (a TrueColor screen).
uint32_t backgroundOf(Widget w)
{
    Pixel bg = 0;
    XtVaGetValues(w, XmNbackground, &bg, NULL);
    return uint32_t(bg & 0xffffff);
}

// Where a picture is in a grabbed window.
struct Spot {
    int left, top, width, height;
};

// Pixels outside the spot that are not the background.
int aroundNotBackground(const tqtest::Image& img, const Spot& at, uint32_t background)
{
    int count = 0;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const bool inside = x >= at.left && x < at.left + at.width && y >= at.top && y < at.top + at.height;
            count += !inside && img.at(x, y) != background;
        }
    return count;
}

Colours inWindow(const tqtest::Image& img, const Spot& at)
{
    return [&img, at](int x, int y) { return img.at(at.left + x, at.top + y); };
}

class FitTest : public ::testing::Test {
protected:
    tqtest::Shell shell{"fitTest"};

    void SetUp() override
    {
        draws.clear();
        tqdraw::setDrawObserver(&tqtest::recordDraw);
    }

    void TearDown() override
    {
        tqdraw::setDrawObserver(nullptr);
        tqdraw::forceDrawPath(std::nullopt);
    }

    // Pops the shell up and waits for a component's first picture.
    void realize(const void* component)
    {
        XtPopup(shell, XtGrabNone);
        ASSERT_TRUE(pumpUntil([&] { return !framesDrawn(component).empty(); }, 5000));
        settle();
    }

    void settle()
    {
        tqtest::sync();
        pump(50);
    }

    // The drawing area exposed and redrawn by the path given. Twice: on a
    // software renderer, GL's buffer takes the size the window got while X
    // images were drawn only at GL's first draw after it.
    void redrawBy(tqdraw::DrawPath path, Widget area)
    {
        tqdraw::forceDrawPath(path);
        for (int i = 0; i < 2; ++i) {
            draws.clear();
            XClearArea(tqtest::app().display(), XtWindow(area), 0, 0, 0, 0, True);
            ASSERT_TRUE(pumpUntil([&] { return !draws.empty(); }, 3000));
            settle();
        }
    }
};

const struct {
    const char* name;
    tqdraw::DrawPath path;
} PATHS[] = {{"GL", tqdraw::DrawPath::GL}, {"shared-memory image", tqdraw::DrawPath::SharedImage}};

// Scaled to fill a square area while keeping its shape: that of its pixels
// too, so a DVD's 720 x 480 of 32:27 pixels fits as 16:9, not as 3:2.
TEST_F(FitTest, AFittedScreenShowsTheToolsScaleCentredWithTheBackgroundAround)
{
    struct Case {
        const char* movie;
        int area;
        Spot picture;
    } cases[] = {
        {"wide.avi", 360, {0, 79, 360, 202}},
        {"anamorphic.mp4", 320, {0, 70, 320, 180}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.movie);
        const std::vector<uint8_t> reference = tqtest::referenceFrames(
            moviePath(c.movie), "scale=" + std::to_string(c.picture.width) + ":" + std::to_string(c.picture.height));
        auto* s = new _TqMovieScreen("screen", shell, const_cast<char*>(moviePath(c.movie).c_str()));
        ASSERT_FALSE(s->fit()) << "off by default";
        s->setFit(True);
        EXPECT_TRUE(s->fit());
        s->setSize(c.area, c.area);
        realize(s);
        for (const auto& way : PATHS) {
            SCOPED_TRACE(way.name);
            redrawBy(way.path, s->baseWidget());
            const tqtest::Image img = tqtest::grabWindow(XtWindow(s->baseWidget()));
            ASSERT_EQ(img.width, c.area);
            ASSERT_EQ(img.height, c.area);
            expectNear(differenceFrom(reference, 0, inWindow(img, c.picture), c.picture.width, c.picture.height),
                       "the picture");
            EXPECT_EQ(aroundNotBackground(img, c.picture, backgroundOf(s->baseWidget())), 0);
        }
        delete s;
    }
}

// Not fitted, a picture of non-square pixels keeps its stored shape, pixel
// for pixel, also after being fitted for a while.
TEST_F(FitTest, AScreenNotFittedShowsTheStoredPicturePixelForPixel)
{
    auto* s = new _TqMovieScreen("screen", shell, const_cast<char*>(moviePath("anamorphic.mp4").c_str()));
    realize(s);
    ASSERT_EQ(s->getMovieWidth(), 720);
    ASSERT_EQ(s->getMovieHeight(), 480);
    std::vector<uint8_t> frame(size_t(4) * 720 * 480);
    ASSERT_EQ(tqp::readRGBXFrame(s->getImageTrack(), 0, frame.size(), frame.data()), 0);
    auto pixelForPixel = [&](const char* what) {
        const tqtest::Image img = tqtest::grabWindow(XtWindow(s->baseWidget()));
        ASSERT_EQ(img.width, 720) << what;
        ASSERT_EQ(img.height, 480) << what;
        const Colours stored = xbgrBottomUp(frame, 720, 480);
        int mismatches = 0;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 720; ++x)
                mismatches += img.at(x, y) != stored(x, y);
        EXPECT_EQ(mismatches, 0) << what;
    };
    pixelForPixel("never fitted");

    s->setFit(True);
    s->setSize(320, 320);
    ASSERT_TRUE(pumpUntil([&] { return tqtest::grabWindow(XtWindow(s->baseWidget())).width == 320; }, 3000));
    s->setFit(False);
    ASSERT_TRUE(pumpUntil([&] { return tqtest::grabWindow(XtWindow(s->baseWidget())).width == 720; }, 3000))
        << "the drawing area takes the picture's size again";
    settle();
    pixelForPixel("fitted, then not");
    delete s;
}

// A picture the container turns is shown turned, by either path, and the
// screen takes the turned size.
TEST_F(FitTest, ATurnedPictureIsShownTurnedByEveryPath)
{
    const std::vector<uint8_t> reference = tqtest::referenceFrames(moviePath("turn90.mov"));
    auto* s = new _TqMovieScreen("screen", shell, const_cast<char*>(moviePath("turn90.mov").c_str()));
    ASSERT_EQ(s->getMovieWidth(), 121);
    ASSERT_EQ(s->getMovieHeight(), 161);
    realize(s);
    for (const auto& way : PATHS) {
        SCOPED_TRACE(way.name);
        redrawBy(way.path, s->baseWidget());
        const tqtest::Image img = tqtest::grabWindow(XtWindow(s->baseWidget()));
        ASSERT_EQ(img.width, 121);
        ASSERT_EQ(img.height, 161);
        expectNear(differenceFrom(reference, 0, inWindow(img, {0, 0, 121, 161}), 121, 161), "the picture");
    }
    delete s;
}

class FittedPlayerTest : public FitTest {
protected:
    void SetUp() override
    {
        FitTest::SetUp();
        XtVaSetValues(shell, XtNallowShellResize, False, XmNwidth, 302, XmNheight, 202, NULL);
    }

    // The form's size, through the shell (the frame's shadow takes a pixel a side).
    void sizeForm(int width, int height)
    {
        XtVaSetValues(shell, XmNwidth, width + 2, XmNheight, height + 2, NULL);
        settle();
        pump(100);
    }

    static Widget form(TqMoviePlayer* p) { return XtNameToWidget(p->baseWidget(), "movieForm"); }
    static Widget drawingArea(TqMoviePlayer* p) { return XtNameToWidget(form(p), "movieDraw"); }

    // Whether the drawing area has that place and size in the form.
    static ::testing::AssertionResult areaAt(TqMoviePlayer* p, const Spot& at)
    {
        Position x = 0, y = 0;
        Dimension w = 0, h = 0;
        XtVaGetValues(drawingArea(p), XmNx, &x, XmNy, &y, XmNwidth, &w, XmNheight, &h, NULL);
        if (x == at.left && y == at.top && w == at.width && h == at.height)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the drawing area is " << w << " x " << h << " at " << x << ", " << y;
    }

    // The frame index of the picture at that spot of the drawing area, with
    // nothing but the background around it; -1 when that is not so.
    static int shownAt(TqMoviePlayer* p, const Spot& at)
    {
        const tqtest::Image img = tqtest::grabWindow(XtWindow(drawingArea(p)));
        if (aroundNotBackground(img, at, backgroundOf(drawingArea(p))) != 0)
            return -1;
        return tqtest::frameIndexOfImage(img, at.left, at.top, at.width, at.height);
    }
};

// Fitted, the drawing area takes the whole form and follows it; the 4:3
// picture fills its height or its width, centred.
TEST_F(FittedPlayerTest, TheDrawingAreaTakesTheFormAndThePictureFollowsItsResizes)
{
    auto* p = new TqMoviePlayer("player", shell, const_cast<char*>(moviePath("h264.mp4").c_str()));
    p->setFit(True);
    p->show();
    realize(p);
    for (const auto& way : PATHS) {
        SCOPED_TRACE(way.name);
        tqdraw::forceDrawPath(way.path);
        sizeForm(300, 200);
        redrawBy(way.path, drawingArea(p));
        EXPECT_TRUE(areaAt(p, {0, 0, 300, 200}));
        EXPECT_EQ(shownAt(p, {17, 0, 266, 200}), 0);

        sizeForm(400, 300);
        redrawBy(way.path, drawingArea(p));
        EXPECT_TRUE(areaAt(p, {0, 0, 400, 300}));
        EXPECT_EQ(shownAt(p, {0, 0, 400, 300}), 0);
    }

    p->setFit(False);
    settle();
    // Not fitted: the picture's own size, centred in the form, as ever (the
    // four pixels of the form's height set aside are the drawing area's).
    EXPECT_TRUE(areaAt(p, {120, 88, 160, 124}));
    EXPECT_TRUE(pumpUntil([&] { return shownAt(p, {0, 4, 160, 120}) == 0; }, 3000));
    delete p;
}

// A resize while playing: the pictures that follow are read at the new size,
// the movie plays on in order to its end.
TEST_F(FittedPlayerTest, AResizeWhilePlayingGivesPicturesOfTheNewSize)
{
    auto* p = new TqMoviePlayer("player", shell, const_cast<char*>(moviePath("h264.mp4").c_str()));
    p->setFit(True);
    p->show();
    realize(p);
    sizeForm(400, 300);
    struct Finish : TqCallbackObject {
        bool done = false;
        void hit(TqCallbackObject*, void*, void*) { done = true; }
    } finish;
    p->addCallback(TqMoviePlayer::movieFinishedCallback, &finish, static_cast<TqCallbackFunction>(&Finish::hit),
                   nullptr);
    draws.clear();
    p->play();
    ASSERT_TRUE(pumpUntil([&] { return framesDrawn(p).size() >= 5; }, 5000));
    EXPECT_GE(shownAt(p, {0, 0, 400, 300}), 1);
    sizeForm(300, 200);
    const size_t before = framesDrawn(p).size();
    ASSERT_TRUE(pumpUntil([&] { return framesDrawn(p).size() >= before + 3 || finish.done; }, 5000));
    if (!finish.done) {
        const int shown = shownAt(p, {17, 0, 266, 200});
        EXPECT_GE(shown, framesDrawn(p)[before - 1]) << "a picture of the new size, read on";
    }
    ASSERT_TRUE(pumpUntil([&] { return finish.done; }, 10000));
    const std::vector<int> frames = framesDrawn(p);
    EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end() - 1)) << "in order";
    EXPECT_EQ(frames.back(), 0);
    settle();
    EXPECT_EQ(shownAt(p, {17, 0, 266, 200}), 0);
    delete p;
}

TEST(FitInterface, ThePlayersMapOffersFitAfterItsOtherRows)
{
    const auto* map = static_cast<const TqCallbackObject::InterfaceMap*>(TqMoviePlayer::RegisterTqMoviePlayerInterface());
    int callback = -1, fit = -1;
    for (int i = 0; map[i].resourceName; ++i) {
        if (strcmp(map[i].resourceName, "movieFinishedCallback") == 0)
            callback = i;
        if (strcmp(map[i].resourceName, "fit") == 0)
            fit = i;
    }
    ASSERT_GE(fit, 0);
    EXPECT_GT(fit, callback);
    EXPECT_STREQ(map[fit].methodName, "setFit");
    EXPECT_STREQ(map[fit].argType, "Boolean");
    EXPECT_EQ(map[fit].definingClass, nullptr);
}

}  // namespace
