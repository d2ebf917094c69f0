// Drawing a frame: through GL, or as an X image in a shared segment or sent
// over the connection, under Xvfb and Mesa.
#include <gtest/gtest.h>  // before X11 headers, whose None macro clashes with it

#include "TqMovieDraw.h"
#include "TqTestSupport.h"

#include <X11/Shell.h>
#include <X11/Xutil.h>
#include <Xm/Xm.h>

#include "TqGLw.h"  // needs the toolkit's types
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tqdraw::DrawPath;
using tqtest::app;

// A frame buffer of random pixels, X bytes included.
std::vector<uint8_t> randomFrame(int width, int height, unsigned seed)
{
    // A fixed seed makes every run draw the same frame. Each pixel takes four bytes, and each byte
    // keeps only the low 8 bits of a generator draw, so the unused X byte is random as well.
    std::mt19937 gen(seed);
    std::vector<uint8_t> frame(size_t(4) * width * height);
    for (uint8_t& b : frame)
        b = uint8_t(gen());
    return frame;
}

// The colour (0xRRGGBB) that pixel (x, y), counted from the top left, of the
// picture must show.
uint32_t shownColour(const std::vector<uint8_t>& frame, int width, int height, int x, int y)
{
    // Rows are stored bottom row first, so top-left pixel (0, 0) of a 161×121 frame is read from
    // row 120, byte offset 120 × 161 × 4 = 77280. The R, G and B bytes are packed into 0xRRGGBB,
    // and byte 0 is ignored.
    const uint8_t* p = &frame[(size_t(height - 1 - y) * width + x) * 4];  // X, B, G, R
    return uint32_t(p[3]) << 16 | uint32_t(p[2]) << 8 | p[1];
}

// The shared-memory segments of a picture's size that this process created,
// as /proc lists them (Mesa keeps segments of the window's size too). Their
// rows are long enough for pictures to be converted into them in place.
struct Segment {
    // The shm identifier from the listing's second column.
    int id;
    // The permission column, read as octal; the tests read its 01000 bit as the mark for removal.
    unsigned mode;
    // The attach count from the listing's nattch column.
    int attached;
};
std::vector<Segment> pictureSegments(int width, int height)
{
    // A segment's rows are 4 × width bytes rounded up to a multiple of ROW_ALIGN. With an
    // alignment of 64, for example, 161 pixels give 644 bytes, which round up to 704.
    const long align = long(tqdraw::ROW_ALIGN);
    const long rowBytes = (4L * width + align - 1) / align * align;
    // This listing covers every segment on the system, not just this process's, so the loop
    // filters by creator pid and by size.
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    std::getline(in, line);  // column names
    std::vector<Segment> own;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        long key, size;
        int id, cpid, lpid, nattch;
        unsigned mode;
        // The perms column is octal, so the stream switches to octal for it and back to decimal
        // for the rest. Rows that fail to parse, that another process created, or whose size is
        // not exactly one picture's are skipped. The result is empty when nothing matches.
        if (row >> key >> id >> std::oct >> mode >> std::dec >> size >> cpid >> lpid >> nattch && cpid == getpid() &&
            size == rowBytes * height)
            own.push_back({id, mode, nattch});
    }
    return own;
}

// Labels the path in SCOPED_TRACE output. Values outside the enum fall through to "?".
const char* pathName(DrawPath p)
{
    switch (p) {
    case DrawPath::NotDrawn: return "not drawn";
    case DrawPath::GL: return "GL";
    case DrawPath::SharedImage: return "shared image";
    case DrawPath::PlainImage: return "plain image";
    }
    return "?";
}

// An OpenGL drawing area made like a movie component's, realized and mapped,
// with its own direct rendering context.
class DrawAreaTest : public ::testing::Test {
protected:
    // The 79 and 79 spare pixels in a 240×200 area cannot be split evenly, which puts centring's
    // rounding to the test.
    static constexpr int pictureWidth = 161;  // odd both ways
    static constexpr int pictureHeight = 121;

    Widget shell = nullptr;
    Widget area = nullptr;
    GLXContext ctx = nullptr;
    Display* dpy = nullptr;
    // Seed 7 gives the same frame to each test, and gtest builds a fresh fixture for each test.
    std::vector<uint8_t> frame = randomFrame(pictureWidth, pictureHeight, 7);

