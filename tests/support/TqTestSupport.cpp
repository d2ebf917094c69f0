#include <gtest/gtest.h>  // before X11 headers, whose None macro clashes with it

#include "TqTestSupport.h"

#include <X11/Xutil.h>
#include <dirent.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <chrono>
#include <unistd.h>
#include <cstdlib>

namespace tqtest {

std::string moviePath(const std::string& name) { return std::string(TQ_TEST_MOVIES) + "/" + name; }

TqApp& app()
{
    static TqApp* instance = [] {
        TqApp* a = new TqApp("TqMovieTest");
        static char arg0[] = "tqtest";
        static char* argv[] = {arg0, nullptr};
        int argc = 1;
        if (!a->initialize(&argc, argv)) {
            fprintf(stderr, "cannot open display %s\n", getenv("DISPLAY") ? getenv("DISPLAY") : "(unset)");
            abort();
        }
        return a;
    }();
    return *instance;
}

double nowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

bool pumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    XtAppContext ctx = app().appContext();
    const double end = nowMs() + timeoutMs;
    while (!done()) {
        if (nowMs() >= end)
            return false;
        XFlush(app().display());
        if (XtAppPending(ctx))
            XtAppProcessEvent(ctx, XtIMAll);
        else
            usleep(500);
    }
    return true;
}

void pump(int ms)
{
    pumpUntil([] { return false; }, ms);
}

void sync()
{
    XSync(app().display(), False);
    XtAppContext ctx = app().appContext();
    while (XtAppPending(ctx) & (XtIMXEvent | XtIMAlternateInput))
        XtAppProcessEvent(ctx, XtIMXEvent | XtIMAlternateInput);
}

Image grabWindow(Window w)
{
    Display* dpy = app().display();
    XWindowAttributes attrs;
    XGetWindowAttributes(dpy, w, &attrs);
    Image img;
    XImage* xi = XGetImage(dpy, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!xi)
        return img;
    img.width = attrs.width;
    img.height = attrs.height;
    img.pixels.resize(size_t(img.width) * img.height);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            img.pixels[size_t(y) * img.width + x] = XGetPixel(xi, x, y) & 0xffffff;
    XDestroyImage(xi);
    return img;
}

int openDescriptors()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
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
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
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
