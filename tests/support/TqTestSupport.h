#ifndef TQ_TEST_SUPPORT_H
#define TQ_TEST_SUPPORT_H

#include <gtest/gtest.h>  // before X11 headers, whose None macro clashes with it

#include "TqApp.h"
#include "TqCallbackObject.h"

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tqtest {

// A callback that counts its calls in the int its client data points to.
struct CallbackCounter : TqCallbackObject {
    void hit(TqCallbackObject*, void* clientData, void*) { ++*static_cast<int*>(clientData); }
};

// Path of a test movie made by tests/movies/make-movies.
std::string moviePath(const std::string& name);

// The process's application object, opened on $DISPLAY on first use.
TqApp& app();

// A top-level shell at the screen's origin that sizes itself to its child,
// for a test's widgets; destroyed at the end of its scope, and the events
// that follow dispatched.
class Shell {
public:
    explicit Shell(const char* name);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;
    operator Widget() const { return _shell; }

private:
    Widget _shell;
};

// Dispatches events (timers included) for about `ms` milliseconds.
void pump(int ms);
// Dispatches events until done() holds or timeoutMs passes; returns done().
bool pumpUntil(const std::function<bool()>& done, int timeoutMs);
// Dispatches whatever is pending now, after a round trip to the server.
void sync();

// Milliseconds on a monotonic clock.
double nowMs();

// A window's pixels as 0xRRGGBB words, top row first, each colour scaled to
// 8 bits (a TrueColor visual) or looked up in the window's colormap.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[size_t(y) * width + x]; }
};
Image grabWindow(Window w);

// Real pointer input through the XTest extension: moves the pointer to (x, y)
// of a realized widget's window, and presses or releases a mouse button.
// Each waits for the server to have taken the event.
void movePointer(Widget w, int x, int y);
void movePointerTo(int rootX, int rootY);
void pressButton(unsigned button);
void releaseButton(unsigned button);

// Real keyboard input through the XTest extension, to whichever window has
// the focus: a key pressed or released by its keysym, or pressed and released
// (with Shift held when `shifted`). Each waits for the server to have taken it.
void pressKey(unsigned long keysym);
void releaseKey(unsigned long keysym);
void tapKey(unsigned long keysym, bool shifted = false);
// Gives a shell's window the keyboard focus, as a window manager would.
void focusShell(Widget shell);

// Children of this process: all of them, and those that ended unreaped.
std::vector<int> childProcesses();
int zombieChildren();

// Under valgrind or a sanitizer the machine is too slow for a movie's own
// speed: the playback clock then skips late frames, as it must.
bool slowRun();
// When the "movieFinishedCallback" of the component watched came (monotonic ms; 0 until then).
struct FinishedAt : TqCallbackObject {
    double at = 0;
    void hit(TqCallbackObject*, void*, void*) { at = nowMs(); }
    void watch(TqCallbackObject* component)
    {
        component->addCallback("movieFinishedCallback", this, static_cast<TqCallbackFunction>(&FinishedAt::hit),
                               nullptr);
    }
};
// A frame a component drew, and when (monotonic ms, once it was on view).
struct ShownFrame {
    int frame;
    double ms;
};
// The draws components report through the drawing's observer seam, each with
// the time it went on view: install recordDraw with tqdraw::setDrawObserver.
struct Draw {
    const void* component;
    int frame;
    bool read;
    double ms;
};
extern std::vector<Draw> draws;
void recordDraw(const void* component, int frame, bool read);
// The frames one component drew (read successfully), in order; with their times.
std::vector<int> framesDrawn(const void* component);
std::vector<ShownFrame> shownFrames(const void* component);

// The draws of a whole playback of n frames at `rate` frames per second: 0 to
// n - 1, then 0 again. Frames may be missing only where the clock had to skip
// them: the frame after a gap came more than a frame period late.
::testing::AssertionResult isWholePlayback(const std::vector<ShownFrame>& shown, int n, double rate);
// Frames 0, 1, 2 ... in order (in a slow run, with frames the clock skipped missing).
::testing::AssertionResult isFramesFromZero(const std::vector<int>& frames);

// Names of the files in a directory (not those starting with a dot), sorted.
std::vector<std::string> filesIn(const std::string& dir);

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