    void SetUp() override
    {
        dpy = app().display();
        // The shell sits at 0,0 under the application's base widget and may resize to fit the
        // area.
        shell = XtVaCreatePopupShell("drawTest", topLevelShellWidgetClass, app().baseWidget(), XmNx, 0, XmNy, 0,
                                     XtNallowShellResize, True, NULL);
        Arg args[8];
        int n = 0;
        // Asks for an RGBA visual with at least one bit per colour and lets the area allocate its
        // own background.
        XtSetArg(args[n], GLwNallocateBackground, True); n++;
        XtSetArg(args[n], GLwNrgba, True); n++;
        XtSetArg(args[n], GLwNredSize, 1); n++;
        XtSetArg(args[n], GLwNgreenSize, 1); n++;
        XtSetArg(args[n], GLwNblueSize, 1); n++;
        // The area is larger than the picture so that the window always has a margin a draw must
        // leave as background.
        XtSetArg(args[n], XmNwidth, 240); n++;  // larger than the picture
        XtSetArg(args[n], XmNheight, 200); n++;
        area = GLwCreateMDrawingArea(shell, const_cast<char*>("movieDraw"), args, n);
        XtManageChild(area);
        XtPopup(shell, XtGrabNone);
        // A fatal failure here stops the test body from running. Waiting for IsViewable ensures
        // the window and all its ancestors are mapped before anything is drawn or grabbed.
        ASSERT_TRUE(tqtest::pumpUntil([&] { return XtIsRealized(area) && viewable(); }, 5000));
        XVisualInfo* vi = nullptr;
        XtVaGetValues(area, GLwNvisualInfo, &vi, NULL);
        ASSERT_NE(vi, nullptr);
        // The context has no share list, and True asks for direct rendering.
        ctx = glXCreateContext(dpy, vi, nullptr, True);
        ASSERT_NE(ctx, nullptr);
        tqtest::sync();
    }

    void TearDown() override
    {
        // The forced path and the refused-attach switch are global to tqdraw, so they are reset
        // here to keep one test's settings out of the next.
        tqdraw::forceDrawPath(std::nullopt);
        tqdraw::setSharedAttachRefused(false);
        // The context is destroyed first, then the shell, which takes the area and its window with
        // it.
        if (ctx)
            glXDestroyContext(dpy, ctx);
        if (shell)
            XtDestroyWidget(shell);
        tqtest::sync();
    }

    bool viewable()
    {
        XWindowAttributes attrs;
        // XGetWindowAttributes returns zero on failure, which counts as not viewable.
        return XGetWindowAttributes(dpy, XtWindow(area), &attrs) && attrs.map_state == IsViewable;
    }

    Window window() { return XtWindow(area); }

    // Paints the whole window with its background, so that what a draw leaves
    // alone can be told.
    void clear()
    {
        // A width and height of 0 clear to the window's far edges. Passing False sends no Expose
        // events, and XSync makes the server finish before any grab.
        XClearArea(dpy, window(), 0, 0, 0, 0, False);
        XSync(dpy, False);
    }

    void resizeArea(int width, int height)
    {
        // The widget size is set and the test then waits up to 3000 for the server's window to
        // report that exact size.
        XtVaSetValues(area, XmNwidth, width, XmNheight, height, NULL);
        ASSERT_TRUE(tqtest::pumpUntil(
            [&] {
                XWindowAttributes attrs;
                XGetWindowAttributes(dpy, window(), &attrs);
                return attrs.width == width && attrs.height == height;
            },
            3000));
    }

    DrawPath draw(tqdraw::Surface& surface, DrawPath path, const std::vector<uint8_t>& f, int width, int height)
    {
        // The path is only requested. Surface::lastPath reports the one actually used, which can
        // differ, for instance when the shared attach is refused.
        tqdraw::forceDrawPath(path);
        tqdraw::setProjection(dpy, window(), ctx, width, height);  // as a component does on loading
        surface.draw(dpy, window(), ctx, width, height, f.data());
        // Syncs so that a later grab sees the finished draw.
        XSync(dpy, False);
        return surface.lastPath();
    }

