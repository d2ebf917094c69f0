// Times seekFrame(n) on a TqMoviePlayer until frame n is on view: from the
// call to the draw observer's report of frame n, then XSync, so that the X
// server has taken the picture; and the longest the event loop was held
// meanwhile, by the call or by one dispatch after it. The player is idle
// (frame 0 on view, nothing playing) or, with --playing, plays with loop on
// (so it never ends) and its sound; between two seeks it is left to its
// event loop for GAP ms (300). One JSON line per seek: the frame asked for,
// the frame on view after it (currentFrame), the time to the draw, the time
// to XSync's return and the longest hold.
//
// With --drag, the frames are sought one after the other GAP ms apart while
// the event loop runs (as a dragged position scale seeks), and one line
// tells of the last: its time to the draw and to XSync's return from its own
// seekFrame, and the longest hold over the whole drag.
//
// With --step, each frame t is sought on the idle player and, once on view,
// stepped back from N times (--steps, 20 by default: past the pictures a
// step keeps at 1080p), GAP ms apart: each stepFrame(-1) timed as a seek is, to the draw
// of frame t - i and XSync's return. One JSON line per step, saying also
// whether the picture went on view within the call (a kept picture's copy);
// at the end one with the player's keptPeakBytes() and the budget.
//
//   seek [--playing] [--drag] [--step [--steps N]] [--gap MS] MOVIE FRAME...
#include "Tq/TqMoviePlayer.h"
#include "TqApp.h"
#include "TqMovieDraw.h"
#include "draw_log.h"

#include <X11/Shell.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using benchlog::draws;
using benchlog::nowMs;

// The longest the event loop was held by one call or dispatch.
double longestHold = 0;

// Runs one dispatch of the event loop, timed from when it has one to run.
void dispatch(XtAppContext app)
{
    while (!XtAppPending(app))
        usleep(200);
    const double from = nowMs();
    XtAppProcessEvent(app, XtIMAll);
    longestHold = std::max(longestHold, nowMs() - from);
}

// Runs the event loop for ms milliseconds.
void runFor(XtAppContext app, unsigned long ms)
{
    bool over = false;
    XtAppAddTimeOut(app, ms, [](XtPointer flag, XtIntervalId*) { *static_cast<bool*>(flag) = true; }, &over);
    while (!over)
        dispatch(app);
}

// The time frame n was drawn since draws was cleared, or a negative number.
double drawnAt(int n)
{
    const auto d = std::find_if(draws.begin(), draws.end(), [n](const benchlog::Draw& d) { return d.frame == n; });
    return d == draws.end() ? -1 : d->ms;
}

struct Seek {
    double drawMs;  // to the draw of the frame, or -1: it never came
    double viewMs;  // to XSync's return after it
};

// Seeks to frame n, its call timed as a hold of the event loop.
double seek(TqMoviePlayer& player, int n)
{
    const double from = nowMs();
    player.seekFrame(n);
    longestHold = std::max(longestHold, nowMs() - from);
    return from;
}

// Runs the event loop until frame n, sought at `from`, is on view (at most 10 s).
Seek awaitView(TqMoviePlayer& player, XtAppContext app, int n, double from)
{
    while (drawnAt(n) < 0 && nowMs() - from < 10000)
        dispatch(app);
    XSync(XtDisplay(player.baseWidget()), False);
    const double view = nowMs() - from;
    const double drawn = drawnAt(n);
    return {drawn < 0 ? -1 : drawn - from, view};
}

void print(int n, int shown, const Seek& s)
{
    printf("{\"frame\": %d, \"shown\": %d, \"draw_ms\": %.3f, \"view_ms\": %.3f, \"hold_ms\": %.3f}\n", n, shown,
           s.drawMs, s.viewMs, longestHold);
    fflush(stdout);
}

// The frames sought GAP ms apart, the event loop running between.
void drag(TqMoviePlayer& player, XtAppContext app, const std::vector<int>& targets, unsigned long gapMs)
{
    draws.clear();
    longestHold = 0;
    double last = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
        if (i > 0)
            runFor(app, gapMs);
        if (i + 1 == targets.size())
            draws.clear();  // the last frame is timed from its own seek
        last = seek(player, targets[i]);
    }
    print(targets.back(), player.currentFrame(), awaitView(player, app, targets.back(), last));
}

