// A long movie in a TqMoviePlayer: how long loading takes, then memory after
// PLAY seconds of play from the start, and after a seek to LAST seconds
// before the end and play from there to the end, with when the end came
// against the end of the last picture. Sound goes wherever ALSA's default
// device sends it. One JSON line.
//
//   long_movie MOVIE PLAY LAST
#include "Tq/TqMoviePlayer.h"
#include "TqApp.h"
#include "draw_log.h"

#include <X11/Shell.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace {

using benchlog::nowMs;

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return -1;
}

void runWhile(XtAppContext app, const std::function<bool()>& more)
{
    while (more())
        XtAppProcessEvent(app, XtIMAll);
}

struct Ended : TqCallbackObject {
    bool ended = false;
    double at = 0;
    void hit(TqCallbackObject*, void*, void*)
    {
        ended = true;
        at = nowMs();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: long_movie MOVIE PLAY LAST\n");
        return 2;
    }
    const double playMs = atof(argv[2]) * 1000.0, lastS = atof(argv[3]);
    TqApp tqapp("LongMovie");
    int one = 1;
    char* args[] = {argv[0], nullptr};
    if (!tqapp.initialize(&one, args))
        return 1;
    XtAppContext app = tqapp.appContext();
    Widget shell = XtVaAppCreateShell("longMovie", "LongMovie", topLevelShellWidgetClass, tqapp.display(), NULL);

    const double loadFrom = nowMs();
    auto* player = new TqMoviePlayer("player", shell, argv[1]);
    const double loadMs = nowMs() - loadFrom;
    Ended ended;
    player->addCallback(TqMoviePlayer::movieFinishedCallback, &ended, static_cast<TqCallbackFunction>(&Ended::hit),
                        nullptr);
    player->show();
    XtRealizeWidget(shell);
    const long loadedKiB = residentKiB();

    player->play();
    const double playFrom = nowMs();
    runWhile(app, [&] { return nowMs() - playFrom < playMs && !ended.ended; });
    const long playedKiB = residentKiB();

    // Near the end: the end of the last picture is due LAST seconds after the seek.
    const double duration = player->duration();
    player->seekTime(duration - lastS);
    const double endDue = nowMs() + (duration - player->position()) * 1000.0;
    runWhile(app, [&] { return !ended.ended && nowMs() < endDue + 30000; });
    const long endKiB = residentKiB();
    printf("{\"load_ms\": %.1f, \"frames\": %d, \"duration_s\": %.3f, \"loaded_kib\": %ld, \"played_kib\": %ld, "
           "\"end_kib\": %ld, \"ended\": %s, \"end_late_ms\": %.1f}\n",
           loadMs, player->frameCount(), duration, loadedKiB, playedKiB, endKiB, ended.ended ? "true" : "false",
           ended.ended ? ended.at - endDue : -1.0);
    delete player;
    return ended.ended ? 0 : 1;
}
