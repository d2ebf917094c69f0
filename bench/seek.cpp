// Times seekFrame(n) on a TqMoviePlayer until frame n is on view: from the
// call to the draw observer's report of frame n, then XSync, so that the X
// server has taken the picture. The player is idle (frame 0 on view, nothing
// playing) or, with --playing, plays with loop on (so it never ends) and its
// sound; between two seeks it is left to its event loop for GAP ms (300).
// One JSON line per seek: the frame asked for, the frame on view after it
// (currentFrame), the time to the draw and the time to XSync's return.
//
//   seek [--playing] [--gap MS] MOVIE FRAME...
#include "Tq/TqMoviePlayer.h"
#include "TqApp.h"
#include "TqMovieDraw.h"
#include "draw_log.h"

#include <X11/Shell.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using benchlog::draws;
using benchlog::nowMs;

// Runs the event loop for ms milliseconds.
void runFor(XtAppContext app, unsigned long ms)
{
    bool over = false;
    XtAppAddTimeOut(app, ms, [](XtPointer flag, XtIntervalId*) { *static_cast<bool*>(flag) = true; }, &over);
    while (!over)
        XtAppProcessEvent(app, XtIMAll);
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

// A seek drawn inside seekFrame needs no event; one drawn later would need
// the event loop, which runs until the frame comes (at most 10 s).
Seek timeSeek(TqMoviePlayer& player, XtAppContext app, int n)
{
    draws.clear();
    const double from = nowMs();
    player.seekFrame(n);
    while (drawnAt(n) < 0 && nowMs() - from < 10000)
        XtAppProcessEvent(app, XtIMAll);
    XSync(XtDisplay(player.baseWidget()), False);
    const double view = nowMs() - from;
    const double drawn = drawnAt(n);
    return {drawn < 0 ? -1 : drawn - from, view};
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
    unsigned long gapMs = 300;
    const char* movie = nullptr;
    std::vector<int> targets;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--playing") == 0)
            playing = true;
        else if (strcmp(argv[i], "--gap") == 0 && i + 1 < argc)
            gapMs = strtoul(argv[++i], nullptr, 10);
        else if (!movie)
            movie = argv[i];
        else
            targets.push_back(atoi(argv[i]));
    }
    if (!movie || targets.empty()) {
        fprintf(stderr, "usage: seek [--playing] [--gap MS] MOVIE FRAME...\n");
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
    runFor(app.appContext(), gapMs);
    for (int n : targets) {
        const Seek s = timeSeek(*player, app.appContext(), n);
        printf("{\"frame\": %d, \"shown\": %d, \"draw_ms\": %.3f, \"view_ms\": %.3f}\n", n, player->currentFrame(),
               s.drawMs, s.viewMs);
        fflush(stdout);
        runFor(app.appContext(), gapMs);
    }
    delete player;
    XtDestroyWidget(shell);
    return 0;
}
