// The sound of real movie players, and of both components at every track
// rate: what their audio processes write through ALSA's default device,
// routed to its file plugin.
#include <gtest/gtest.h>  // before X11 headers, whose None macro clashes with it

#include "Tq/TqMoviePlayer.h"
#include "Tq/TqMovieScreen.h"
#include "TqAudioPort.h"
#include "TqMovieDraw.h"
#include "TqTestMovies.h"
#include "TqTestSupport.h"
#include "audio_test_support.h"

#include <X11/Shell.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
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

bool processGone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

std::vector<int16_t> samples16(const std::vector<unsigned char>& bytes)
{
    std::vector<int16_t> s(bytes.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = int16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return s;
}

std::vector<int> framesRead;
void recordRead(const void*, int frame, bool read)
{
    if (read)
        framesRead.push_back(frame);
}

// Standard error of this process and its audio processes, kept in a file for a while.
class StderrCapture {
public:
    explicit StderrCapture(const std::string& path)
        : _saved(dup(2)), _file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600))
    {
        dup2(_file, 2);
    }
    ~StderrCapture()
    {
        dup2(_saved, 2);
        close(_saved);
        close(_file);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

private:
    int _saved;
    int _file;
};

enum Kind { SCREEN, PLAYER };
const char* kindName(Kind k) { return k == SCREEN ? "movie screen" : "movie player"; }

class AudioPlayerTest : public ::testing::Test {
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
        tqdraw::setDrawObserver(nullptr);
        setDeviceRate(_rateBefore);
        EXPECT_EQ(0, app().busyLevel());
    }
    void route(const Route& r) { tqaudiotest::routeDefaultDevice(_confDir, r); }

    Widget newShell()
    {
        Widget shell = XtVaAppCreateShell("audioPlayerTest", "AudioPlayerTest", topLevelShellWidgetClass,
                                          app().display(), NULL);
        _shells.push_back(shell);
        return shell;
    }

    // A realized component of that kind on a shell of its own, counting its end callbacks.
    std::unique_ptr<TqComponent> make(Kind kind, const std::string& movie)
    {
        Widget shell = newShell();
        std::string path = moviePath(movie);
        std::unique_ptr<TqComponent> c;
        if (kind == SCREEN)
            c.reset(new _TqMovieScreen("screen", shell, path.data()));
        else
            c.reset(new TqMoviePlayer("player", shell, path.data()));
        c->addCallback(TqPlayback::movieFinishedCallback, &_counter, static_cast<TqCallbackFunction>(&tqtest::CallbackCounter::hit),
                       &_finished);
        c->show();
        XtRealizeWidget(shell);
        tqtest::sync();
        return c;
    }

    static pid_t audioPid(Kind kind, TqComponent* c)
    {
        return kind == SCREEN ? static_cast<_TqMovieScreen*>(c)->getAudioPid()
                              : static_cast<TqMoviePlayer*>(c)->audioPid();
    }
    static void play(Kind kind, TqComponent* c)
    {
        if (kind == SCREEN)
            static_cast<_TqMovieScreen*>(c)->play();
        else
            static_cast<TqMoviePlayer*>(c)->play();
    }

    // Plays a whole movie with sound; when it returns, so has the end step.
    // The audio process's id.
    pid_t playToEnd(Kind kind, const std::string& movie)
    {
        std::unique_ptr<TqComponent> c = make(kind, movie);
        const int before = _finished;
        play(kind, c.get());
        const pid_t pid = audioPid(kind, c.get());
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(pumpUntil([&] { return _finished > before; }, 20000));
        EXPECT_TRUE(pumpUntil([&] { return audioPid(kind, c.get()) == -1; }, 5000)) << "reaped after the end";
        EXPECT_TRUE(processGone(pid)) << "the audio process was reaped";
        return pid;
    }

    tqtest::CallbackCounter _counter;
    int _finished = 0;
    std::vector<Widget> _shells;
    TempDir _confDir;
    TempDir _dir;
    int32_t _rateBefore = 0;
};

