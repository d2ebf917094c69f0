// Soak: many cycles of create, play with sound, destroy, for movie buttons and
// movie players, watching descriptors, resident memory and child processes.
//
//   soak [CYCLES] MOVIE    exits 1 when anything grew or was left behind
#include "TqTestSupport.h"  // first: gtest before the X11 headers, whose None clashes with it

#include "Tq/TqMovieButton.h"
#include "Tq/TqMoviePlayer.h"
#include "TqApp.h"

#include <X11/Shell.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

namespace {

double nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

void pump(TqApp& app, double ms, const std::function<bool()>& done = [] { return false; })
{
    const double end = nowMs() + ms;
    while (nowMs() < end && !done()) {
        XFlush(app.display());
        if (XtAppPending(app.appContext()))
            XtAppProcessEvent(app.appContext(), XtIMAll);
        else
            usleep(500);
    }
}

struct Ended : TqCallbackObject {
    bool ended = false;
    void hit(TqCallbackObject*, void*, void*) { ended = true; }
};

// One cycle: a component made, shown, played with sound and destroyed, every
// other cycle at the end of its movie and otherwise in mid-play.
template <class Component>
Component* create(Widget shell, char* movie);
template <>
TqMovieButton* create(Widget shell, char* movie)
{
    return new TqMovieButton("soak", shell, movie, const_cast<char*>("soak"));
}
template <>
TqMoviePlayer* create(Widget shell, char* movie)
{
    return new TqMoviePlayer("soak", shell, movie);
}

template <class Component>
void cycle(TqApp& app, Widget shell, char* movie, int i)
{
    Component* c = create<Component>(shell, movie);
    Ended ended;
    c->addCallback(Component::movieFinishedCallback, &ended, static_cast<TqCallbackFunction>(&Ended::hit), nullptr);
    c->show();
    pump(app, 20);
    c->play();
    pump(app, i % 2 ? 60 : 5000, [&] { return ended.ended; });
    delete c;
    pump(app, 5);
}

// Runs the cycles for one component and reports; false when anything was left behind.
template <class Component>
bool soak(TqApp& app, Widget shell, const char* name, char* movie, int cycles)
{
    for (int i = 0; i < 10; ++i)  // warm up the caches of X, GL, ALSA and FFmpeg
        cycle<Component>(app, shell, movie, i);
    const int fds = tqtest::openDescriptors();
    const long rss = tqtest::residentKiB();
    const double start = nowMs();
    for (int i = 0; i < cycles; ++i)
        cycle<Component>(app, shell, movie, i);
    pump(app, 300);
    const int fdsAfter = tqtest::openDescriptors();
    const long rssAfter = tqtest::residentKiB();
    const int left = int(tqtest::childProcesses().size());
    const double growth = rss > 0 ? 100.0 * double(rssAfter - rss) / double(rss) : 0;
    printf("%-7s %4d cycles in %5.1f s: descriptors %d -> %d, resident %ld -> %ld KiB (%+.1f %%), children left %d\n",
           name, cycles, (nowMs() - start) / 1000.0, fds, fdsAfter, rss, rssAfter, growth, left);
    return fdsAfter == fds && growth < 5.0 && left == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    TqApp app("TqSoak");
    if (!app.initialize(&argc, argv) || argc < 2) {
        fprintf(stderr, "usage: soak [CYCLES] MOVIE (needs a display)\n");
        return 2;
    }
    const int cycles = argc > 2 ? atoi(argv[1]) : 500;
    char* movie = argv[argc - 1];
    Widget shell = XtVaAppCreateShell("soak", "Soak", topLevelShellWidgetClass, app.display(), NULL);
    XtRealizeWidget(shell);
    bool ok = soak<TqMovieButton>(app, shell, "button", movie, cycles);
    ok = soak<TqMoviePlayer>(app, shell, "player", movie, cycles) && ok;
    XtDestroyWidget(shell);
    printf(ok ? "soak passed\n" : "soak FAILED\n");
    return ok ? 0 : 1;
}
