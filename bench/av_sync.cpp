// Plays one movie once, with its sound, in a movie player on a paced test
// device whose "heard" file tells when each period of the sound was heard,
// and prints how well the pictures kept to their sound as one JSON line:
//   frames; offset median, p95 and max (ms): each picture on view less its
//   sound heard, as absolute values; played_ms (frame 0 on view to the end
//   step) against sound_ms (the first sample heard to the end of the last
//   picture's sound) and end_ms (the end step less that end); skipped
//   pictures (never drawn) and held ones (on view for more than 1.5 times
//   their own spacing); expected_ms, the movie's length over the player's
//   speed, which played_ms is to match.
//
//   av_sync SPEED HEARD-FILE MOVIE [PLAYER-SPEED]
// ALSA_CONFIG_PATH routes the default device to the paced device, running at
// SPEED times its rate and writing HEARD-FILE; the player plays at
// PLAYER-SPEED (1 by default), its sound through the tempo filter.
#include "Tq/TqMoviePlayer.h"
#include "draw_log.h"
#include "TqApp.h"
#include "TqMovieDraw.h"
#include "TqMovieFile.h"

#include <X11/Shell.h>
#include <Xm/Xm.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <vector>

namespace {

using benchlog::Draw;
using benchlog::draws;
using benchlog::nowMs;
using benchlog::recordDraw;

struct Done : TqCallbackObject {
    double at = 0;
    void hit(TqCallbackObject*, void*, void*) { at = nowMs(); }
};

struct Heard {
    double frame;
    double ms;
};

// When stream frame `frame` was heard: from the period it falls in, at the
// device's pace in frames per ms.
double heardAt(const std::vector<Heard>& heard, double frame, double framesPerMs)
{
    if (heard.empty())
        return NAN;
    auto after = std::upper_bound(heard.begin(), heard.end(), frame,
                                  [](double f, const Heard& h) { return f < h.frame; });
    const Heard& h = after == heard.begin() ? *after : after[-1];
    return h.ms + (frame - h.frame) / framesPerMs;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Runs the event loop until the flag is set.
void runUntil(TqApp& app, const bool& flag)
{
    while (!flag)
        XtAppProcessEvent(app.appContext(), XtIMAll);
}

}  // namespace

int main(int argc, char** argv)
{
    TqApp app("TqBench");
    if (!app.initialize(&argc, argv) || argc < 4 || argc > 5) {
        fprintf(stderr, "usage: av_sync SPEED HEARD-FILE MOVIE [PLAYER-SPEED] (with a display)\n");
        return 2;
    }
    const double speed = atof(argv[1]);
    const char* heardFile = argv[2];
    char* movie = argv[3];
    const double playerSpeed = argc == 5 ? atof(argv[4]) : 1;
    tqdraw::setDrawObserver(&recordDraw);
    Widget shell = XtVaAppCreateShell("bench", "Bench", topLevelShellWidgetClass, app.display(), NULL);
    auto* player = new TqMoviePlayer("player", shell, movie);
    Done done;
    player->addCallback(TqMoviePlayer::movieFinishedCallback, &done, static_cast<TqCallbackFunction>(&Done::hit),
                        nullptr);
    player->show();
    void* image = player->imageTrack();
    void* audio = nullptr;
    if (!image || tqp::findTrack(player->movieId(), tqp::AUDIO_MEDIUM, &audio) != 0) {
        fprintf(stderr, "av_sync: %s has no pictures or no sound\n", movie);
        return 1;
    }
    XtRealizeWidget(shell);
    bool settled = false;
    XtAppAddTimeOut(app.appContext(), 300, [](XtPointer flag, XtIntervalId*) { *static_cast<bool*>(flag) = true; },
                    &settled);
    runUntil(app, settled);

    draws.clear();
    player->setSpeed(playerSpeed);
    player->play();
    while (done.at == 0 || player->audioPid() != -1)
        XtAppProcessEvent(app.appContext(), XtIMAll);

    std::vector<Heard> heard;
    std::ifstream in(heardFile);
    for (Heard h{}; in >> h.frame >> h.ms;)
        heard.push_back(h);
    const int frames = tqp::trackLength(image);
    int first = 0;
    tqp::mapFrame(image, audio, 0, &first);
    // The device runs at the standard rate the pump chose for the track.
    const double deviceRate = tqp::audioTrackRate(audio) >= 46010 ? 48000.0 : 44100.0;
    const double scale = deviceRate / tqp::trackTimeScale(audio);
    const double pace = deviceRate / 1000 * speed;
    std::vector<double> offsets;
    std::vector<bool> seen(size_t(std::max(frames, 0)), false);
    int held = 0;
    for (size_t i = 1; i + 1 < draws.size(); ++i) {
        const int k = draws[i].frame;
        int at = 0;
        if (k <= 0 || k >= frames || tqp::mapFrame(image, audio, k, &at) != 0)
            continue;
        seen[size_t(k)] = true;
        offsets.push_back(std::fabs(draws[i].ms - heardAt(heard, (at - first) * scale / playerSpeed, pace)));
        const double spacing = (tqp::frameTime(image, k + 1) - tqp::frameTime(image, k)) / playerSpeed;
        if (draws[i + 1].ms - draws[i].ms > 1.5 * spacing)
            ++held;
    }
    const int drawn = int(std::count(seen.begin(), seen.end(), true)) + 1;
    int last = 0;
    tqp::mapFrame(image, audio, frames - 1, &last);
    const double lastMs = tqp::frameTime(image, frames) - tqp::frameTime(image, frames - 1);
    const double soundEnd =
        heardAt(heard, ((last - first) * scale + lastMs * deviceRate / 1000) / playerSpeed, pace);
    printf("{\"frames\": %d, \"offset_median_ms\": %.2f, \"offset_p95_ms\": %.2f, \"offset_max_ms\": %.2f, "
           "\"played_ms\": %.1f, \"sound_ms\": %.1f, \"end_ms\": %.1f, \"skipped\": %d, \"held\": %d, "
           "\"expected_ms\": %.1f}\n",
           frames, percentile(offsets, 0.5), percentile(offsets, 0.95), percentile(offsets, 1.0),
           draws.empty() ? 0 : done.at - draws.front().ms, soundEnd - heardAt(heard, 0, pace), done.at - soundEnd,
           frames - drawn, held, tqp::frameTime(image, frames) / playerSpeed);
    delete player;
    XtDestroyWidget(shell);
    return 0;
}
