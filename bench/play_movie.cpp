// Plays one movie once, with its sound, in a movie screen or a movie player,
// and prints how well playback kept time as one JSON line:
//   frames, rate, nominal_ms (N / rate), played_ms (frame 0 to the end step),
//   drawn and skipped frames, tick error median and p95 (each frame's draw
//   against its due time, k / rate after frame 0's, frames 1 to N - 1),
//   play_ms (how long play() held the event loop) and the longest single
//   event-loop dispatch from play() to the end, the host's own timer left out:
//   longest_dispatch_ms, its thread's CPU (longest_dispatch_cpu_ms: far less
//   means the thread waited or was preempted) and when it ended
//   (longest_dispatch_at_ms, after play() was called).
// With --ticks FILE it also writes each frame's tick error (ms) to FILE.
// With --host it is a host application too: its own repeating 10 ms Xt timer
// runs for 2 s with the movie loaded (idle_*) and then while it plays (host_*),
// and the line adds each phase's timer lateness (median, p99, max), firings per
// second and, idle, the longest dispatch.
//
//   play_movie [--player] [--host] [--ticks FILE] MOVIE
#include "Tq/TqMoviePlayer.h"
#include "draw_log.h"
#include "Tq/TqMovieScreen.h"
#include "TqApp.h"
#include "TqMovieDraw.h"
#include "TqMovieFile.h"

#include <X11/Shell.h>
#include <Xm/Xm.h>
#include <dlfcn.h>
#include <link.h>
#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

using benchlog::Draw;
using benchlog::draws;
using benchlog::nowMs;
using benchlog::recordDraw;

struct Done : TqCallbackObject {
    bool finished = false;
    double at = 0;
    void hit(TqCallbackObject*, void*, void*)
    {
        finished = true;
        at = nowMs();
    }
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Xt waits for its next timer or input in poll, called from libXt's own code;
// a dispatch starts where that wait returned, not where XtAppProcessEvent was
// entered. Polls from elsewhere (Xlib waiting for a reply) belong to the
// dispatch that made them.
namespace xtwait {
uintptr_t codeBegin = 0, codeEnd = 0;  // libXt's executable segment
double lastReturn = 0;                 // ms; written on the event-loop thread only

void findXt()
{
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            if (!strstr(info->dlpi_name, "/libXt.so"))
                return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
                    codeBegin = info->dlpi_addr + ph.p_vaddr;
                    codeEnd = codeBegin + ph.p_memsz;
                }
            }
            return 1;
        },
        nullptr);
}
}  // namespace xtwait

// The host's own work: a repeating 10 ms timer, as a clock or a progress bar
// would run, and how late each firing comes against the time it was asked for.
class HostTimer {
public:
    static constexpr unsigned long PERIOD_MS = 10;
    explicit HostTimer(XtAppContext app) : _app(app) { arm(); }
    ~HostTimer() { XtRemoveTimeOut(_id); }
    HostTimer(const HostTimer&) = delete;
    HostTimer& operator=(const HostTimer&) = delete;

    std::vector<double> lateness;  // ms, one per firing
    bool fired = false;            // set by a firing, cleared by the caller

private:
    void arm()
    {
        _due = nowMs() + double(PERIOD_MS);
        _id = XtAppAddTimeOut(_app, PERIOD_MS, &HostTimer::fire, this);
    }
    static void fire(XtPointer self, XtIntervalId*)
    {
        auto* timer = static_cast<HostTimer*>(self);
        timer->lateness.push_back(nowMs() - timer->_due);
        timer->fired = true;
        timer->arm();
    }

    XtAppContext _app;
    XtIntervalId _id = 0;
    double _due = 0;
};

double threadCpuMs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

struct Dispatch {
    double ms = 0;
    double cpuMs = 0;  // the whole XtAppProcessEvent call's, Xt's wait included
    double endedMs = 0;
};

// Dispatches one piece of the event loop's work, and keeps the longest that
// was not the host's timer.
void dispatch(XtAppContext app, HostTimer* host, Dispatch& longest)
{
    const double entered = nowMs();
    const double cpuEntered = threadCpuMs();
    if (host)
        host->fired = false;
    XtAppProcessEvent(app, XtIMAll);
    const double left = nowMs();
    const double took = left - std::max(entered, xtwait::lastReturn);
    if ((!host || !host->fired) && took > longest.ms)
        longest = {took, threadCpuMs() - cpuEntered, left};
}

// The JSON fields PREFIX_late_median_ms, _late_p99_ms, _late_max_ms and
// PREFIX_fires_per_s (the firings over SECONDS).
std::string hostFields(const char* prefix, const std::vector<double>& lateness, double seconds)
{
    char text[256];
    snprintf(text, sizeof text,
             ", \"%s_late_median_ms\": %.2f, \"%s_late_p99_ms\": %.2f, \"%s_late_max_ms\": %.2f, "
             "\"%s_fires_per_s\": %.1f",
             prefix, percentile(lateness, 0.5), prefix, percentile(lateness, 0.99), prefix,
             lateness.empty() ? 0 : *std::max_element(lateness.begin(), lateness.end()), prefix,
             seconds > 0 ? double(lateness.size()) / seconds : 0);
    return text;
}

}  // namespace

extern "C" int poll(pollfd* fds, nfds_t count, int timeout)
{
    static const auto next = reinterpret_cast<int (*)(pollfd*, nfds_t, int)>(dlsym(RTLD_NEXT, "poll"));
    const int ready = next(fds, count, timeout);
    const auto caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    if (caller >= xtwait::codeBegin && caller < xtwait::codeEnd)
        xtwait::lastReturn = nowMs();
    return ready;
}

