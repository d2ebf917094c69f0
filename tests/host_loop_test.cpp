// The application that embeds a player keeps its event loop: its own timer
// fires on time while a large movie plays, and while the movie ends on a
// sound device that never drains.

#include <gtest/gtest.h>

#include "Tq/TqMoviePlayer.h"
#include "TqTestSupport.h"
#include "audio_test_support.h"

#include <Xm/Xm.h>

#include <algorithm>
#include <vector>

namespace {

using tqtest::app;
using tqtest::moviePath;
using tqtest::nowMs;
using tqtest::pumpUntil;

// The host's own repeating 10 ms timer, recording how late each firing came.
class HostTimer {
public:
    static constexpr int PERIOD_MS = 10;

    HostTimer() { arm(); }
    ~HostTimer() { XtRemoveTimeOut(_id); }

    // Lateness of every firing since the last call, in ms.
    std::vector<double> take()
    {
        std::vector<double> late;
        late.swap(_late);
        return late;
    }

private:
    void arm()
    {
        _due = nowMs() + PERIOD_MS;
        _id = XtAppAddTimeOut(app().appContext(), PERIOD_MS, &HostTimer::fired, this);
    }
    static void fired(XtPointer self, XtIntervalId*)
    {
        HostTimer* t = static_cast<HostTimer*>(self);
        t->_late.push_back(nowMs() - t->_due);
        t->arm();
    }

    XtIntervalId _id = 0;
    double _due = 0;
    std::vector<double> _late;
};

double longest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

struct Finish : TqCallbackObject {
    void hit(TqCallbackObject*, void*, void*) { ++count; }
    int count = 0;
};

class HostLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        shell = XtVaAppCreateShell("hostLoop", "HostLoop", topLevelShellWidgetClass, app().display(), NULL);
    }
    void TearDown() override
    {
        delete player;
        XtDestroyWidget(shell);
        tqtest::sync();
    }

    void make(const std::string& movie)
    {
        player = new TqMoviePlayer("player", shell, const_cast<char*>(movie.c_str()));
        player->addCallback(TqMoviePlayer::movieFinishedCallback, &finish,
                            static_cast<TqCallbackFunction>(&Finish::hit), nullptr);
        player->show();
        XtRealizeWidget(shell);
        tqtest::sync();
        tqtest::pump(100);
    }

    Widget shell = nullptr;
    TqMoviePlayer* player = nullptr;
    Finish finish;
};

// A 2160p movie takes several times a frame period to decode on one core:
// decoded on the event loop, it held the host's timer up by a quarter of a
// second at a time. Bounds loose enough for a loaded machine.
TEST_F(HostLoopTest, TheHostsTimerKeepsFiringWhileALargeMoviePlays)
{
    make(moviePath("2160p.mp4"));
    ASSERT_EQ(3840, tqp::imageWidth(player->imageTrack()));
    HostTimer timer;
    tqtest::pump(200);
    timer.take();

    const double start = nowMs();
    player->play();
    const double playMs = nowMs() - start;
    ASSERT_TRUE(pumpUntil([&] { return finish.count == 1; }, 30000));
    const double playedMs = nowMs() - start;
    const std::vector<double> late = timer.take();

    RecordProperty("playMs", int(playMs));
    RecordProperty("firingsPerSecond", int(late.size() * 1000.0 / playedMs));
    RecordProperty("longestLatenessMs", int(longest(late)));
    const double slow = tqtest::slowRun() ? 3 : 1;  // instrumented builds
    EXPECT_LT(playMs, 150 * slow) << "play() held the loop";
    EXPECT_GE(late.size() * 1000.0 / playedMs, 50 / slow) << "host timer firings per second";
    EXPECT_LT(longest(late), 120 * slow) << "the host timer's longest wait, ms";
}

// The end of a movie whose sound device takes no more sound: the finished
// callbacks come on time, and the loop stays free while the audio process is
// given its margin and then killed.
TEST_F(HostLoopTest, TheEndOnADeviceThatNeverDrainsLeavesTheLoopFree)
{
    tqaudiotest::TempDir dir;
    tqaudiotest::routeDefaultDevice(dir, tqaudiotest::Route::pacedToFile("/dev/null", dir.file("report"), 0));
    make(moviePath("mjpeg.avi"));  // 1.2 s with sound
    HostTimer timer;
    const double start = nowMs();
    player->play();
    ASSERT_GT(player->audioPid(), 0);
    ASSERT_TRUE(pumpUntil([&] { return finish.count == 1; }, 10000));
    EXPECT_LT(nowMs() - start, 1200 + 800) << "the end waited for the device";
    timer.take();
    ASSERT_TRUE(pumpUntil([&] { return player->audioPid() == -1; }, 6000)) << "the audio process was never ended";
    EXPECT_LT(longest(timer.take()), 300) << "the loop was held while the audio process was awaited";
}

}  // namespace
