// The sound of real movie screens: what their audio processes write through
// ALSA's default device, routed to its file plugin.
#include <gtest/gtest.h>  // before X11 headers, whose None macro clashes with it

#include "Tq/TqMovieScreen.h"
#include "TqAudioPort.h"
#include "TqTestSupport.h"
#include "audio_test_support.h"

#include <X11/Shell.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

using tqaudiotest::deviceRate;
using tqaudiotest::Route;
using tqaudiotest::setDeviceRate;
using tqaudiotest::soundByPasses;
using tqaudiotest::TempDir;
using tqtest::app;
using tqtest::moviePath;
using tqtest::pumpUntil;

namespace {

class AudioScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        _rateBefore = deviceRate();
    }
    void TearDown() override
    {
        for (Widget shell : _shells)
            XtDestroyWidget(shell);
        tqtest::sync();
        setDeviceRate(_rateBefore);
    }
    void route(const Route& r) { tqaudiotest::routeDefaultDevice(_confDir, r); }

    // A realized screen on a shell of its own, counting its end callbacks.
    _TqMovieScreen* make(const std::string& movie)
    {
        Widget shell = XtVaAppCreateShell("audioScreenTest", "AudioScreenTest", topLevelShellWidgetClass,
                                          app().display(), NULL);
        _shells.push_back(shell);
        auto* s = new _TqMovieScreen("screen", shell, const_cast<char*>(moviePath(movie).c_str()));
        s->addCallback(_TqMovieScreen::movieFinishedCallback, &_counter, static_cast<TqCallbackFunction>(&tqtest::CallbackCounter::hit),
                       &_finished);
        s->show();
        XtRealizeWidget(shell);
        tqtest::sync();
        return s;
    }

    tqtest::CallbackCounter _counter;
    int _finished = 0;
    std::vector<Widget> _shells;
    TempDir _confDir;
    TempDir _dir;
    int32_t _rateBefore = 0;
};

TEST_F(AudioScreenTest, PlayWritesTheMoviesSoundPassByPass)
{
    struct Case {
        const char* movie;
        const char* out;
    } cases[] = {{"mjpeg.avi", "out-8000-1.raw"}, {"mpeg1.mpg", "out-44100-2.raw"}, {"h264.mp4", "out-44100-2.raw"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.movie);
        _dir.clear();
        route(Route::toFile(_dir.file("out-%r-%c.raw")));
        const std::vector<unsigned char> expected = soundByPasses(c.movie);
        ASSERT_FALSE(expected.empty());
        setDeviceRate(16000);

        _TqMovieScreen* s = make(c.movie);
        const int before = _finished;
        s->play();
        const pid_t pid = s->getAudioPid();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(pumpUntil([&] { return _finished > before; }, 10000));
        EXPECT_TRUE(pumpUntil([&] { return s->getAudioPid() == -1; }, 5000)) << "reaped after the end";
        EXPECT_EQ(-1, kill(pid, 0)) << "the audio process was reaped";
        EXPECT_EQ(std::vector<std::string>{c.out}, _dir.files());
        EXPECT_TRUE(tqaudiotest::readFile(_dir.file(c.out)) == expected) << "the written sound differs";
        EXPECT_EQ(16000, deviceRate()) << "the device rate is given back";
        delete s;
    }
}

TEST_F(AudioScreenTest, TwoScreensPlayingAtOnceEachWriteTheirOwnSound)
{
    route(Route::toFile("|cat > " + _dir.file("out-%r-$PPID.raw")));
    _TqMovieScreen* a = make("mjpeg.avi");
    _TqMovieScreen* b = make("mpeg1.mpg");
    a->play();
    b->play();
    const pid_t pa = a->getAudioPid();
    const pid_t pb = b->getAudioPid();
    ASSERT_GT(pa, 0);
    ASSERT_GT(pb, 0);
    ASSERT_TRUE(pumpUntil([&] { return _finished == 2; }, 10000));
    EXPECT_TRUE(tqaudiotest::readFile(_dir.file("out-8000-" + std::to_string(pa) + ".raw")) ==
                soundByPasses("mjpeg.avi"));
    EXPECT_TRUE(tqaudiotest::readFile(_dir.file("out-44100-" + std::to_string(pb) + ".raw")) ==
                soundByPasses("mpeg1.mpg"));
    delete a;
    delete b;
}

