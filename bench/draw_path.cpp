// CPU per frame of each way of putting a frame into a movie component's
// window: glDrawPixels, an X image in a shared segment, an X image sent over
// the connection. The same frame is drawn COUNT times each way, the ways
// interleaved, ROUNDS times; CPU is this process's (GL's threads included)
// plus the X server's, read from /proc.
//
//   draw_path [COUNT [ROUNDS]]   (needs a display at least 1920 x 1080)
#include "TqApp.h"
#include "TqMovieDraw.h"

#include <X11/Shell.h>
#include <Xm/Xm.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TqGLw.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Monotonic wall time in ms, for the per-frame wall column.
double nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

double ownCpuMs()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    // User plus system CPU of this whole process, GL's threads included, in ms.
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

// The X server's pid: the peer of the display connection, a local socket.
pid_t serverPid(Display* dpy)
{
    ucred cred;
    socklen_t len = sizeof cred;
    // Works only when the display connection is a local socket with a peer process; -1 otherwise,
    // which main rejects.
    return getsockopt(ConnectionNumber(dpy), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : -1;
}

double processCpuMs(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The fields are parsed after the last closing parenthesis, because a command name with spaces
    // or parentheses would shift a plain split.
    size_t end = stat.rfind(')');  // the command name may hold spaces
    if (end == std::string::npos)
        return 0;
    // Skips the parenthesis and the space after it, so the first field read is field 3 of the stat
    // line.
    std::istringstream fields(stat.substr(end + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    // Fields 14 and 15 are user and system time in clock ticks; a short or unreadable line leaves
    // them 0.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stoul(f);
        if (i == 15)
            stime = std::stoul(f);
    }
    // Ticks are converted to ms with the system's tick rate.
    return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
}

struct Way {
    const char* name;
    tqdraw::DrawPath path;
    // Totals in ms summed over every round, divided by the frame count only when printed.
    double app = 0, server = 0, wall = 0;
};

struct Area {
    Widget shell;
    Widget draw;
    GLXContext ctx;
};

Area makeArea(TqApp& app, int width, int height)
{
    Area a;
    a.shell = XtVaAppCreateShell("drawBench", "DrawBench", topLevelShellWidgetClass, app.display(), XmNx, 0, XmNy, 0,
                                 NULL);
    Arg args[8];
    int n = 0;
    XtSetArg(args[n], GLwNallocateBackground, True); n++;
    XtSetArg(args[n], GLwNrgba, True); n++;
    XtSetArg(args[n], GLwNredSize, 1); n++;
    XtSetArg(args[n], GLwNgreenSize, 1); n++;
    XtSetArg(args[n], GLwNblueSize, 1); n++;
    XtSetArg(args[n], XmNwidth, width); n++;
    XtSetArg(args[n], XmNheight, height); n++;
    a.draw = GLwCreateMDrawingArea(a.shell, const_cast<char*>("movieDraw"), args, n);
    XtManageChild(a.draw);
    XtRealizeWidget(a.shell);
    // The window must exist on the server before the visual is read and the projection is set on
    // it.
    XSync(app.display(), False);
    XVisualInfo* vi = nullptr;
    XtVaGetValues(a.draw, GLwNvisualInfo, &vi, NULL);
    // No context when the widget reports no visual; the GL way then has nothing to draw with.
    a.ctx = vi ? glXCreateContext(app.display(), vi, nullptr, True) : nullptr;
    tqdraw::setProjection(app.display(), XtWindow(a.draw), a.ctx, width, height);
    return a;
}

void settle(TqApp& app)
{
    XSync(app.display(), False);
    // Handles every pending event, so exposes and configure events from one way are not counted
    // against the next.
    while (XtAppPending(app.appContext()))
        XtAppProcessEvent(app.appContext(), XtIMAll);
}

void measure(TqApp& app, const Area& area, Way& way, int width, int height, const std::vector<uint8_t>& frame,
             int count, pid_t server)
{
    // Forces this way for every Surface until the next call; main clears it at the end.
    tqdraw::forceDrawPath(way.path);
    tqdraw::Surface surface;
    Display* dpy = app.display();
    // The first draw sets up the surface, such as a shared segment, outside the timed span.
    surface.draw(dpy, XtWindow(area.draw), area.ctx, width, height, frame.data());  // sets up, not counted
    settle(app);
    double app0 = ownCpuMs(), server0 = processCpuMs(server), wall0 = nowMs();
    for (int i = 0; i < count; ++i)
        surface.draw(dpy, XtWindow(area.draw), area.ctx, width, height, frame.data());
    // Waits for the server to finish the queued draws, so its CPU and the wall time cover them.
    XSync(dpy, False);
    way.app += ownCpuMs() - app0;
    way.server += processCpuMs(server) - server0;
    way.wall += nowMs() - wall0;
    // A surface may fall back to another way; the numbers are still added to this way's row.
    if (surface.lastPath() != way.path)
        fprintf(stderr, "warning: %s was drawn another way\n", way.name);
    settle(app);
}

// CPU of the conversion alone, ms per frame.
double conversionMs(const std::vector<uint8_t>& frame, int width, int height, int count)
{
    std::vector<uint8_t> image(frame.size());
    const tqdraw::ImageLayout usual = {16, 8, 0, false};
    timespec t0, t1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    for (int i = 0; i < count; ++i)
        tqdraw::convertFrame(frame.data(), width, height, usual, image.data(), size_t(4) * width);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    return ((t1.tv_sec - t0.tv_sec) * 1000.0 + (t1.tv_nsec - t0.tv_nsec) / 1e6) / count;
}

}  // namespace

int main(int argc, char** argv)
{
    TqApp app("TqBench");
    if (!app.initialize(&argc, argv)) {
        fprintf(stderr, "usage: draw_path [COUNT [ROUNDS]] (needs a display)\n");
        return 1;
    }
    const int count = argc > 1 ? atoi(argv[1]) : 300;
    const int rounds = argc > 2 ? atoi(argv[2]) : 3;
    const pid_t server = serverPid(app.display());
    // A server pid of 0 or less means its CPU cannot be read from /proc.
    if (count <= 0 || rounds <= 0 || server <= 0) {
        fprintf(stderr, "draw_path: bad COUNT or ROUNDS, or the X server is not on a local socket\n");
        return 1;
    }
    Screen* scr = DefaultScreenOfDisplay(app.display());
    printf("%d frames per way and round, %d rounds; CPU in ms per frame\n", count, rounds);
    printf("%-10s %-13s %8s %8s %8s %8s %10s\n", "picture", "way", "app", "server", "total", "wall", "total/GL");
    const int sizes[][2] = {{1280, 720}, {1920, 1080}};
    for (const auto& size : sizes) {
        const int width = size[0], height = size[1];
        // Each size needs a screen at least that large; a smaller screen skips the size.
        if (WidthOfScreen(scr) < width || HeightOfScreen(scr) < height) {
            printf("%dx%d: skipped, the screen is %dx%d\n", width, height, WidthOfScreen(scr), HeightOfScreen(scr));
            continue;
        }
        std::vector<uint8_t> frame(size_t(4) * width * height);
        // A fixed seed gives the same random frame on each run, so results compare across runs.
        std::mt19937 gen(1);
        for (uint8_t& b : frame)
            b = uint8_t(gen());
        Area area = makeArea(app, width, height);
        settle(app);
        Way ways[] = {{"glDrawPixels", tqdraw::DrawPath::GL},
                      {"shared image", tqdraw::DrawPath::SharedImage},
                      {"plain image", tqdraw::DrawPath::PlainImage}};
        // Ways are interleaved round by round, so slow drifts in the system spread over all of
        // them.
        for (int r = 0; r < rounds; ++r)
            for (Way& way : ways)
                measure(app, area, way, width, height, frame, count, server);
        const double frames = double(count) * rounds;
        // The glDrawPixels total is the base of the last column, so its own ratio prints as 1.00.
        const double glTotal = (ways[0].app + ways[0].server) / frames;
        char picture[32];
        snprintf(picture, sizeof picture, "%dx%d", width, height);
        for (const Way& way : ways) {
            double total = (way.app + way.server) / frames;
            printf("%-10s %-13s %8.3f %8.3f %8.3f %8.3f %10.2f\n", picture, way.name, way.app / frames,
                   way.server / frames, total, way.wall / frames, total / glTotal);
        }
        printf("%-10s %-13s %8.3f\n", picture, "(conversion)", conversionMs(frame, width, height, count));
        glXDestroyContext(app.display(), area.ctx);
        // The context and window go before the next size gets its own.
        XtDestroyWidget(area.shell);
        settle(app);
    }
    // Leaves no draw path forced for any surface made afterwards.
    tqdraw::forceDrawPath(std::nullopt);
    return 0;
}
