#include "TqMovieDraw.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

namespace tqdraw {

namespace {

std::optional<DrawPath> forcedPath;
bool sharedAttachRefused = false;

// Bytes of a row of `width` pixels into which the movie-file service
// converts pictures in place.
size_t roomyRowBytes(int width)
{
    const size_t align = ROW_ALIGN;
    return (size_t(4) * size_t(width) + align - 1) / align * align;
}

bool eightBitField(unsigned long mask, int* shift)
{
    for (int s = 0; s <= 24; ++s)
        if (mask == 0xffUL << s) {
            *shift = s;
            return true;
        }
    return false;
}

// Runs pixel(source, destination) on every pixel, the bottom source row going
// to the top image row.
template <class Pixel>
void convertRows(const uint8_t* frame, int width, int height, uint8_t* image, size_t bytesPerLine, Pixel pixel)
{
    const size_t rowBytes = size_t(4) * size_t(width);
    for (int y = 0; y < height; ++y) {
        const uint8_t* src = frame + size_t(height - 1 - y) * rowBytes;
        uint8_t* dst = image + size_t(y) * bytesPerLine;
        for (int x = 0; x < width; ++x)
            pixel(src + 4 * x, dst + 4 * x);
    }
}

// The usual layout on a little-endian host: the frame's X, B, G, R bytes read
// as one word and shifted down by a byte give B, G, R, 0.
void convertLsbRgb(const uint8_t* frame, int width, int height, uint8_t* image, size_t bytesPerLine)
{
    convertRows(frame, width, height, image, bytesPerLine, [](const uint8_t* s, uint8_t* d) {
        uint32_t w;
        memcpy(&w, s, 4);
        w >>= 8;
        memcpy(d, &w, 4);
    });
}

bool isUsualLayout(const ImageLayout& l)
{
    return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && !l.msbFirst && l.redShift == 16 && l.greenShift == 8 &&
           l.blueShift == 0;
}

// The server's own display connection is local: the only case in which a
// segment id names the same memory for both ends.
bool localConnection(Display* dpy)
{
    sockaddr_storage addr;
    socklen_t len = sizeof addr;
    return getsockname(ConnectionNumber(dpy), reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
           addr.ss_family == AF_UNIX;
}

int attachError = Success;

int noteAttachError(Display*, XErrorEvent* event)
{
    attachError = event->error_code;
    return 0;
}

// Attaches the segment in the server. A refusal comes back as an X error,
// which would end the application under the default handler: it is caught by a
// handler installed around this request alone.
bool attachInServer(Display* dpy, XShmSegmentInfo* info)
{
    XSync(dpy, False);  // errors of earlier requests still go to the application's handler
    attachError = Success;
    XErrorHandler previous = XSetErrorHandler(&noteAttachError);
    Status sent = XShmAttach(dpy, info);
    XSync(dpy, False);
    XSetErrorHandler(previous);
    return sent && attachError == Success;
}

struct DetachLocally {
    void operator()(void* addr) const { shmdt(addr); }
};

// A shared-memory segment attached here and in the server. It is marked for
// removal as soon as the server holds it, so the system frees it once both
// have let go, whichever of them ends first or crashes.
class SharedSegment {
public:
    static std::unique_ptr<SharedSegment> create(Display* dpy, size_t bytes)
    {
        int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id == -1)
            return nullptr;
        std::unique_ptr<void, DetachLocally> addr(shmat(id, nullptr, 0));
        if (addr.get() == reinterpret_cast<void*>(-1)) {
            addr.release();
            shmctl(id, IPC_RMID, nullptr);
            return nullptr;
        }
        // A process forked from the application (the audio process) never
        // draws: it need not copy the pictures' page tables, which would make
        // every fork slower the larger the pictures.
        madvise(addr.get(), bytes, MADV_DONTFORK);
        XShmSegmentInfo info = {};
        info.shmid = sharedAttachRefused ? -1 : id;
        info.shmaddr = static_cast<char*>(addr.get());
        info.readOnly = True;
        bool attached = attachInServer(dpy, &info);
        shmctl(id, IPC_RMID, nullptr);
        if (!attached)
            return nullptr;
        info.shmid = id;
        return std::unique_ptr<SharedSegment>(new SharedSegment(dpy, info, std::move(addr), bytes));
    }

    ~SharedSegment()
    {
        XShmDetach(_dpy, &_info);
        XFlush(_dpy);
    }

    XShmSegmentInfo* info() { return &_info; }
    size_t size() const { return _size; }

private:
    SharedSegment(Display* dpy, const XShmSegmentInfo& info, std::unique_ptr<void, DetachLocally> addr,
                  size_t size)
        : _dpy(dpy), _info(info), _addr(std::move(addr)), _size(size)
    {
    }

    Display* _dpy;
    XShmSegmentInfo _info;
    std::unique_ptr<void, DetachLocally> _addr;
    size_t _size;
};

struct FreeGC {
    Display* dpy;
    void operator()(GC gc) const { XFreeGC(dpy, gc); }
};

// The XImage structure only; its pixel memory is owned beside it.
struct DestroyImageStruct {
    void operator()(XImage* image) const
    {
        image->data = nullptr;
        XDestroyImage(image);
    }
};
typedef std::unique_ptr<XImage, DestroyImageStruct> ImageHandle;

// An X image of the window's visual with its own memory: a shared segment
// when asked for and to be had, else memory of ours. Its rows are made long
// enough for the movie-file service to convert pictures straight into them
// (ROW_ALIGN); only the picture's width of them is put.
class ImageBuffer {
public:
    static std::unique_ptr<ImageBuffer> create(Display* dpy, Visual* visual, int depth, int width, int height,
                                               bool shared)
    {
        std::unique_ptr<ImageBuffer> b(new ImageBuffer(width));
        const int rowPixels = int(roomyRowBytes(width) / 4);
        if (shared && b->prepareShared(dpy, visual, depth, rowPixels, height))
            return b;
        if (!shared && b->preparePlain(dpy, visual, depth, rowPixels, height))
            return b;
        return nullptr;
    }

