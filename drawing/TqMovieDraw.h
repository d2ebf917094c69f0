#ifndef TQ_MOVIE_DRAW_H
#define TQ_MOVIE_DRAW_H

// Drawing a movie's pictures into a window: the drawing area's visual and
// projection, fitting and placing a picture, and the surfaces that put
// picture buffers on screen (through GL, or as X images). It takes pixels and
// a place; which picture is due, and how it is decoded, are the core's.

#include "TqExport.h"

#include <GL/glx.h>

#include <cstddef>
#include <memory>
#include <optional>

namespace tqdraw {

// How a picture buffer's pixels lie: a frame buffer's bytes X, blue, green,
// red, bottom row first; or the blue, green, red and unused byte of a 32-bit
// X image of a little-endian server's usual visual, top row first.
enum class PixelOrder { XBGR_BOTTOM_UP, BGRX_TOP_DOWN };

// Picture buffers' rows are a multiple of this many bytes apart, so that a
// decoder's converter, which writes rows in whole groups of pixels, writes
// them in place.
constexpr size_t ROW_ALIGN = 128;

// The fallback conversion: each pixel's four bytes reversed, so X, blue,
// green, red in memory become red, green, blue, X for GL_RGBA.
TQ_EXPORT void reverseFrameBytes(const void* frame, void* out, size_t pixels);

// Test seam: false makes drawing take the fallback even where the
// "GL_EXT_abgr" extension is present.
TQ_EXPORT void setDirectUploadAllowed(bool allowed);

// Test seam: called with the component, the frame index and whether the
// frame could be read, each time a component's drawFrame runs (once the
// frame has been drawn, or could not be read).
typedef void (*DrawObserver)(const void* component, int frame, bool read);
TQ_EXPORT void setDrawObserver(DrawObserver observer);
void notifyDraw(const void* component, int frame, bool read);

// What Xlib hands out to be released with XFree.
struct FreeX {
    void operator()(void* data) const { XFree(data); }
};
typedef std::unique_ptr<XVisualInfo, FreeX> VisualInfo;

// The visual for a movie's drawing area on a screen where OpenGL gives no RGBA
// visual (an 8-bit PseudoColor screen, or a server without GLX): the screen's
// default visual, on which nothing is drawn. Empty where OpenGL gives one,
// which the drawing area then chooses itself.
TQ_EXPORT VisualInfo visualWithoutGL(Display* dpy, int screen);

// Whether OpenGL renders RGBA on a visual; asking makes no X request that can fail.
bool rendersRGBA(Display* dpy, XVisualInfo* visual);

// Pixel-exact orthographic projection of a width x height picture, origin at
// the lower left. Does nothing without a context or a window.
TQ_EXPORT void setProjection(Display* dpy, Window win, GLXContext ctx, int width, int height);

// Where a picture goes in its window: its lower-left corner `left` pixels
// right of the window's and `bottom` pixels above it. A picture fitted into
// the window has the rest of the window in the window's background pixel
// `background`: the X server keeps it so where pictures go as X images, and
// GL paints it at every draw (its buffer may hold anything there).
struct Placement {
    int left = 0;
    int bottom = 0;
    bool fitted = false;
    unsigned long background = 0;

    bool operator==(const Placement& o) const
    {
        return left == o.left && bottom == o.bottom && fitted == o.fitted && background == o.background;
    }
    bool operator!=(const Placement& o) const { return !(*this == o); }
};

// The size of the largest picture of that aspect (width over height) inside
// an area, at least 1 x 1; a side that the aspect makes fractional is cut to
// the whole pixel below.
TQ_EXPORT void fitSize(int areaWidth, int areaHeight, double aspect, int* width, int* height);

// A width x height picture centred in an area (an odd pixel left over goes
// below and to the right), fitted; never left of or below the area.
TQ_EXPORT Placement centred(int areaWidth, int areaHeight, int width, int height, unsigned long background);

// A colour for GL, each part from 0 to 1.
struct Colour {
    float red, green, blue;
};

// Draws a frame buffer (X, blue, green, red pixels, bottom row first) with
// glDrawPixels at its place under the projection set up for the window; with
// a border colour, the rest of the window is painted in it first. Does
// nothing without a context or a window.
void drawPixels(Display* dpy, Window win, GLXContext ctx, int width, int height, const void* frame,
                const Placement& at = Placement(), const Colour* border = nullptr);

// How a frame reaches the window.
enum class DrawPath {
    NotDrawn,     // no context, window, frame or picture size
    GL,           // glDrawPixels
    SharedImage,  // an X image in a shared-memory segment (MIT-SHM)
    PlainImage,   // an X image sent over the connection (XPutImage)
};

// Test seam: draws through a Surface take that path; nullopt restores the
// automatic choice. A window whose visual the X image path cannot fill is
// still drawn through GL, and SharedImage becomes PlainImage where the server
// has no MIT-SHM or refuses the segment.
TQ_EXPORT void forceDrawPath(std::optional<DrawPath> path);

// Test seam: true makes Surface hand the server a shared-memory segment id
// that names no segment, so that the server refuses the attach as one on
// another host does.
TQ_EXPORT void setSharedAttachRefused(bool refused);

// Whether a GL_RENDERER string names one of Mesa's software rasterizers.
TQ_EXPORT bool isSoftwareRenderer(const char* renderer);

// Whether the context renders in software; makes it current on the window for
// the query. False without a context or a window.
bool softwareRendered(Display* dpy, Window win, GLXContext ctx);

// Where red, green and blue go in a 32-bit pixel of an X image.
struct ImageLayout {
    int redShift;
    int greenShift;
    int blueShift;
    bool msbFirst;  // the image's byte order
};

// The layout of a visual's images, or false when the X image path cannot fill
// them: only depth-24 TrueColor visuals whose pixels take 32 bits and whose
// colour masks are 8 bits wide each. byteOrder is LSBFirst or MSBFirst.
TQ_EXPORT bool imageLayout(int visualClass, int depth, unsigned long redMask, unsigned long greenMask,
                           unsigned long blueMask, int bitsPerPixel, int byteOrder, ImageLayout* layout);

// Writes a frame buffer into an X image of that layout, top row first, rows
// bytesPerLine apart. Bits outside the colour masks are left 0.
TQ_EXPORT void convertFrame(const void* frame, int width, int height, const ImageLayout& layout, void* image,
                            size_t bytesPerLine);

// A picture buffer in the layout in which a surface puts it into its window
// as it is: for the X image path with the usual layout, the X image itself
// (in a shared segment when the server has one); otherwise a frame buffer
// (X, blue, green, red, bottom row first) that the surface draws as it draws
// any frame. Made, put and destroyed on the event loop, and only while its
// display is open; its pixels may be written by any one thread while it is
// not being put.
class TQ_EXPORT Frame {
public:
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    unsigned char* pixels() const { return _pixels; }
    size_t stride() const { return _stride; }
    size_t size() const { return _stride * size_t(_height); }
    PixelOrder layout() const { return _layout; }
    int width() const { return _width; }
    int height() const { return _height; }

private:
    friend class Surface;
    struct Image;
    Frame(int width, int height);