int main(int argc, char** argv)
{
    TqApp app("TqBench");
    if (!app.initialize(&argc, argv)) {
        fprintf(stderr, "play_movie: cannot open the display\n");
        return 1;
    }
    xtwait::findXt();
    bool usePlayer = false;
    bool asHost = false;
    const char* ticksFile = nullptr;
    const char* movie = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--player") == 0)
            usePlayer = true;
        else if (strcmp(argv[i], "--host") == 0)
            asHost = true;
        else if (strcmp(argv[i], "--ticks") == 0 && i + 1 < argc)
            ticksFile = argv[++i];
        else
            movie = argv[i];
    }
    if (!movie) {
        fprintf(stderr, "usage: play_movie [--player] [--host] [--ticks FILE] MOVIE\n");
        return 2;
    }

    tqdraw::setDrawObserver(&recordDraw);
    Widget shell = XtVaAppCreateShell("bench", "Bench", topLevelShellWidgetClass, app.display(), NULL);
    Done done;
    TqComponent* component = nullptr;
    void* track = nullptr;
    if (usePlayer) {
        auto* player = new TqMoviePlayer("player", shell, const_cast<char*>(movie));
        player->addCallback(TqMoviePlayer::movieFinishedCallback, &done, static_cast<TqCallbackFunction>(&Done::hit),
                            nullptr);
        player->show();
        track = player->imageTrack();
        component = player;
    } else {
        auto* screen = new _TqMovieScreen("screen", shell, const_cast<char*>(movie));
        screen->addCallback(_TqMovieScreen::movieFinishedCallback, &done,
                            static_cast<TqCallbackFunction>(&Done::hit), nullptr);
        track = screen->getImageTrack();
        component = screen;
    }
    if (!track) {
        fprintf(stderr, "play_movie: %s cannot be played\n", movie);
        return 1;
    }
    const int frames = tqp::trackLength(track);
    const double rate = tqp::imageRate(track);
    XtRealizeWidget(shell);
    XSync(app.display(), False);
    // Let the window come up and show frame 0, waiting on the event loop; a
    // host then measures its timer for a while with the movie still.
    const auto runFor = [&](unsigned long ms, HostTimer* host) {
        bool over = false;
        XtAppAddTimeOut(app.appContext(), ms, [](XtPointer flag, XtIntervalId*) { *static_cast<bool*>(flag) = true; },
                        &over);
        Dispatch longest;
        while (!over)
            dispatch(app.appContext(), host, longest);
        return longest.ms;
    };
    runFor(300, nullptr);
    std::optional<HostTimer> host;
    std::vector<double> idleLateness;
    double idleLongest = 0;
    const double idleFrom = nowMs();
    if (asHost) {
        host.emplace(app.appContext());
        idleLongest = runFor(2000, &*host);
        idleLateness.swap(host->lateness);
    }
    const double idleTo = nowMs();
    HostTimer* hostTimer = host ? &*host : nullptr;

    draws.clear();
    const double playFrom = nowMs();
    if (usePlayer)
        static_cast<TqMoviePlayer*>(component)->play();
    else
        static_cast<_TqMovieScreen*>(component)->play();
    const double playMs = nowMs() - playFrom;
    Dispatch longest;
    while (!done.finished)
        dispatch(app.appContext(), hostTimer, longest);

    // Frame k of the playback is its draw of frame k; the last draw is the end step's frame 0.
    std::vector<double> errors;
    const double start = draws.empty() ? 0 : draws.front().ms;  // frame 0, where the clock starts
    std::vector<bool> seen(size_t(std::max(frames, 0)), false);
    for (size_t i = 1; i + 1 < draws.size(); ++i) {
        const Draw& d = draws[i];
        if (d.frame <= 0 || d.frame >= frames)
            continue;
        seen[size_t(d.frame)] = true;
        errors.push_back(d.ms - start - d.frame * 1000.0 / rate);
    }
    const int drawn = int(std::count(seen.begin(), seen.end(), true)) + (frames > 0 ? 1 : 0);
    std::vector<double> absErrors(errors.size());
    std::transform(errors.begin(), errors.end(), absErrors.begin(), [](double e) { return e < 0 ? -e : e; });
    if (ticksFile) {
        if (FILE* f = fopen(ticksFile, "w")) {
            for (double e : errors)
                fprintf(f, "%.3f\n", e);
            fclose(f);
        }
    }
    std::string hostView;
    if (host) {
        char text[64];
        snprintf(text, sizeof text, ", \"idle_longest_dispatch_ms\": %.2f", idleLongest);
        hostView = hostFields("idle", idleLateness, (idleTo - idleFrom) / 1000.0) + text +
                   hostFields("host", host->lateness, (done.at - playFrom) / 1000.0);
    }
    printf("{\"frames\": %d, \"rate\": %.4f, \"nominal_ms\": %.1f, \"played_ms\": %.1f, \"drawn\": %d, "
           "\"skipped\": %d, \"tick_median_ms\": %.2f, \"tick_p95_ms\": %.2f, \"play_ms\": %.2f, "
           "\"longest_dispatch_ms\": %.2f, \"longest_dispatch_cpu_ms\": %.2f, "
           "\"longest_dispatch_at_ms\": %.1f%s}\n",
           frames, rate, frames * 1000.0 / rate, done.at - start, drawn, frames - drawn,
           percentile(absErrors, 0.5), percentile(absErrors, 0.95), playMs, longest.ms, longest.cpuMs,
           longest.endedMs - playFrom, hostView.c_str());
    delete component;
    XtDestroyWidget(shell);
    return 0;
}