// Steps back `steps` times from frame t, sought first, GAP ms apart.
void stepBack(TqMoviePlayer& player, XtAppContext app, int t, int steps, unsigned long gapMs)
{
    draws.clear();
    const double sought = seek(player, t);
    if (awaitView(player, app, t, sought).drawMs < 0) {
        fprintf(stderr, "seek: frame %d never drawn\n", t);
        exit(1);
    }
    runFor(app, gapMs);
    for (int i = 1; i <= steps; ++i) {
        draws.clear();
        longestHold = 0;
        const double from = nowMs();
        player.stepFrame(-1);
        longestHold = nowMs() - from;
        const bool atOnce = drawnAt(t - i) >= 0;
        const Seek s = awaitView(player, app, t - i, from);
        printf("{\"from\": %d, \"step\": %d, \"frame\": %d, \"shown\": %d, \"at_once\": %s, \"draw_ms\": %.3f, "
               "\"view_ms\": %.3f, \"hold_ms\": %.3f}\n",
               t, i, t - i, player.currentFrame(), atOnce ? "true" : "false", s.drawMs, s.viewMs, longestHold);
        fflush(stdout);
        runFor(app, gapMs);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    TqApp app("TqBench");
    if (!app.initialize(&argc, argv)) {
        fprintf(stderr, "seek: cannot open the display\n");
        return 1;
    }
    bool playing = false;
    bool dragging = false;
    bool stepping = false;
    int steps = 20;
    unsigned long gapMs = 300;
    const char* movie = nullptr;
    std::vector<int> targets;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--playing") == 0)
            playing = true;
        else if (strcmp(argv[i], "--drag") == 0)
            dragging = true;
        else if (strcmp(argv[i], "--step") == 0)
            stepping = true;
        else if (strcmp(argv[i], "--steps") == 0 && i + 1 < argc)
            steps = atoi(argv[++i]);
        else if (strcmp(argv[i], "--gap") == 0 && i + 1 < argc)
            gapMs = strtoul(argv[++i], nullptr, 10);
        else if (!movie)
            movie = argv[i];
        else
            targets.push_back(atoi(argv[i]));
    }
    if (!movie || targets.empty()) {
        fprintf(stderr, "usage: seek [--playing] [--drag] [--step [--steps N]] [--gap MS] MOVIE FRAME...\n");
        return 2;
    }

    tqdraw::setDrawObserver(&benchlog::recordDraw);
    Widget shell = XtVaAppCreateShell("bench", "Bench", topLevelShellWidgetClass, app.display(), NULL);
    auto* player = new TqMoviePlayer("player", shell, const_cast<char*>(movie));
    if (!player->imageTrack()) {
        fprintf(stderr, "seek: %s cannot be played\n", movie);
        return 1;
    }
    player->show();
    XtRealizeWidget(shell);
    XSync(app.display(), False);
    runFor(app.appContext(), 300);  // the window up, frame 0 on view
    if (playing) {
        player->setLoop(True);
        player->play();
    }
    runFor(app.appContext(), dragging ? 300 : gapMs);
    if (dragging)
        drag(*player, app.appContext(), targets, gapMs);
    for (size_t i = 0; i < targets.size() && stepping; ++i)
        stepBack(*player, app.appContext(), targets[i], steps, gapMs);
    if (stepping)
        printf("{\"kept_peak_bytes\": %zu, \"kept_budget_bytes\": %zu}\n", player->keptPeakBytes(),
               TqPlayback::KEPT_BYTES);
    for (size_t i = 0; i < targets.size() && !dragging && !stepping; ++i) {
        const int n = targets[i];
        draws.clear();
        longestHold = 0;
        const Seek s = awaitView(*player, app.appContext(), n, seek(*player, n));
        print(n, player->currentFrame(), s);
        runFor(app.appContext(), gapMs);
    }
    delete player;
    XtDestroyWidget(shell);
    return 0;
}
