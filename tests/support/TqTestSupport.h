#ifndef TQ_TEST_SUPPORT_H
#define TQ_TEST_SUPPORT_H

#include "TqApp.h"

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tqtest {

// Path of a test movie made by tests/movies/make-movies.
std::string moviePath(const std::string& name);

// The process's application object, opened on $DISPLAY on first use.
TqApp& app();

// Dispatches events (timers included) for about `ms` milliseconds.
void pump(int ms);
// Dispatches events until done() holds or timeoutMs passes; returns done().
bool pumpUntil(const std::function<bool()>& done, int timeoutMs);
// Dispatches whatever is pending now, after a round trip to the server.
void sync();

// Milliseconds on a monotonic clock.
double nowMs();

// A window's pixels as 0xRRGGBB words, top row first.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[size_t(y) * width + x]; }
};
Image grabWindow(Window w);

// Count of open file descriptors of this process.
int openDescriptors();
// Resident memory of this process in KiB.
long residentKiB();
// Memory this process holds, in KiB, for checks that nothing piles up: the
// resident size, except under AddressSanitizer, whose quarantine keeps freed
// blocks resident; there it is the heap in use as the sanitizer counts it.
long memoryInUseKiB();

}  // namespace tqtest

#endif