    Pixel background()
    {
        Pixel bg = 0;
        XtVaGetValues(area, XmNbackground, &bg, NULL);
        // Only the low 24 bits are kept, so the value compares directly with 0xRRGGBB colours.
        return bg & 0xffffff;
    }

    // Pixels of the picture's place at the lower left that differ from the frame.
    int pictureMismatches(const tqtest::Image& img, const std::vector<uint8_t>& f, int width, int height)
    {
        // The picture occupies the leftmost width columns and the bottom height rows. In a
        // 200-high window, a 121-high picture's top row y = 0 is window row 79.
        int mismatches = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                mismatches += img.at(x, img.height - height + y) != shownColour(f, width, height, x, y);
        return mismatches;
    }

    // Pixels outside the picture that are not the background.
    int surroundingsChanged(const tqtest::Image& img, int width, int height)
    {
        // This counts pixels to the right of the picture or above it. With width and height 0,
        // every pixel in the window is checked.
        int changed = 0;
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x)
                if (x >= width || y < img.height - height)
                    changed += img.at(x, y) != background();
        return changed;
    }
};

TEST_F(DrawAreaTest, EveryPathShowsThePictureOfGLPixelForPixelAtTheLowerLeft)
{
    tqdraw::Surface surface;
    clear();
    // GL is the reference: its grab must match the frame exactly before the image paths are
    // compared against it.
    ASSERT_EQ(draw(surface, DrawPath::GL, frame, pictureWidth, pictureHeight), DrawPath::GL);
    tqtest::Image byGL = tqtest::grabWindow(window());
    ASSERT_EQ(pictureMismatches(byGL, frame, pictureWidth, pictureHeight), 0);

    for (DrawPath path : {DrawPath::SharedImage, DrawPath::PlainImage}) {
        SCOPED_TRACE(pathName(path));
        // Each path gets a new Surface, so nothing cached by an earlier draw carries over.
        tqdraw::Surface s;
        clear();
        EXPECT_EQ(draw(s, path, frame, pictureWidth, pictureHeight), path);
        tqtest::Image img = tqtest::grabWindow(window());
        // Equal sizes let both grabs be indexed with the same coordinates.
        ASSERT_EQ(img.width, byGL.width);
        ASSERT_EQ(img.height, byGL.height);
        int differ = 0;
        for (int y = img.height - pictureHeight; y < img.height; ++y)
            for (int x = 0; x < pictureWidth; ++x)
                differ += img.at(x, y) != byGL.at(x, y);
        EXPECT_EQ(differ, 0);
        EXPECT_EQ(surroundingsChanged(img, pictureWidth, pictureHeight), 0);
    }
}

// A picture fitted into the window goes where it is placed, and the rest of
// the window shows its background, whatever was drawn there before.
TEST_F(DrawAreaTest, EveryPathPutsAFittedPictureWhereItIsPlacedWithTheBackgroundAround)
{
    const int areaWidth = 240, areaHeight = 200;
    const std::vector<uint8_t> whole = randomFrame(areaWidth, areaHeight, 5);
    // Placement counts rows from the bottom. A bottom of 40 with a 121-high picture in 200 rows
    // puts the top at row 200 − 40 − 121 = 39 counted from the top, which the loop below uses.
    const tqdraw::Placement centre = tqdraw::centred(areaWidth, areaHeight, pictureWidth, pictureHeight, background());
    // 79 and 79 pixels to spare: 39 left and above, 40 right and below.
    ASSERT_EQ(centre.left, 39);
    ASSERT_EQ(centre.bottom, 40);
    for (DrawPath path : {DrawPath::GL, DrawPath::SharedImage, DrawPath::PlainImage}) {
        SCOPED_TRACE(pathName(path));
        tqdraw::Surface surface;
        // The whole window is first covered with a full-size random frame, so the margins start
        // out non-background. The centred draw must repaint them.
        ASSERT_EQ(draw(surface, path, whole, areaWidth, areaHeight), path);
        // Still runs on the path forced by the draw call above.
        surface.draw(dpy, window(), ctx, pictureWidth, pictureHeight, frame.data(), centre);
        XSync(dpy, False);
        ASSERT_EQ(surface.lastPath(), path);
        const tqtest::Image img = tqtest::grabWindow(window());
        ASSERT_EQ(img.width, areaWidth);
        ASSERT_EQ(img.height, areaHeight);
        int mismatches = 0, around = 0;
        for (int y = 0; y < areaHeight; ++y)
            for (int x = 0; x < areaWidth; ++x) {
                // Window rows here count from the top, so the picture's top-left pixel sits at
                // window (39, 39).
                const bool inside = x >= 39 && x < 39 + pictureWidth && y >= 39 && y < 39 + pictureHeight;
                if (inside)
                    mismatches += img.at(x, y) != shownColour(frame, pictureWidth, pictureHeight, x - 39, y - 39);
                else
                    around += img.at(x, y) != background();
            }
        EXPECT_EQ(mismatches, 0);
        EXPECT_EQ(around, 0);
    }
}