TEST_F(AudioScreenTest, ReadFailureKillsTheAudioProcessAndLeavesNoZombie)
{
    // A device playing at a tenth of its rate keeps the audio process busy
    // with its third of a second of sound when the pictures run out.
    const std::string report = _dir.file("report");
    route(Route::pacedToFile("/dev/null", report, 0.1));
    setDeviceRate(16000);
    _TqMovieScreen* s = make("truncated.mp4");
    s->play();
    const pid_t pid = s->getAudioPid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pumpUntil([&] { return s->getMovie() == nullptr; }, 10000)) << "the read failure";
    EXPECT_EQ(-1, s->getAudioPid());
    EXPECT_EQ(-1, kill(pid, 0));
    EXPECT_EQ(ESRCH, errno) << "killed and reaped";
    EXPECT_EQ(0, tqtest::zombieChildren());
    // Killed, it ran none of its closing steps: the port was not closed and
    // the rate it set for its track stays.
    const std::string happened = tqaudiotest::readText(report);
    EXPECT_EQ(0u, happened.find("open\n")) << happened;
    EXPECT_EQ(std::string::npos, happened.find("close")) << happened;
    EXPECT_EQ(44100, deviceRate());
    ASSERT_TRUE(pumpUntil([&] { return _finished == 1; }, 5000));
    delete s;
}

}  // namespace

namespace {

// Both ways an audio process is left behind that the application must not
// wait for without end: a device that never drains, and a stop.
TEST_F(AudioScreenTest, ADeviceThatNeverDrainsHoldsTheEndStepOnlyForItsMargin)
{
    // ALSA's file plugin writing into a FIFO that nobody reads blocks for good.
    const std::string fifo = _dir.file("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    route(Route::toFile(fifo));
    _TqMovieScreen* s = make("mjpeg.avi");  // 1.2 s
    const double start = tqtest::nowMs();
    s->play();
    ASSERT_GT(s->getAudioPid(), 0);
    ASSERT_TRUE(pumpUntil([&] { return _finished == 1 && s->getAudioPid() == -1; }, 15000))
        << "the end step waited for a blocked audio process";
    EXPECT_LT(tqtest::nowMs() - start, 1200 + 2000 + 2500) << "the movie, the margin and slack for a busy machine";
    EXPECT_TRUE(tqtest::childProcesses().empty()) << "killed and reaped";
    delete s;
}

// A stop cuts the sound off within a picture's time, though the port's queue
// holds more, and the process is reaped without another call.
TEST_F(AudioScreenTest, AStoppedScreensSoundStopsAndItsAudioProcessIsReapedWithoutAnotherCall)
{
    Route r = Route::pacedToFile(_dir.file("out.raw"), _dir.file("report"));
    r.played = _dir.file("played.raw");
    route(r);
    _TqMovieScreen* s = make("mjpeg.avi");  // 9600 samples in 1.2 s
    s->play();
    const pid_t pid = s->getAudioPid();
    ASSERT_GT(pid, 0);
    tqtest::pump(400);
    const size_t heardAtStop = tqaudiotest::readFile(r.played).size();
    s->stop();
    ASSERT_TRUE(pumpUntil([&] { return tqtest::childProcesses().empty(); }, 5000))
        << "the process ended at its next pass and was reaped from the event loop";
    EXPECT_EQ(-1, s->getAudioPid());
    EXPECT_EQ(0, _finished);
    // The process sees the stop at its next pass, a picture's time at most;
    // the 200 ms it had queued are dropped.
    EXPECT_LE(tqaudiotest::readFile(r.played).size(), heardAtStop + 2 * 1200) << "at most 150 ms heard after the stop";
    delete s;
}

}  // namespace
