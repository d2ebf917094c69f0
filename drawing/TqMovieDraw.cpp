/*
 * Implements the free drawing helpers: picking a fallback visual, setting the projection, fitting
 * and centring a picture, spotting a software renderer and uploading a frame with glDrawPixels.
 * Each GL function wraps its work in a CurrentContext, so the context is current only for that
 * call and is released afterwards; if it cannot be made current, the call does nothing. Two
 * file-wide settings, the direct-upload switch and the draw observer, are shared by every caller
 * and read at each draw or notification.
 */
#include "TqMovieDraw.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace tqdraw {

namespace {
// Read by drawPixels at every draw; true lets the GL_EXT_abgr upload be used.
bool directUploadAllowed = true;
DrawObserver drawObserver = nullptr;

// Makes the context current on construction and releases it on destruction.
class CurrentContext {
public:
    // _ok is false when any argument is null or glXMakeCurrent fails, and then the destructor
    // releases nothing.
    CurrentContext(Display* dpy, Window win, GLXContext ctx) : _dpy(dpy)
    {
        _ok = dpy && win && ctx && glXMakeCurrent(dpy, win, ctx);
    }
    ~CurrentContext()
    {
        if (_ok)
            glXMakeCurrent(_dpy, None, nullptr);
    }
    explicit operator bool() const { return _ok; }

private:
    Display* _dpy;
    bool _ok;
};
}  // namespace

void reverseFrameBytes(const void* frame, void* out, size_t pixels)
{
    const uint8_t* in = static_cast<const uint8_t*>(frame);
    uint8_t* o = static_cast<uint8_t*>(out);
    // out must hold 4 * pixels bytes and must not be frame itself, since writing o[0] would
    // overwrite in[0] before o[3] reads it.
    for (size_t i = 0; i < pixels; ++i, in += 4, o += 4) {
        o[0] = in[3];
        o[1] = in[2];
        o[2] = in[1];
        o[3] = in[0];
    }
}

void setDirectUploadAllowed(bool allowed) { directUploadAllowed = allowed; }

void setDrawObserver(DrawObserver observer) { drawObserver = observer; }

void notifyDraw(const void* component, int frame, bool read)
{
    if (drawObserver)
        drawObserver(component, frame, read);
}

VisualInfo visualWithoutGL(Display* dpy, int screen)
{
    // What the drawing areas ask for: RGBA with at least one bit of each colour.
    int attributes[] = {GLX_RGBA, GLX_RED_SIZE, 1, GLX_GREEN_SIZE, 1, GLX_BLUE_SIZE, 1, None};
    // A GLX visual means the drawing area can choose its own, so nothing is returned; the
    // temporary frees the chosen visual.
    if (VisualInfo(glXChooseVisual(dpy, screen, attributes)))
        return nullptr;
    XVisualInfo wanted = {};
    wanted.visualid = XVisualIDFromVisual(DefaultVisual(dpy, screen));
    wanted.screen = screen;
    int count = 0;
    // The default visual's id and the screen select its XVisualInfo; the result is null if Xlib
    // finds none.
    return VisualInfo(XGetVisualInfo(dpy, VisualIDMask | VisualScreenMask, &wanted, &count));
}

bool rendersRGBA(Display* dpy, XVisualInfo* visual)
{
    int useGL = 0, rgba = 0;
    // A failed query (non-zero result) or a zero answer for either attribute gives false, and the
    // && stops at the first one.
    return dpy && visual && glXGetConfig(dpy, visual, GLX_USE_GL, &useGL) == 0 && useGL &&
           glXGetConfig(dpy, visual, GLX_RGBA, &rgba) == 0 && rgba;
}

void setProjection(Display* dpy, Window win, GLXContext ctx, int width, int height)
{
    CurrentContext current(dpy, win, ctx);
    if (!current)
        return;
    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // One unit per pixel with y upward, so glRasterPos2i at a Placement's left and bottom lands on
    // whole pixels.
    glOrtho(0, width, 0, height, -1, 1);
    glFlush();
    // Waits until GL has finished before the context is released.
    glXWaitGL();
}