TEST_F(AudioPlayerTest, PlayerWritesTheWholeSoundPassByPass)
{
    // vfr.mp4 changes its picture rate from 30 to 15 per second: the passes
    // of its slower pictures outgrow a buffer sized at its average rate.
    const char* movies[] = {"mjpeg.avi", "mpeg1.mpg", "h264.mp4", "vp9.webm", "pcm24.mov", "vfr.mp4"};
    for (const char* movie : movies) {
        SCOPED_TRACE(movie);
        _dir.clear();
        route(Route::toFile(_dir.file("out.raw")));
        const std::vector<unsigned char> expected = soundByPasses(movie);
        ASSERT_FALSE(expected.empty());
        setDeviceRate(16000);
        playToEnd(PLAYER, movie);
        EXPECT_TRUE(tqaudiotest::readFile(_dir.file("out.raw")) == expected) << "the written sound differs";
        EXPECT_EQ(16000, deviceRate()) << "the device rate is given back";
    }
}

TEST_F(AudioPlayerTest, LastPicturesSoundIsHeardFromBothComponents)
{
    // mjpeg.avi: 12 pictures at 10 per second over a ramp of 9600 samples
    // (6n - 28800) at 8000 Hz; mpeg1.mpg: 25 pictures at 25 per second, its
    // sound running on past the last picture's share, which ends at 1 s.
    for (Kind kind : {SCREEN, PLAYER}) {
        SCOPED_TRACE(kindName(kind));
        _dir.clear();
        route(Route::toFile(_dir.file("ramp.raw")));
        playToEnd(kind, "mjpeg.avi");
        const std::vector<int16_t> ramp = samples16(tqaudiotest::readFile(_dir.file("ramp.raw")));
        ASSERT_EQ(9600u, ramp.size());
        for (size_t n = 8800; n < ramp.size(); ++n)
            ASSERT_NEAR(6 * int(n) - 28800, ramp[n], 1) << "sample " << n;

        route(Route::toFile(_dir.file("mpeg.raw")));
        playToEnd(kind, "mpeg1.mpg");
        EXPECT_EQ(size_t(4) * 44100, tqaudiotest::readFile(_dir.file("mpeg.raw")).size());
    }
}

TEST_F(AudioPlayerTest, SoundPlaysAtItsOwnSpeedFromBothComponents)
{
    // 20 pictures at 25 per second and 0.8 s of stereo sound, at the track rate.
    struct Case {
        int trackRate, deviceRate;
    } cases[] = {{6000, 8000},   {8000, 8000},   {22050, 22050}, {24000, 22050},
                 {44100, 44100}, {48000, 48000}, {96000, 48000}};
    const double pictures = 20 / 25.0;
    for (Kind kind : {SCREEN, PLAYER}) {
        for (const Case& c : cases) {
            const std::string movie = "rate-" + std::to_string(c.trackRate) + ".avi";
            SCOPED_TRACE(std::string(kindName(kind)) + ", " + movie);
            _dir.clear();
            route(Route::toFile(_dir.file("out-%r-%c.raw")));
            playToEnd(kind, movie);
            const std::string out = "out-" + std::to_string(c.deviceRate) + "-2.raw";
            ASSERT_EQ(std::vector<std::string>{out}, _dir.files()) << "played at the device rate";

            const std::vector<int16_t> written = samples16(tqaudiotest::readFile(_dir.file(out)));
            const std::vector<int16_t> reference =
                samples16(tqtest::referenceSound(moviePath(movie), "s16le", c.deviceRate));
            ASSERT_FALSE(reference.empty());
            const double seconds = written.size() / 2 / double(c.deviceRate);
            EXPECT_NEAR(pictures, seconds, 1 / 25.0) << "lasts as long as the pictures";
            EXPECT_NEAR(double(reference.size()), double(written.size()), 4.0) << "the whole track";

            // Sample for sample the track resampled, within the resamplers' differences.
            const size_t common = std::min(written.size(), reference.size());
            int worst = 0;
            for (size_t i = 0; i < common; ++i)
                worst = std::max(worst, std::abs(written[i] - reference[i]));
            EXPECT_LE(worst, 2) << "of a full scale of 32767";
        }
    }
}

