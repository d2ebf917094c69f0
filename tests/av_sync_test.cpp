// Pictures in step with their sound: each picture's time on view (the draw
// observer) against the time its sound was heard (the paced device's own
// account of each period), on devices whose clocks run off their nominal rate
// or that hold sound on its way to the listener, and for a movie whose
// picture rate changes as it goes.
#include <gtest/gtest.h>  // before X11 headers, whose None macro clashes with it

#include "Tq/TqMoviePlayer.h"
#include "TqAudioPort.h"
#include "TqMovieDraw.h"
#include "TqMovieFile.h"
#include "TqTestSupport.h"
#include "audio_test_support.h"

#include <X11/Shell.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using tqaudiotest::Route;
using tqaudiotest::TempDir;
using tqtest::app;
using tqtest::moviePath;
using tqtest::pumpUntil;

namespace {

struct CloseMovie {
    void operator()(void* m) const { tqp::closeMovie(m); }
};

// Where each picture's sound starts in the sound written: its audio frame
// less frame 0's (the first written), at the device's rate.
std::vector<double> soundStarts(const std::string& movie, int deviceRate)
{
    std::vector<double> starts;
    void* raw = nullptr;
    if (tqp::openMovie(moviePath(movie).c_str(), tqp::READ_ONLY, &raw) != 0)
        return starts;
    std::unique_ptr<void, CloseMovie> m(raw);
    void* image = nullptr;
    void* audio = nullptr;
    if (tqp::findTrack(raw, tqp::IMAGE_MEDIUM, &image) != 0 || tqp::findTrack(raw, tqp::AUDIO_MEDIUM, &audio) != 0)
        return starts;
    int first = 0;
    tqp::mapFrame(image, audio, 0, &first);
    const double scale = double(deviceRate) / tqp::trackTimeScale(audio);
    for (int k = 0, at = 0; tqp::mapFrame(image, audio, k, &at) == 0; ++k)
        starts.push_back((at - first) * scale);
    return starts;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// What a playback on a paced device showed and played.
struct Played {
    std::vector<tqtest::ShownFrame> shown;  // the pictures 1 to N - 1 on view
    double finishedMs = 0;                  // when the end callbacks came
    double lastHeardMs = 0;                 // when the last sample written was heard
    std::vector<double> offsets;            // each picture on view less its sound heard, ms
    std::vector<int> offsetFrames;          // which picture each offset is of
    size_t soundBytes = 0;
    std::string deviceReport;               // the device's account: opens, underruns, close
};

class AvSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        tqdraw::setDrawObserver(&tqtest::recordDraw);
        tqtest::draws.clear();
    }
    void TearDown() override
    {
        tqdraw::setDrawObserver(nullptr);
        for (Widget shell : _shells)
            XtDestroyWidget(shell);
        tqtest::sync();
    }

