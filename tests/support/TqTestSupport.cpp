/*
 * Helpers for tests that drive the one shared TqApp on the X display: event pumping, window
 * grabbing, pointer and key input through XTest, process and memory probes, and checks on the
 * frames components reported drawing. Every X helper goes through app(), whose first call opens
 * the display and aborts the process if that fails. Each input function ends with sync(), which
 * waits for the server and dispatches the events it caused, so a test sees their effects on
 * return. recordDraw appends to the global draws; framesDrawn and shownFrames filter it per
 * component, and isWholePlayback and isFramesFromZero judge the result.
 */
#include <gtest/gtest.h>  // before X11 headers, whose None macro clashes with it

#include "TqTestSupport.h"

#include <X11/Shell.h>
#include <X11/Xutil.h>
#include <Xm/Xm.h>
#include <X11/keysym.h>
#include <valgrind/valgrind.h>
#include <X11/extensions/XTest.h>
#include <dirent.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <unistd.h>
#include <cstdlib>

namespace tqtest {

std::string moviePath(const std::string& name) { return std::string(TQ_TEST_MOVIES) + "/" + name; }

TqApp& app()
{
    // A function-local static runs this lambda once, on the first call; the object is never
    // deleted, so it stays usable until the process ends.
    static TqApp* instance = [] {
        TqApp* a = new TqApp("TqMovieTest");
        // The arguments live in static storage so they stay valid after the lambda returns.
        static char arg0[] = "tqtest";
        static char* argv[] = {arg0, nullptr};
        int argc = 1;
        if (!a->initialize(&argc, argv)) {
            fprintf(stderr, "cannot open display %s\n", getenv("DISPLAY") ? getenv("DISPLAY") : "(unset)");
            // Without a display no test can run, so the process stops here rather than each test
            // failing on its own.
            abort();
        }
        return a;
    }();
    return *instance;
}

double nowMs()
{
    using namespace std::chrono;
    // steady_clock never goes backwards, so differences of these values are real durations even if
    // the wall clock is changed.
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

bool pumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    XtAppContext ctx = app().appContext();
    const double end = nowMs() + timeoutMs;
    // done is tested before the deadline, so a condition already true returns true even with a
    // timeout of 0.
    while (!done()) {
        if (nowMs() >= end)
            return false;
        // Sends queued requests so the server can answer them; replies and events become pending
        // only after that.
        XFlush(app().display());
        // XtAppProcessEvent would block with nothing pending, so the loop sleeps 0.5 ms instead
        // and keeps checking the deadline.
        if (XtAppPending(ctx))
            XtAppProcessEvent(ctx, XtIMAll);
        else
            usleep(500);
    }
    return true;
}

void pump(int ms)
{
    // A condition that never holds makes pumpUntil run until its timeout.
    pumpUntil([] { return false; }, ms);
}

// An unrealized popup shell under the application's base widget, at (0, 0), that resizes to fit
// its child.
Shell::Shell(const char* name)
    : _shell(XtVaCreatePopupShell(name, topLevelShellWidgetClass, app().baseWidget(), XmNx, 0, XmNy, 0,
                                  XtNallowShellResize, True, NULL))
{
}

Shell::~Shell()
{
    XtDestroyWidget(_shell);
    // The destroy's events are dispatched here so they do not reach the next test.
    sync();
}

void sync()
{
    // XSync returns once the server has handled every request, so all events they caused are
    // queued before the loop runs.
    XSync(app().display(), False);
    XtAppContext ctx = app().appContext();
    // Only X events and alternate input are dispatched; pending timers end the loop and stay for
    // pump, so sync does not advance timed work.
    while (XtAppPending(ctx) & (XtIMXEvent | XtIMAlternateInput))
        XtAppProcessEvent(ctx, XtIMXEvent | XtIMAlternateInput);
}

namespace {
// 8 bits of the colour field `mask` of a pixel.
uint32_t channel(unsigned long pixel, unsigned long mask)
{
    // A mask of 0 means the visual has no such field.
    if (mask == 0)
        return 0;
    int shift = 0;
    while (!((mask >> shift) & 1))
        ++shift;
    const unsigned long max = mask >> shift;
    // Shifts the field down to bit 0 and scales its range to 0..255: a 5-bit field 0xF800 with
    // pixel bits 0x8000 gives 16 * 255 / 31 = 131.
    return uint32_t(((pixel & mask) >> shift) * 255 / max);
}
}  // namespace

Image grabWindow(Window w)
{
    Display* dpy = app().display();
    XWindowAttributes attrs;
    XGetWindowAttributes(dpy, w, &attrs);
    Image img;
    // A failed grab returns an image of 0 by 0 with no pixels.
    XImage* xi = XGetImage(dpy, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!xi)
        return img;
    img.width = attrs.width;
    img.height = attrs.height;
    img.pixels.resize(size_t(img.width) * img.height);
    const Visual* v = attrs.visual;
    const bool trueColor = v->c_class == TrueColor;
    // Each XQueryColor is a round trip to the server, so each pixel value is queried once and
    // cached.
    std::map<unsigned long, uint32_t> colours;  // a colormap's cells, as they are looked up
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const unsigned long p = XGetPixel(xi, x, y);
            uint32_t rgb = 0;
            if (trueColor) {
                rgb = channel(p, v->red_mask) << 16 | channel(p, v->green_mask) << 8 | channel(p, v->blue_mask);
            } else if (colours.count(p)) {
                rgb = colours[p];
            } else {
                XColor c;
                c.pixel = p;
                XQueryColor(dpy, attrs.colormap, &c);
                // XColor channels are 16 bits; the top 8 bits of each form the 0xRRGGBB word.
                rgb = colours[p] = uint32_t(c.red >> 8) << 16 | uint32_t(c.green >> 8) << 8 | uint32_t(c.blue >> 8);
            }
            img.pixels[size_t(y) * img.width + x] = rgb;
        }
    XDestroyImage(xi);
    return img;
}

