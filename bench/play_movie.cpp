// Plays one movie once, with its sound, in a movie screen or a movie player,
// and prints how well playback kept time as one JSON line:
//   frames, rate, nominal_ms (N / rate), played_ms (frame 0 to the end step),
//   drawn and skipped frames, tick error median and p95 (each frame's draw
//   against its due time, k / rate after frame 0's, frames 1 to N - 1).
// With --ticks FILE it also writes each frame's tick error (ms) to FILE.
//
//   play_movie [--player] [--ticks FILE] MOVIE
#include "Tq/TqMoviePlayer.h"
#include "Tq/TqMovieScreen.h"
#include "TqApp.h"
#include "TqMovieDraw.h"
#include "TqMovieFile.h"

#include <X11/Shell.h>
#include <Xm/Xm.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Draw {
    int frame;
    double ms;
};
std::vector<Draw> draws;

double nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

void recordDraw(const void*, int frame, bool read)
{
    if (read)
        draws.push_back({frame, nowMs()});
}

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

}  // namespace

int main(int argc, char** argv)
{
    TqApp app("TqBench");
    if (!app.initialize(&argc, argv)) {
        fprintf(stderr, "play_movie: cannot open the display\n");
        return 1;
    }
    bool usePlayer = false;
    const char* ticksFile = nullptr;
    const char* movie = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--player") == 0)
            usePlayer = true;
        else if (strcmp(argv[i], "--ticks") == 0 && i + 1 < argc)
            ticksFile = argv[++i];
        else
            movie = argv[i];
    }
    if (!movie) {
        fprintf(stderr, "usage: play_movie [--player] [--ticks FILE] MOVIE\n");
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
    // Let the window come up and show frame 0, waiting on the event loop.
    bool settled = false;
    XtAppAddTimeOut(app.appContext(), 300, [](XtPointer flag, XtIntervalId*) { *static_cast<bool*>(flag) = true; },
                    &settled);
    while (!settled)
        XtAppProcessEvent(app.appContext(), XtIMAll);

    draws.clear();
    if (usePlayer)
        static_cast<TqMoviePlayer*>(component)->play();
    else
        static_cast<_TqMovieScreen*>(component)->play();
    while (!done.finished)
        XtAppProcessEvent(app.appContext(), XtIMAll);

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
    printf("{\"frames\": %d, \"rate\": %.4f, \"nominal_ms\": %.1f, \"played_ms\": %.1f, \"drawn\": %d, "
           "\"skipped\": %d, \"tick_median_ms\": %.2f, \"tick_p95_ms\": %.2f}\n",
           frames, rate, frames * 1000.0 / rate, done.at - start, drawn, frames - drawn,
           percentile(absErrors, 0.5), percentile(absErrors, 0.95));
    delete component;
    XtDestroyWidget(shell);
    return 0;
}