bool isSoftwareRenderer(const char* renderer)
{
    if (!renderer)
        return false;
    std::string name(renderer);
    // Lowercasing makes the match case-insensitive, so "LLVMpipe" also matches.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Gallium's rasterizers, also under zink ("zink (llvmpipe ...)"), and the classic one.
    for (const char* soft : {"llvmpipe", "softpipe", "swrast", "software rasterizer"})
        if (name.find(soft) != std::string::npos)
            return true;
    return false;
}

bool softwareRendered(Display* dpy, Window win, GLXContext ctx)
{
    CurrentContext current(dpy, win, ctx);
    return current && isSoftwareRenderer(reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
}

void fitSize(int areaWidth, int areaHeight, double aspect, int* width, int* height)
{
    // Sides of zero or below count as 1, which keeps the division by ah and the clamp ranges
    // valid.
    const double aw = std::max(areaWidth, 1), ah = std::max(areaHeight, 1);
    // A NaN, infinite or non-positive aspect falls back to the area's own aspect, filling the
    // area.
    if (!(std::isfinite(aspect) && aspect > 0))
        aspect = aw / ah;
    // Full height where the area is the wider, else full width; the tolerance
    // keeps an exact quotient that floating point misses from losing a pixel.
    constexpr double TOLERANCE = 1e-6;
    // Example: a 640x480 area with aspect 16/9; 640 < 480*1.778, so width is 640 and height is
    // floor(360 + 1e-6) = 360.
    const bool wider = aw >= ah * aspect;
    *width = int(std::clamp(std::floor((wider ? ah * aspect : aw) + TOLERANCE), 1.0, aw));
    *height = int(std::clamp(std::floor((wider ? ah : aw / aspect) + TOLERANCE), 1.0, ah));
}

Placement centred(int areaWidth, int areaHeight, int width, int height, unsigned long background)
{
    // top takes the rounded-down half, so an odd row goes to bottom: area 480 and picture 361 give
    // top 59 and bottom 60.
    const int top = std::max((areaHeight - height) / 2, 0);
    return Placement{std::max((areaWidth - width) / 2, 0), std::max(areaHeight - height - top, 0), true, background};
}

void drawPixels(Display* dpy, Window win, GLXContext ctx, int width, int height, const void* frame,
                const Placement& at, const Colour* border)
{
    CurrentContext current(dpy, win, ctx);
    if (!current || !frame || width <= 0 || height <= 0)
        return;
    // The whole buffer is cleared first, and the picture then overwrites its place.
    if (border) {
        glClearColor(border->red, border->green, border->blue, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    // Resets any zoom so that each frame pixel covers one window pixel.
    glPixelZoom(1.0, 1.0);
    glRasterPos2i(at.left, at.bottom);
    const char* ext = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    // With GL_EXT_abgr the XBGR bytes upload unchanged; otherwise they are reversed into a
    // temporary RGBA copy.
    if (directUploadAllowed && ext && strstr(ext, "GL_EXT_abgr")) {
        glDrawPixels(width, height, GL_ABGR_EXT, GL_UNSIGNED_BYTE, frame);
    } else {
        size_t pixels = size_t(width) * size_t(height);
        std::unique_ptr<uint32_t[], decltype(&free)> buf(
            static_cast<uint32_t*>(malloc(pixels * sizeof(uint32_t))), &free);
        // If malloc fails, the frame is skipped and only the flush runs.
        if (buf) {
            reverseFrameBytes(frame, buf.get(), pixels);
            glDrawPixels(width, height, GL_RGBA, GL_UNSIGNED_BYTE, buf.get());
        }
    }
    glFlush();
}

}  // namespace tqdraw