    int _width;
    int _height;
    PixelOrder _layout = PixelOrder::XBGR_BOTTOM_UP;
    size_t _stride = 0;
    unsigned char* _pixels = nullptr;
    std::unique_ptr<unsigned char[]> _buffer;  // the frame buffer, when there is no image
    std::unique_ptr<Image> _image;
};

// One component's drawing state: what it learned of its context and window,
// and the X image it reuses frame after frame. Where the context renders in
// software (decided once per context) a frame goes into the window as an X
// image, through a shared-memory segment when the server is on this host,
// instead of being rasterized once more by GL; on a GL that renders in
// hardware, or a visual the X image path cannot fill, through glDrawPixels.
// Either way the picture is the same, pixel for pixel, at its place (the
// lower left of the window unless placed elsewhere); the window outside it
// is left alone, unless the picture is fitted (see Placement).
//
// A component owns one, draws every frame through it (still setting the
// projection as for drawPixels, which the GL path needs) and lets it go before
// its display is closed; the X resources go with it. The shared segment is
// marked for removal as soon as the server has attached it, so it outlives
// neither the component nor a crash. Event loop only.
class TQ_EXPORT Surface {
public:
    Surface();
    ~Surface();
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    // Draws like drawPixels, by the path chosen; nothing without a context.
    void draw(Display* dpy, Window win, GLXContext ctx, int width, int height, const void* frame,
              const Placement& at = Placement());

    // The path the last draw took.
    DrawPath lastPath() const;

    // A picture buffer of that size for the window, in the layout the path
    // chosen for it puts without converting; a frame buffer when the window
    // is not there yet or its visual cannot take images. Null when memory
    // runs out.
    std::unique_ptr<Frame> makeFrame(Display* dpy, Window win, GLXContext ctx, int width, int height);
    // Whether the frame is what makeFrame would make now.
    bool suits(Display* dpy, Window win, GLXContext ctx, const Frame& frame);
    // Puts a picture like draw(), into a window windowHeight pixels high,
    // without waiting for the server to have read it. A picture made for
    // another window is put through its frame buffer when it has one, and is
    // not drawn otherwise.
    void put(Display* dpy, Window win, GLXContext ctx, const Frame& frame, unsigned windowHeight,
             const Placement& at = Placement());
    // Whether the server is known to have read the picture's last put, so
    // that its memory may be written again; asks the server nothing.
    bool serverDoneWith(const Frame& frame) const;
    // Returns once the server has read every picture put so far.
    void finishPuts(Display* dpy);

private:
    class Images;
    DrawPath choosePath(Display* dpy, Window win, GLXContext ctx);
    Images* imagesFor(Display* dpy, Window win, GLXContext ctx);
    const Colour* borderFor(Display* dpy, Window win, const Placement& at);

    std::unique_ptr<Images> _images;
    GLXContext _probedContext = nullptr;
    bool _software = false;
    DrawPath _lastPath = DrawPath::NotDrawn;
    // The colour of the last background pixel GL painted a border in.
    std::optional<unsigned long> _borderPixel;
    Colour _border = {0, 0, 0};
};

// The frame buffer size a width x height picture needs.
inline size_t frameBytes(int width, int height)
{
    return width > 0 && height > 0 ? size_t(4) * size_t(width) * size_t(height) : 0;
}

}  // namespace tqdraw

#endif