TEST_F(DrawAreaTest, PictureFollowsTheLowerLeftWhenTheAreaGrowsAndTheSegmentFollowsThePictureSize)
{
    tqdraw::Surface surface;
    // On the shared path the picture is converted into a segment of one picture's size. The helper
    // counts only this process's segments of that size.
    ASSERT_EQ(draw(surface, DrawPath::SharedImage, frame, pictureWidth, pictureHeight), DrawPath::SharedImage);
    std::vector<Segment> first = pictureSegments(pictureWidth, pictureHeight);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].mode & 01000) << "marked for removal once the server holds it";
    EXPECT_EQ(first[0].attached, 2) << "here and in the server";

    // Growing the area changes where the bottom row is. pictureMismatches anchors to the grab's
    // height, so it checks that the picture stays at the lower left.
    resizeArea(300, 260);
    std::vector<uint8_t> next = randomFrame(pictureWidth, pictureHeight, 8);
    // Repeated frames of an unchanged size must not create new segments.
    for (int i = 0; i < 3; ++i)
        draw(surface, DrawPath::SharedImage, next, pictureWidth, pictureHeight);
    tqtest::Image img = tqtest::grabWindow(window());
    EXPECT_EQ(pictureMismatches(img, next, pictureWidth, pictureHeight), 0);
    std::vector<Segment> same = pictureSegments(pictureWidth, pictureHeight);
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].id, first[0].id) << "the segment is reused frame after frame";

    std::vector<uint8_t> small = randomFrame(99, 57, 9);
    // Clearing first means the larger picture's old place must stay background after the smaller
    // draw.
    clear();
    ASSERT_EQ(draw(surface, DrawPath::SharedImage, small, 99, 57), DrawPath::SharedImage);
    img = tqtest::grabWindow(window());
    EXPECT_EQ(pictureMismatches(img, small, 99, 57), 0);
    EXPECT_EQ(surroundingsChanged(img, 99, 57), 0);
    EXPECT_TRUE(pictureSegments(pictureWidth, pictureHeight).empty()) << "the old picture size's segment is gone";
    EXPECT_EQ(pictureSegments(99, 57).size(), 1u);
}

TEST_F(DrawAreaTest, SegmentGoesWithTheSurface)
{
    {
        tqdraw::Surface surface;
        // The segment exists while the Surface lives.
        ASSERT_EQ(draw(surface, DrawPath::SharedImage, frame, pictureWidth, pictureHeight), DrawPath::SharedImage);
        ASSERT_EQ(pictureSegments(pictureWidth, pictureHeight).size(), 1u);
    }
    // A segment marked for removal disappears from the listing only when its last attach is gone.
    XSync(dpy, False);  // the server lets go when it has the detach
    EXPECT_TRUE(pictureSegments(pictureWidth, pictureHeight).empty());
}

