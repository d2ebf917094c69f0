// Measures how closely a movie screen keeps to the movie's own speed: the
// time from frame 0 to each frame against the frame's due time, and the whole
// playback against N / rate, for a few rates, side by side in one run.
//
//   playback_clock MOVIE...
#include "Tq/TqMovieScreen.h"
#include "TqApp.h"
#include "TqMovieDraw.h"
#include "TqMovieFile.h"

#include <X11/Shell.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

// One time per frame read during playback, cleared before each movie plays; the first is frame
// 0's, where the clock starts.
std::vector<double> drawTimes;

double nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

void recordDraw(const void*, int, bool read)
{
    // Only draws whose third argument is true are timed; the others add no entry.
    if (read)
        drawTimes.push_back(nowMs());
}

struct Done : TqCallbackObject {
    bool finished = false;
    void hit(TqCallbackObject*, void*, void*) { finished = true; }
};

}  // namespace

int main(int argc, char** argv)
{
    TqApp app("TqBench");
    // initialize is given &argc and may change it, so the movie count is checked after it.
    if (!app.initialize(&argc, argv) || argc < 2) {
        fprintf(stderr, "usage: playback_clock MOVIE... (needs a display)\n");
        return 1;
    }
    tqdraw::setDrawObserver(&recordDraw);
    printf("%-28s %6s %8s %10s %10s %12s %12s\n", "movie", "frames", "rate", "nominal_ms", "played_ms",
           "played/nom", "worst_late_ms");
    for (int i = 1; i < argc; ++i) {
        Widget shell = XtVaAppCreateShell("bench", "Bench", topLevelShellWidgetClass, app.display(), NULL);
        auto* screen = new _TqMovieScreen("screen", shell, argv[i]);
        Done done;
        screen->addCallback(_TqMovieScreen::movieFinishedCallback, &done,
                            static_cast<TqCallbackFunction>(&Done::hit), nullptr);
        XtRealizeWidget(shell);
        XSync(app.display(), False);
        // Drains the events that realizing queued, so the window is up before the clock starts.
        while (XtAppPending(app.appContext()))
            XtAppProcessEvent(app.appContext(), XtIMAll);
        int frames = tqp::trackLength(screen->getImageTrack());
        double rate = tqp::imageRate(screen->getImageTrack());
        screen->setMute(True);
        drawTimes.clear();
        screen->play();
        while (!done.finished)
            XtAppProcessEvent(app.appContext(), XtIMAll);
        // Example: 250 frames at 25 per second give 10000 ms.
        double nominal = frames * 1000.0 / rate;
        double played = drawTimes.back() - drawTimes.front();
        double worst = 0;
        // Draw k is taken as frame k and is due k / rate after frame 0; the last entry is skipped.
        // At 25 per second, frame 10 is due at 400 ms, so a draw at 412 ms is 12 ms late. Early
        // draws never lower worst below 0.
        for (size_t k = 1; k + 1 < drawTimes.size(); ++k)
            worst = std::max(worst, drawTimes[k] - drawTimes[0] - k * 1000.0 / rate);
        printf("%-28s %6d %8.3f %10.1f %10.1f %12.4f %12.1f\n", argv[i], frames, rate, nominal, played,
               played / nominal, worst);
        delete screen;
        XtDestroyWidget(shell);
    }
    return 0;
}