void movePointer(Widget w, int x, int y)
{
    Display* dpy = app().display();
    Window child;
    int rootX = 0, rootY = 0;
    // XTest motion is in root coordinates, so the widget-window point is translated first.
    XTranslateCoordinates(dpy, XtWindow(w), DefaultRootWindow(dpy), x, y, &rootX, &rootY, &child);
    movePointerTo(rootX, rootY);
}

void movePointerTo(int rootX, int rootY)
{
    // Screen -1 means the pointer's current screen.
    XTestFakeMotionEvent(app().display(), -1, rootX, rootY, CurrentTime);
    sync();
}

void pressButton(unsigned button)
{
    XTestFakeButtonEvent(app().display(), button, True, CurrentTime);
    sync();
}

void releaseButton(unsigned button)
{
    XTestFakeButtonEvent(app().display(), button, False, CurrentTime);
    sync();
}

namespace {
void fakeKey(unsigned long keysym, bool press)
{
    Display* dpy = app().display();
    // Sends the keycode the current keyboard map gives the keysym.
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, keysym), press ? True : False, CurrentTime);
    sync();
}
}  // namespace

void pressKey(unsigned long keysym) { fakeKey(keysym, true); }

void releaseKey(unsigned long keysym) { fakeKey(keysym, false); }

void tapKey(unsigned long keysym, bool shifted)
{
    // Shift is held around both the press and the release so the key is seen shifted.
    if (shifted)
        pressKey(XK_Shift_L);
    pressKey(keysym);
    releaseKey(keysym);
    if (shifted)
        releaseKey(XK_Shift_L);
}

void focusShell(Widget shell)
{
    // RevertToParent moves focus to the parent if this window becomes unviewable.
    XSetInputFocus(app().display(), XtWindow(shell), RevertToParent, CurrentTime);
    sync();
}

namespace {
// Each child of this process with its state letter from /proc.
std::vector<std::pair<int, char>> children()
{
    std::vector<std::pair<int, char>> found;
    DIR* proc = opendir("/proc");
    // Entries that are not processes have no stat file and are skipped at the failed getline; if
    // /proc cannot be opened the list is empty.
    while (dirent* e = proc ? readdir(proc) : nullptr) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        // The command name in parentheses may hold spaces or ')', so fields are read after the
        // last ')'.
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        // After the name come the state letter and the parent pid: ") S 1234" reads state S,
        // parent 1234.
        if (sscanf(line.c_str() + line.rfind(')') + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
            found.emplace_back(atoi(e->d_name), state);
    }
    if (proc)
        closedir(proc);
    return found;
}
}  // namespace

std::vector<int> childProcesses()
{
    std::vector<int> pids;
    for (const auto& c : children())
        pids.push_back(c.first);
    return pids;
}

int zombieChildren()
{
    int zombies = 0;
    for (const auto& c : children())
        zombies += c.second == 'Z';
    return zombies;
}

bool slowRun()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    // Sanitizer builds are known at compile time; valgrind only at run time.
    return RUNNING_ON_VALGRIND != 0;
#endif
}