TEST_F(AudioPlayerTest, PlayerPlaysTheWholeSoundAtTheDevicesPaceAndItsEndNeverWaitsForTheSound)
{
    struct Observer : TqCallbackObject {
        int busyLevel = -1;
        bool soundRunning = false;
        pid_t pid = -1;
        void hit(TqCallbackObject*, void*, void*)
        {
            busyLevel = app().busyLevel();
            soundRunning = !processGone(pid);
        }
    };
    // A device at half speed plays the 1.2 s of sound in 2.4 s, and the
    // pictures follow it: the end step comes with the last sample. A device
    // that stops taking sound holds the audio process in its write: the
    // pictures go on by the monotonic clock, the end step comes with the last
    // picture's time, and the process is reaped later, past its margin.
    struct Case {
        const char* what;
        double speed;
        double endAfterMs;
        double endBeforeMs;
        bool soundRunsOn;
        size_t soundBytes;
    } cases[] = {
        {"half speed", 0.5, 2000, 2400 + 1500, false, size_t(2) * 9600},
        {"a device that stops", 0, 1000, 1200 + 1500, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _dir.clear();
        route(Route::pacedToFile(_dir.file("out.raw"), _dir.file("report"), c.speed));
        std::unique_ptr<TqComponent> component = make(PLAYER, "mjpeg.avi");
        auto* p = static_cast<TqMoviePlayer*>(component.get());
        Observer observer;
        p->addCallback(TqMoviePlayer::movieFinishedCallback, &observer,
                       static_cast<TqCallbackFunction>(&Observer::hit), nullptr);
        const int before = _finished;
        const double start = tqtest::nowMs();
        p->play();
        observer.pid = p->audioPid();
        ASSERT_GT(observer.pid, 0);
        ASSERT_TRUE(pumpUntil([&] { return _finished > before; }, 20000));
        const double endedAfter = tqtest::nowMs() - start;
        EXPECT_EQ(0, observer.busyLevel) << "the busy state ended before the callbacks";
        EXPECT_GE(endedAfter, c.endAfterMs);
        EXPECT_LT(endedAfter, c.endBeforeMs) << "slack for a busy machine";
        if (c.soundRunsOn) {
            EXPECT_TRUE(observer.soundRunning) << "the end step did not wait for the sound";
        }
        ASSERT_TRUE(pumpUntil([&] { return p->audioPid() == -1; }, 10000)) << "reaped from the event loop";
        EXPECT_TRUE(processGone(observer.pid));
        EXPECT_EQ(c.soundBytes, tqaudiotest::readFile(_dir.file("out.raw")).size());
        if (c.soundRunsOn)
            continue;  // killed: it closed nothing
        const std::string happened = tqaudiotest::readText(_dir.file("report"));
        EXPECT_EQ(0u, happened.find("open\n")) << happened;
        EXPECT_EQ(happened.size() - 6, happened.rfind("close\n")) << "the port was closed: " << happened;
    }
}

TEST_F(AudioPlayerTest, FailingWritesEndTheSoundQuietlyAndThePicturesPlayOn)
{
    route(Route::toFile("/dev/full"));
    tqdraw::setDrawObserver(&recordRead);
    const std::vector<int> wholePlayback = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0};
    for (Kind kind : {SCREEN, PLAYER}) {
        SCOPED_TRACE(kindName(kind));
        framesRead.clear();
        {
            StderrCapture capture(_dir.file("stderr"));
            playToEnd(kind, "mjpeg.avi");
        }
        EXPECT_EQ(0, framesRead.back()) << "frame 0 again at the end";
        // An instrumented build may have to skip late pictures.
        if (!tqtest::slowRun()) {
            ASSERT_GE(framesRead.size(), wholePlayback.size());
            EXPECT_TRUE(std::equal(wholePlayback.begin(), wholePlayback.end(), framesRead.end() - 13))
                << "every picture, and frame 0 again";
        }
        EXPECT_EQ("", tqaudiotest::readText(_dir.file("stderr")));
    }
}

}  // namespace