TEST_F(DrawAreaTest, RefusedAttachFallsBackToAPlainImageAndLeavesNoSegment)
{
    // Makes the shared attach fail, as a server that refuses it would.
    tqdraw::setSharedAttachRefused(true);
    tqdraw::Surface surface;
    clear();
    // A shared-image request falls back to a plain image, and no segment of the failed attempt
    // remains.
    EXPECT_EQ(draw(surface, DrawPath::SharedImage, frame, pictureWidth, pictureHeight), DrawPath::PlainImage);
    EXPECT_TRUE(pictureSegments(pictureWidth, pictureHeight).empty());
    tqtest::Image img = tqtest::grabWindow(window());
    EXPECT_EQ(pictureMismatches(img, frame, pictureWidth, pictureHeight), 0);

    // Not asked again, also for another picture size once the server would accept.
    tqdraw::setSharedAttachRefused(false);
    std::vector<uint8_t> small = randomFrame(99, 57, 3);
    // The Surface remembers the refusal: even at a new size, with attaches allowed again, it keeps
    // the plain path.
    EXPECT_EQ(draw(surface, DrawPath::SharedImage, small, 99, 57), DrawPath::PlainImage);
    img = tqtest::grabWindow(window());
    EXPECT_EQ(pictureMismatches(img, small, 99, 57), 0);
}

TEST_F(DrawAreaTest, SoftwareRendererGetsTheSharedImageAndNothingIsDrawnWithoutAContext)
{
    // glGetString needs a current context, which is released again right after.
    glXMakeCurrent(dpy, window(), ctx);
    const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    const bool software = tqdraw::isSoftwareRenderer(renderer);
    glXMakeCurrent(dpy, 0, nullptr);

    // Called directly here, since the draw helper, which would force a path, is not used.
    tqdraw::setProjection(dpy, window(), ctx, pictureWidth, pictureHeight);
    tqdraw::Surface surface;
    clear();
    // A null context must leave the path NotDrawn and the window untouched. The 0×0 surroundings
    // check covers the whole window.
    surface.draw(dpy, window(), nullptr, pictureWidth, pictureHeight, frame.data());
    XSync(dpy, False);
    EXPECT_EQ(surface.lastPath(), DrawPath::NotDrawn);
    EXPECT_EQ(surroundingsChanged(tqtest::grabWindow(window()), 0, 0), 0);

    // No path is forced, since TearDown reset it. The surface chooses on its own: the shared image
    // for a software renderer, GL otherwise.
    surface.draw(dpy, window(), ctx, pictureWidth, pictureHeight, frame.data());
    XSync(dpy, False);
    EXPECT_EQ(surface.lastPath(), software ? DrawPath::SharedImage : DrawPath::GL) << renderer;
    EXPECT_EQ(pictureMismatches(tqtest::grabWindow(window()), frame, pictureWidth, pictureHeight), 0);
}