    XImage* image() const { return _image.get(); }
    bool shared() const { return bool(_segment); }
    // The picture's width, within the image's.
    int width() const { return _width; }

private:
    explicit ImageBuffer(int width) : _width(width) {}

    bool prepareShared(Display* dpy, Visual* visual, int depth, int width, int height)
    {
        _segment = SharedSegment::create(dpy, size_t(4) * size_t(width) * size_t(height));
        if (_segment)
            _image.reset(XShmCreateImage(dpy, visual, depth, ZPixmap, nullptr, _segment->info(), width, height));
        if (!_image || size_t(_image->bytes_per_line) * size_t(height) > _segment->size()) {
            _image.reset();
            _segment.reset();
            return false;
        }
        _image->data = _segment->info()->shmaddr;
        return true;
    }

    bool preparePlain(Display* dpy, Visual* visual, int depth, int width, int height)
    {
        _image.reset(XCreateImage(dpy, visual, depth, ZPixmap, 0, nullptr, width, height, 32, 0));
        if (!_image)
            return false;
        _pixels.reset(new (std::nothrow) char[size_t(_image->bytes_per_line) * size_t(height)]);
        if (!_pixels) {
            _image.reset();
            return false;
        }
        _image->data = _pixels.get();
        return true;
    }

    int _width;
    std::unique_ptr<SharedSegment> _segment;
    std::unique_ptr<char[]> _pixels;
    ImageHandle _image;  // declared last: goes before the memory it points into
};

}  // namespace

// A frame's X image, and the window it was made for.
struct Frame::Image {
    std::unique_ptr<ImageBuffer> buffer;
    Display* dpy;
    Window win;
    unsigned long serial = 0;  // of the request that last put it
};

Frame::Frame(int width, int height) : _width(width), _height(height) {}

Frame::~Frame() = default;

void forceDrawPath(std::optional<DrawPath> path) { forcedPath = path; }

void setSharedAttachRefused(bool refused) { sharedAttachRefused = refused; }

bool imageLayout(int visualClass, int depth, unsigned long redMask, unsigned long greenMask, unsigned long blueMask,
                 int bitsPerPixel, int byteOrder, ImageLayout* layout)
{
    ImageLayout l;
    if (visualClass != TrueColor || depth != 24 || bitsPerPixel != 32 ||
        (byteOrder != LSBFirst && byteOrder != MSBFirst))
        return false;
    if (!eightBitField(redMask, &l.redShift) || !eightBitField(greenMask, &l.greenShift) ||
        !eightBitField(blueMask, &l.blueShift) || (redMask & greenMask) || (redMask & blueMask) ||
        (greenMask & blueMask))
        return false;
    l.msbFirst = byteOrder == MSBFirst;
    *layout = l;
    return true;
}

void convertFrame(const void* frame, int width, int height, const ImageLayout& layout, void* image,
                  size_t bytesPerLine)
{
    const uint8_t* in = static_cast<const uint8_t*>(frame);
    uint8_t* out = static_cast<uint8_t*>(image);
    if (isUsualLayout(layout)) {
        convertLsbRgb(in, width, height, out, bytesPerLine);
        return;
    }
    const int rs = layout.redShift, gs = layout.greenShift, bs = layout.blueShift;
    auto word = [=](const uint8_t* s) { return uint32_t(s[3]) << rs | uint32_t(s[2]) << gs | uint32_t(s[1]) << bs; };
    if (layout.msbFirst)
        convertRows(in, width, height, out, bytesPerLine, [&](const uint8_t* s, uint8_t* d) {
            uint32_t w = word(s);
            d[0] = uint8_t(w >> 24), d[1] = uint8_t(w >> 16), d[2] = uint8_t(w >> 8), d[3] = uint8_t(w);
        });
    else
        convertRows(in, width, height, out, bytesPerLine, [&](const uint8_t* s, uint8_t* d) {
            uint32_t w = word(s);
            d[0] = uint8_t(w), d[1] = uint8_t(w >> 8), d[2] = uint8_t(w >> 16), d[3] = uint8_t(w >> 24);
        });
}

// The X image path for one window: its visual's layout, a GC, and the image
// of the current picture size, in a shared segment or in our own memory.
class Surface::Images {
public:
    Images(Display* dpy, Window win) : _dpy(dpy), _win(win), _gc(nullptr, FreeGC{dpy})
    {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(dpy, win, &attrs))
            return;
        _visual = attrs.visual;
        _depth = attrs.depth;
        _fillable = imageLayout(_visual->c_class, attrs.depth, _visual->red_mask, _visual->green_mask,
                                _visual->blue_mask, bitsPerPixel(attrs.depth), ImageByteOrder(dpy), &_layout);
        XGCValues values;
        values.graphics_exposures = False;
        _gc.reset(XCreateGC(dpy, win, GCGraphicsExposures, &values));
        _sharedUsable = localConnection(dpy) && XShmQueryExtension(dpy);
    }