    // Plays the movie once in a movie player, on a 16-bit stereo paced device
    // at `speed` holding `latencyMs` of sound on its way.
    Played play(const std::string& movie, double speed, double latencyMs)
    {
        _dir.clear();
        tqaudiotest::routeDefaultDevice(
            _confDir, Route::heardAt(_dir.file("out.raw"), _dir.file("report"), _dir.file("heard"), speed, latencyMs));
        Widget shell = XtVaAppCreateShell("avSyncTest", "AvSyncTest", topLevelShellWidgetClass, app().display(), NULL);
        _shells.push_back(shell);
        std::string path = moviePath(movie);
        auto* p = new TqMoviePlayer("player", shell, path.data());
        tqtest::FinishedAt done;
        done.watch(p);
        p->show();
        XtRealizeWidget(shell);
        tqtest::sync();
        tqtest::draws.clear();
        p->play();
        EXPECT_GT(p->audioPid(), 0);
        EXPECT_TRUE(pumpUntil([&] { return done.at > 0; }, 60000));
        EXPECT_TRUE(pumpUntil([&] { return p->audioPid() == -1; }, 10000)) << "the audio process ended";
        Played played;
        played.finishedMs = done.at;
        played.shown = tqtest::shownFrames(p);
        delete p;

        const std::vector<tqaudiotest::Heard> heard = tqaudiotest::readHeard(_dir.file("heard"));
        played.soundBytes = tqaudiotest::readFile(_dir.file("out.raw")).size();
        const std::vector<unsigned char> report = tqaudiotest::readFile(_dir.file("report"));
        played.deviceReport.assign(report.begin(), report.end());
        const double pace = 44.1 * speed;  // frames per ms
        played.lastHeardMs = tqaudiotest::heardAt(heard, double(played.soundBytes / 4), pace);
        const std::vector<double> starts = soundStarts(movie, 44100);
        // The playback's draws: frame 0 at play(), the pictures, frame 0 at the end.
        if (played.shown.size() > 2)
            played.shown = std::vector<tqtest::ShownFrame>(played.shown.begin() + 1, played.shown.end() - 1);
        for (const tqtest::ShownFrame& s : played.shown)
            if (s.frame > 0 && size_t(s.frame) < starts.size()) {
                played.offsetFrames.push_back(s.frame);
                played.offsets.push_back(s.ms - tqaudiotest::heardAt(heard, starts[size_t(s.frame)], pace));
            }
        return played;
    }

    // The median offset of the first, middle and last third of the pictures
    // within `bound` ms, most pictures within twice that, and the end
    // callbacks within `endBound` of the last sample heard. A loaded machine
    // holds up a picture now and then, or lets the sound run dry: single
    // pictures are not held to a bound.
    static void expectInStep(const Played& played, double bound, double endBound)
    {
        ASSERT_GE(played.offsets.size(), 30u);
        const size_t third = played.offsets.size() / 3;
        const char* parts[] = {"start", "middle", "end"};
        for (size_t i = 0; i < 3; ++i) {
            const std::vector<double> part(played.offsets.begin() + long(i * third),
                                           played.offsets.begin() + long((i + 1) * third));
            EXPECT_LE(std::fabs(median(part)), bound) << "median offset at the " << parts[i];
        }
        const auto near = std::count_if(played.offsets.begin(), played.offsets.end(),
                                        [&](double o) { return std::fabs(o) <= 2 * bound; });
        EXPECT_GE(double(near), 0.8 * double(played.offsets.size())) << "pictures near their sound";
        EXPECT_LE(std::fabs(played.finishedMs - played.lastHeardMs), endBound)
            << "the end callbacks and the last sample heard; the device:\n" << played.deviceReport;
    }

    std::vector<Widget> _shells;
    TempDir _confDir;
    TempDir _dir;
};

