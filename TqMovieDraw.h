#ifndef TQ_MOVIE_DRAW_H
#define TQ_MOVIE_DRAW_H

// Loading, drawing and clock steps that the movie components share.

#include "TqExport.h"

#include <GL/glx.h>

#include <cstddef>

namespace tqdraw {

// Timer interval between frames in ms: the frame period computed as
// ((frames / rate) / frames) * 1000, truncated to a 32-bit integer, less 10.
// A rate that is not a positive finite number counts as 25 frames per second.
TQ_EXPORT unsigned long frameIntervalMS(double rate, int totalFrames);

// The fallback conversion: each pixel's four bytes reversed, so X, blue,
// green, red in memory become red, green, blue, X for GL_RGBA.
TQ_EXPORT void reverseFrameBytes(const void* frame, void* out, size_t pixels);

// Test seam: false makes drawing take the fallback even where the
// "GL_EXT_abgr" extension is present.
TQ_EXPORT void setDirectUploadAllowed(bool allowed);

// Test seam: called with the component, the frame index and whether the
// frame could be read, each time a component's drawFrame runs.
typedef void (*DrawObserver)(const void* component, int frame, bool read);
TQ_EXPORT void setDrawObserver(DrawObserver observer);
void notifyDraw(const void* component, int frame, bool read);

// Frames per second the clock runs at: the image rate, or 25 when that is not
// a positive finite number.
double playbackRate(double imageRate);

// Delay in ms before the timer that shows frame `nextFrame`: the later of the
// frame's due time (start + nextFrame / rate) and frameRateMS after the tick
// that showed the frame before it (lastTickMs), so a late movie catches up by
// the difference and the time a draw takes never slows it; frameRateMS counts
// as 0 when it holds a negative interval.
TQ_EXPORT unsigned long nextTickDelay(double startMs, int nextFrame, double rate, unsigned long frameRateMS,
                                      double lastTickMs, double nowMs);

// The frame to show at a tick that was to show `frame`: `frame` itself while
// it is due no more than one frame period ago, else the one due now (frames
// start + k / rate), at most `total`. A machine that cannot keep up skips
// the frames in between, so the movie keeps its length and its sound.
TQ_EXPORT int frameToShow(double startMs, int frame, int total, double rate, double nowMs);

double monotonicMs();

// Pixel-exact orthographic projection of a width x height picture, origin at
// the lower left. Does nothing without a context or a window.
void setProjection(Display* dpy, Window win, GLXContext ctx, int width, int height);

// Draws a frame buffer (X, blue, green, red pixels, bottom row first) at the
// lower left. Does nothing without a context or a window.
void drawPixels(Display* dpy, Window win, GLXContext ctx, int width, int height, const void* frame);

// The frame buffer size a width x height picture needs.
inline size_t frameBytes(int width, int height)
{
    return width > 0 && height > 0 ? size_t(4) * size_t(width) * size_t(height) : 0;
}

}  // namespace tqdraw

#endif