    bool isFor(Display* dpy, Window win) const { return dpy == _dpy && win == _win; }

    // Puts the frame at its place in the window; the path taken, NotDrawn
    // when the visual cannot be filled.
    DrawPath put(int width, int height, const void* frame, bool shared, const Placement& at)
    {
        if (!_fillable || !_gc || !prepare(width, height, shared && _sharedUsable))
            return DrawPath::NotDrawn;
        // The server may still read the last picture out of the segment until
        // it has answered a request sent after it.
        if (!serverDone())
            return DrawPath::NotDrawn;
        XImage* image = _own->image();
        convertFrame(frame, width, height, _layout, image->data, size_t(image->bytes_per_line));
        clearIfMoved(*_own, at);
        return send(*_own, at);
    }

    // Puts an image as it is into a window of that height, without waiting
    // for the server; *serial gets the request's number. A shared image asks
    // for a completion event, so that the serial numbers the server has done
    // with become known as the event loop reads its events.
    DrawPath putImage(const ImageBuffer& b, unsigned windowHeight, unsigned long* serial, const Placement& at)
    {
        if (!_gc)
            return DrawPath::NotDrawn;
        _height = windowHeight;
        clearIfMoved(b, at);
        *serial = NextRequest(_dpy);
        return send(b, at, true);
    }

private:
    // A fitted picture placed otherwise than the last one would leave what
    // was around it: the window is painted in its background first.
    void clearIfMoved(const ImageBuffer& b, const Placement& at)
    {
        const std::array<int, 5> spot = {at.left, at.bottom, b.width(), b.image()->height, int(_height)};
        if (at.fitted && spot != _lastSpot)
            XClearArea(_dpy, _win, 0, 0, 0, 0, False);
        _lastSpot = spot;
    }