TEST(SoftwareRenderer, NamesOfMesasSoftwareRasterizers)
{
    // The zink case expects a software name nested inside another renderer's name, and in
    // capitals, still to count. Empty and null names count as hardware.
    struct Case {
        const char* renderer;
        bool software;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Mesa DRI swrast", true},
        {"Software Rasterizer", true},
        {"zink (LLVMPIPE (LLVM 15.0.6, 256 bits))", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)", false},
        {"NVIDIA GeForce GTX 1060/PCIe/SSE2", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tqdraw::isSoftwareRenderer(c.renderer), c.software) << (c.renderer ? c.renderer : "(null)");
}

TEST(ImageLayout, OnlyTrueColorWith32BitPixelsAndByteWideColours)
{
    // Only TrueColor at depth 24 with 32 bits per pixel is accepted, with each mask exactly one
    // full byte and no two masks overlapping. A shift is the bit position of its mask, so
    // 0xff000000 gives 24. MSBFirst sets msbFirst.
    struct Case {
        int visualClass, depth;
        unsigned long red, green, blue;
        int bpp, byteOrder;
        bool fillable;
        tqdraw::ImageLayout layout;
    } cases[] = {
        {TrueColor, 24, 0xff0000, 0xff00, 0xff, 32, LSBFirst, true, {16, 8, 0, false}},
        {TrueColor, 24, 0xff0000, 0xff00, 0xff, 32, MSBFirst, true, {16, 8, 0, true}},
        {TrueColor, 24, 0xff, 0xff00, 0xff0000, 32, LSBFirst, true, {0, 8, 16, false}},
        {TrueColor, 24, 0xff000000, 0xff0000, 0xff00, 32, MSBFirst, true, {24, 16, 8, true}},
        {TrueColor, 24, 0xff0000, 0xff00, 0xff, 24, LSBFirst, false, {}},       // packed three bytes
        {TrueColor, 16, 0xf800, 0x7e0, 0x1f, 16, LSBFirst, false, {}},           // 5-6-5
        {TrueColor, 30, 0x3ff00000, 0xffc00, 0x3ff, 32, LSBFirst, false, {}},    // 10 bits a colour
        {TrueColor, 32, 0xff0000, 0xff00, 0xff, 32, LSBFirst, false, {}},        // the fourth byte is alpha
        {DirectColor, 24, 0xff0000, 0xff00, 0xff, 32, LSBFirst, false, {}},
        {PseudoColor, 8, 0, 0, 0, 8, LSBFirst, false, {}},
        {TrueColor, 24, 0xff0000, 0xff0000, 0xff, 32, LSBFirst, false, {}},      // overlapping masks
    };
    for (const Case& c : cases) {
        // The -1 sentinels make any field left unset visible.
        tqdraw::ImageLayout got = {-1, -1, -1, false};
        bool fillable = tqdraw::imageLayout(c.visualClass, c.depth, c.red, c.green, c.blue, c.bpp, c.byteOrder, &got);
        SCOPED_TRACE(::testing::Message() << std::hex << c.red << "/" << c.green << "/" << c.blue << " depth "
                                          << std::dec << c.depth << " bpp " << c.bpp);
        EXPECT_EQ(fillable, c.fillable);
        // Shifts are compared only when both the expected and the actual result say fillable.
        if (fillable && c.fillable) {
            EXPECT_EQ(got.redShift, c.layout.redShift);
            EXPECT_EQ(got.greenShift, c.layout.greenShift);
            EXPECT_EQ(got.blueShift, c.layout.blueShift);
            EXPECT_EQ(got.msbFirst, c.layout.msbFirst);
        }
    }
}

TEST(ConvertFrame, EveryLayoutGetsItsColoursTopRowFirstAndPaddingUntouched)
{
    const int w = 13, h = 5;
    // Rows are 4 × 13 + 12 = 64 bytes apart, leaving 12 padding bytes at the end of each row.
    const size_t bytesPerLine = 4 * w + 12;  // rows further apart than the picture is wide
    std::vector<uint8_t> frame = randomFrame(w, h, 11);
    const tqdraw::ImageLayout layouts[] = {
        {16, 8, 0, false}, {16, 8, 0, true}, {0, 8, 16, false}, {0, 8, 16, true}, {24, 16, 8, true}, {8, 16, 24, false},
    };
    for (const tqdraw::ImageLayout& l : layouts) {
        SCOPED_TRACE(::testing::Message() << "shifts " << l.redShift << "/" << l.greenShift << "/" << l.blueShift
                                          << (l.msbFirst ? " MSB first" : " LSB first"));
        // 0xa5 pre-fills the padding, so any write into it shows as a change.
        std::vector<uint8_t> image(bytesPerLine * h, 0xa5);
        // The frame is stored bottom row first, but the image must come out top row first.
        tqdraw::convertFrame(frame.data(), w, h, l, image.data(), bytesPerLine);
        int wrong = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const uint8_t* p = &image[y * bytesPerLine + 4 * x];
                // The 32-bit pixel is reassembled in the layout's byte order before it is
                // compared.
                uint32_t word = l.msbFirst ? uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]
                                           : uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0];
                uint32_t rgb = shownColour(frame, w, h, x, y);
                // Each 8-bit colour goes to its own shift, and bits outside the three colours stay
                // zero.
                uint32_t expected = (rgb >> 16 & 0xff) << l.redShift | (rgb >> 8 & 0xff) << l.greenShift |
                                    (rgb & 0xff) << l.blueShift;
                wrong += word != expected;
            }
            // Bytes past the picture's width in each row must be untouched.
            for (size_t i = 4 * w; i < bytesPerLine; ++i)
                wrong += image[y * bytesPerLine + i] != 0xa5;
        }
        EXPECT_EQ(wrong, 0);
    }
}

}  // namespace
