// Pictures the right way up and the right shape: pictures the container
// turns, read at the size asked for, and fitted into a component's drawing
// area, against the ffmpeg tool's own turning and scaling.
#include <gtest/gtest.h>  // before X11 headers, whose None macro clashes with it

#include "TqMovieFile.h"
#include "TqTestMovies.h"
#include "TqTestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using tqtest::moviePath;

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

}  // namespace