    DrawPath send(const ImageBuffer& b, const Placement& at, bool notify = false)
    {
        XImage* image = b.image();
        const int top = int(_height) - at.bottom - image->height;
        if (b.shared())
            XShmPutImage(_dpy, _win, _gc.get(), image, 0, 0, at.left, top, b.width(), image->height, notify);
        else
            XPutImage(_dpy, _win, _gc.get(), image, 0, 0, at.left, top, b.width(), image->height);
        XFlush(_dpy);
        return b.shared() ? DrawPath::SharedImage : DrawPath::PlainImage;
    }

public:
    // Whether pictures go as they are, as BGRX_TOP_DOWN images.
    bool takesPictures() const { return _fillable && _gc && isUsualLayout(_layout); }

    // An image for a picture of that size, in a shared segment when asked
    // for and to be had.
    std::unique_ptr<ImageBuffer> makeBuffer(int width, int height, bool shared)
    {
        std::unique_ptr<ImageBuffer> b;
        if (shared && _sharedUsable) {
            b = ImageBuffer::create(_dpy, _visual, _depth, width, height, true);
            if (!b)
                _sharedUsable = false;  // refused or out of segments: not asked again
        }
        if (!b)
            b = ImageBuffer::create(_dpy, _visual, _depth, width, height, false);
        return b;
    }

private:
    // The window's height, read with a round trip: its reply also tells that
    // the server has done with every picture put before it (requests are
    // served in order).
    bool serverDone()
    {
        Window root;
        int x, y;
        unsigned w, border, depth;
        return XGetGeometry(_dpy, _win, &root, &x, &y, &w, &_height, &border, &depth);
    }

    int bitsPerPixel(int depth) const
    {
        int count = 0;
        int bpp = 0;
        std::unique_ptr<XPixmapFormatValues, decltype(&XFree)> formats(XListPixmapFormats(_dpy, &count), &XFree);
        for (int i = 0; formats && i < count; ++i)
            if (formats.get()[i].depth == depth)
                bpp = formats.get()[i].bits_per_pixel;
        return bpp;
    }

    // An image of that size and kind, kept from the last frame when it fits.
    bool prepare(int width, int height, bool shared)
    {
        XImage* image = _own ? _own->image() : nullptr;
        if (image && _own->width() == width && image->height == height && _own->shared() == shared)
            return true;
        _own.reset();
        _own = makeBuffer(width, height, shared);
        return bool(_own);
    }

    Display* _dpy;
    Window _win;
    Visual* _visual = nullptr;
    int _depth = 0;
    bool _fillable = false;
    bool _sharedUsable = false;
    ImageLayout _layout = {};
    std::unique_ptr<std::remove_pointer_t<GC>, FreeGC> _gc;
    unsigned _height = 0;
    std::array<int, 5> _lastSpot = {};  // where the last picture went, and the window's height
    std::unique_ptr<ImageBuffer> _own;  // what frame buffers are converted into
};

Surface::Surface() = default;

Surface::~Surface() = default;

DrawPath Surface::lastPath() const { return _lastPath; }

DrawPath Surface::choosePath(Display* dpy, Window win, GLXContext ctx)
{
    if (forcedPath)
        return *forcedPath;
    if (ctx != _probedContext) {
        _software = softwareRendered(dpy, win, ctx);
        _probedContext = ctx;
    }
    return _software ? DrawPath::SharedImage : DrawPath::GL;
}