TEST_F(AvSyncTest, PicturesFollowTheSoundHeardOnDevicesOffTheirRate)
{
    if (tqtest::slowRun())
        GTEST_SKIP() << "too slow a machine for a movie's own speed";
    // 4 s of MPEG-1 pictures at 25 per second and MP2 sound. Unsynchronised,
    // 5 % off the rate ends 200 ms apart, and latency shows every picture
    // early. The sound may run dry on a busy machine (its queue holds one
    // picture's share): the pictures wait for it then, as they must.
    struct Case {
        const char* what;
        double speed;
        double latencyMs;
    } cases[] = {
        {"at the nominal rate", 1, 0},
        {"5 % slow", 0.95, 0},
        {"5 % fast", 1.05, 0},
        {"200 ms of latency", 1, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Played played = play("sync.mpg", c.speed, c.latencyMs);
        // Bounds for a loaded machine; the benchmark measures the real figures.
        expectInStep(played, 20, 150);
    }
}

// Two processes that spin on the machine's two cores while it lives, as a
// loaded desktop has; ended by their ids at destruction.
class BusyNeighbour {
public:
    BusyNeighbour()
    {
        for (int i = 0; i < 2; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                for (volatile unsigned long n = 0;; n = n + 1) {
                }
            }
            if (pid > 0)
                _pids.push_back(pid);
        }
    }
    ~BusyNeighbour()
    {
        for (pid_t pid : _pids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    BusyNeighbour(const BusyNeighbour&) = delete;
    BusyNeighbour& operator=(const BusyNeighbour&) = delete;
    size_t size() const { return _pids.size(); }

private:
    std::vector<pid_t> _pids;
};

TEST_F(AvSyncTest, TheSoundNeverRunsDryBesideABusyNeighbourOrThroughAStall)
{
    if (tqtest::slowRun())
        GTEST_SKIP() << "too slow a machine for a movie's own speed";
    // 20 s of sync.mpg played round and round, while the pictures are decoded
    // and drawn and two other processes want both cores; every 5 s the audio
    // process is kept from running for 100 ms, three pictures' time, as a
    // loaded machine does now and then.
    const std::string report = _dir.file("report");
    tqaudiotest::routeDefaultDevice(_confDir, Route::heardAt(_dir.file("out.raw"), report, _dir.file("heard"), 1, 0));
    Widget shell = XtVaAppCreateShell("avSyncTest", "AvSyncTest", topLevelShellWidgetClass, app().display(), NULL);
    _shells.push_back(shell);
    std::string path = moviePath("sync.mpg");
    auto* p = new TqMoviePlayer("player", shell, path.data());
    p->show();
    XtRealizeWidget(shell);
    tqtest::sync();
    BusyNeighbour neighbour;
    ASSERT_EQ(2u, neighbour.size());
    p->setLoop(True);
    p->play();
    const pid_t audio = p->audioPid();
    ASSERT_GT(audio, 0);
    for (int stall = 0; stall < 4; ++stall) {
        tqtest::pump(4900);
        kill(audio, SIGSTOP);
        usleep(100000);
        kill(audio, SIGCONT);
    }
    EXPECT_EQ(audio, p->audioPid()) << "one audio process all along";
    p->stop();
    delete p;
    const std::vector<tqaudiotest::Heard> heard = tqaudiotest::readHeard(_dir.file("heard"));
    ASSERT_FALSE(heard.empty());
    EXPECT_GE(heard.back().frame / 44100, 19.0) << "the sound played all along";
    const std::string happened = tqaudiotest::readText(report);
    EXPECT_EQ(std::string::npos, happened.find("underrun")) << "the device:\n" << happened;
}

TEST_F(AvSyncTest, AChangingPictureRateKeepsEachPictureWithItsSoundAndTheWholeSound)
{
    if (tqtest::slowRun())
        GTEST_SKIP() << "too slow a machine for a movie's own speed";
    // 5 s at 30 pictures per second, then 5 s at 15: 225 pictures, picture
    // 150 stamped 5.0 s; 10 s of sound.
    const Played played = play("vfr.mp4", 1, 0);
    expectInStep(played, 20, 150);
    // The last picture lasts 1/15 s, not 1/22.5 s as the average rate would have it.
    EXPECT_GE(double(played.soundBytes), (10.0 - 0.001) * 44100 * 4)
        << "the whole sound was written, the last picture's included; the device:\n" << played.deviceReport;
    EXPECT_EQ(tqaudiotest::soundByPasses("vfr.mp4").size(), played.soundBytes) << "pass by pass";
    // Timed at k / (average rate) it would come 1.6 s after its sound.
    const auto at150 = std::find_if(played.offsetFrames.begin(), played.offsetFrames.end(),
                                    [](int frame) { return frame >= 150; });
    ASSERT_NE(played.offsetFrames.end(), at150);
    EXPECT_LE(std::fabs(played.offsets[size_t(at150 - played.offsetFrames.begin())]), 60)
        << "picture " << *at150 << " (150 is stamped 5.0 s) with its sound";
}

}  // namespace