namespace {
std::string listed(const std::vector<int>& frames)
{
    std::string text;
    for (int f : frames)
        text += (text.empty() ? "" : " ") + std::to_string(f);
    return "{" + text + "}";
}

// Frames strictly rising from 0, all below n.
bool risingFromZero(std::vector<int>::const_iterator begin, std::vector<int>::const_iterator end, int n)
{
    // An empty range or one not starting at 0 fails; repeats fail since each frame must exceed the
    // one before.
    if (begin == end || *begin != 0)
        return false;
    for (auto it = begin + 1; it != end; ++it)
        if (*it <= *(it - 1) || *it >= n)
            return false;
    return true;
}
}  // namespace

std::vector<Draw> draws;

// Stamps each draw when the observer reports it.
void recordDraw(const void* component, int frame, bool read) { draws.push_back({component, frame, read, nowMs()}); }

std::vector<int> framesDrawn(const void* component)
{
    std::vector<int> frames;
    for (const Draw& d : draws)
        if (d.component == component && d.read)
            frames.push_back(d.frame);
    return frames;
}

std::vector<ShownFrame> shownFrames(const void* component)
{
    std::vector<ShownFrame> shown;
    for (const Draw& d : draws)
        if (d.component == component && d.read)
            shown.push_back({d.frame, d.ms});
    return shown;
}

::testing::AssertionResult isWholePlayback(const std::vector<ShownFrame>& shown, int n, double rate)
{
    std::vector<int> frames, whole;
    for (const ShownFrame& f : shown)
        frames.push_back(f.frame);
    for (int i = 0; i < n; ++i)
        whole.push_back(i);
    // A whole playback wraps back to frame 0: for n = 3 the expected list is {0 1 2 0}.
    whole.push_back(0);
    if (frames == whole)
        return ::testing::AssertionSuccess();
    auto failure = [&] {
        return ::testing::AssertionFailure() << "drawn " << listed(frames) << ", a whole playback is "
                                             << listed(whole);
    };
    // Past this point the frames end in 0 and rise from 0 below n, so only gaps differ from a
    // whole playback.
    if (frames.size() < 2 || frames.back() != 0 || !risingFromZero(frames.begin(), frames.end() - 1, n))
        return failure();
    // The clock skips from frame a to b only at a tick that came more than a
    // period after frame a + 1 was due; b is drawn after that tick.
    const double period = 1000.0 / rate;
    // Stops before the final 0 so the wrap is not taken as a gap. Times count from frame 0's draw:
    // at 25 fps the period is 40 ms, and frames 3 then 6 need frame 6 drawn at least (3 + 2) * 40
    // - 1 = 199 ms after frame 0.
    for (size_t i = 1; i + 1 < shown.size(); ++i) {
        const int a = shown[i - 1].frame, b = shown[i].frame;
        if (b > a + 1 && shown[i].ms - shown[0].ms < (a + 2) * period - 1.0)
            return failure() << "; frames " << a + 1 << " to " << b - 1 << " were skipped while on time";
    }
    return ::testing::AssertionSuccess() << "late frames skipped";
}

::testing::AssertionResult isFramesFromZero(const std::vector<int>& frames)
{
    bool consecutive = true;
    for (size_t i = 0; i < frames.size(); ++i)
        consecutive = consecutive && frames[i] == int(i);
    // INT32_MAX sets no upper bound, so a slow run only needs frames rising from 0.
    if (consecutive || (slowRun() && risingFromZero(frames.begin(), frames.end(), INT32_MAX)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "drawn " << listed(frames) << ", not 0, 1, 2 ... in order";
}

std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir's order is unspecified, so sorting gives a stable list.
    std::sort(names.begin(), names.end());
    return names;
}

int openDescriptors()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        // The count includes "." and ".." and the descriptor opendir holds; that offset is the
        // same on every call, so counts compare between calls.
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

long residentKiB()
{
    long pages = 0, resident = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        // The second field of statm is resident pages; an unreadable file or failed parse gives 0.
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    // Pages become KiB through the page size: 4096-byte pages give a factor of 4.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long memoryInUseKiB()
{
#if defined(__SANITIZE_ADDRESS__)
    return long(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    return residentKiB();
#endif
}

}  // namespace tqtest