void Surface::draw(Display* dpy, Window win, GLXContext ctx, int width, int height, const void* frame,
                   const Placement& at)
{
    _lastPath = DrawPath::NotDrawn;
    if (!dpy || !win || !ctx || !frame || width <= 0 || height <= 0)
        return;
    DrawPath path = choosePath(dpy, win, ctx);
    if (path != DrawPath::GL) {
        if (!_images || !_images->isFor(dpy, win))
            _images = std::make_unique<Images>(dpy, win);
        _lastPath = _images->put(width, height, frame, path == DrawPath::SharedImage, at);
        if (_lastPath != DrawPath::NotDrawn)
            return;
    }
    drawPixels(dpy, win, ctx, width, height, frame, at, borderFor(dpy, win, at));
    _lastPath = DrawPath::GL;
}

// The colour GL paints around a fitted picture: the window's background
// pixel in its colormap, asked of the server when that pixel changes.
const Colour* Surface::borderFor(Display* dpy, Window win, const Placement& at)
{
    if (!at.fitted)
        return nullptr;
    XWindowAttributes attrs;
    if (_borderPixel != at.background && XGetWindowAttributes(dpy, win, &attrs)) {
        XColor c = {};
        c.pixel = at.background;
        XQueryColor(dpy, attrs.colormap, &c);
        _border = {c.red / 65535.0f, c.green / 65535.0f, c.blue / 65535.0f};
        _borderPixel = at.background;
    }
    return &_border;
}

// The X image path's object for the window when pictures go to it as images.
Surface::Images* Surface::imagesFor(Display* dpy, Window win, GLXContext ctx)
{
    if (!dpy || !win || !ctx || choosePath(dpy, win, ctx) == DrawPath::GL)
        return nullptr;
    if (!_images || !_images->isFor(dpy, win))
        _images = std::make_unique<Images>(dpy, win);
    return _images->takesPictures() ? _images.get() : nullptr;
}

std::unique_ptr<Frame> Surface::makeFrame(Display* dpy, Window win, GLXContext ctx, int width, int height)
{
    if (width <= 0 || height <= 0)
        return nullptr;
    std::unique_ptr<Frame> f(new (std::nothrow) Frame(width, height));
    if (!f)
        return nullptr;
    if (Images* images = imagesFor(dpy, win, ctx)) {
        const bool shared = choosePath(dpy, win, ctx) == DrawPath::SharedImage;
        if (std::unique_ptr<ImageBuffer> b = images->makeBuffer(width, height, shared)) {
            f->_layout = PixelOrder::BGRX_TOP_DOWN;
            f->_stride = size_t(b->image()->bytes_per_line);
            f->_pixels = reinterpret_cast<unsigned char*>(b->image()->data);
            f->_image.reset(new Frame::Image{std::move(b), dpy, win, 0});
            return f;
        }
    }
    f->_stride = frameBytes(width, 1);
    f->_buffer.reset(new (std::nothrow) unsigned char[f->size()]);
    f->_pixels = f->_buffer.get();
    return f->_pixels ? std::move(f) : nullptr;
}

bool Surface::suits(Display* dpy, Window win, GLXContext ctx, const Frame& frame)
{
    const bool image = imagesFor(dpy, win, ctx) != nullptr;
    if (!frame._image)
        return !image;
    return image && frame._image->dpy == dpy && frame._image->win == win &&
           frame._image->buffer->shared() == (choosePath(dpy, win, ctx) == DrawPath::SharedImage);
}

void Surface::put(Display* dpy, Window win, GLXContext ctx, const Frame& frame, unsigned windowHeight,
                  const Placement& at)
{
    if (!frame._image) {
        draw(dpy, win, ctx, frame.width(), frame.height(), frame.pixels(), at);
        return;
    }
    _lastPath = DrawPath::NotDrawn;
    Images* images = imagesFor(dpy, win, ctx);
    if (images && frame._image->dpy == dpy && frame._image->win == win)
        _lastPath = images->putImage(*frame._image->buffer, windowHeight, &frame._image->serial, at);
}

bool Surface::serverDoneWith(const Frame& frame) const
{
    const Frame::Image* i = frame._image.get();
    // A plain image's pixels were copied into the request.
    return !i || !i->buffer->shared() || long(XLastKnownRequestProcessed(i->dpy) - i->serial) >= 0;
}

void Surface::finishPuts(Display* dpy)
{
    if (dpy && _images)
        XSync(dpy, False);
}

}  // namespace tqdraw
