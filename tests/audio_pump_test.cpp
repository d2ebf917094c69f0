#include <gtest/gtest.h>

#include "TqAudioPump.h"
#include "TqTestSupport.h"
#include "audio_test_support.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

using tqaudiotest::deviceRate;
using tqaudiotest::Route;
using tqaudiotest::setDeviceRate;
using tqaudiotest::soundByPasses;
using tqaudiotest::TempDir;

namespace {

// ---- The setup computations ----

TEST(AudioPumpSetup, SamplesPerImageFrame)
{
    struct Case {
        int32_t channels;
        double sampleRate, imageRate;
        int32_t samples;
    } cases[] = {
        {2, 44100, 30, 2940},
        {1, 8000, 30, 267},       // 266.67 + 0.5 truncates to 267
        {1, 11025, 30, 368},      // 367.5 + 0.5
        {1, 48000, 0.25, 192000},
        {2, 44100, 25, 3528},
        {6, 48000, 24, 12000},
        {1, 8000, 10, 800},
        {1, std::numeric_limits<double>::quiet_NaN(), 30, 0},  // refused by setup
        {1, 44100, 0, 0},                                       // an image rate of 0
        {100000, 44100, 1, 0},                                  // beyond 32 bits
        {0, 44100, 30, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.samples, tqaudio::samplesPerFrame(c.channels, c.sampleRate, c.imageRate))
            << c.channels << " channels, " << c.sampleRate << " Hz, " << c.imageRate << " fps";
}

TEST(AudioPumpSetup, QueueSizeIsOneFramePlusTwoWithinBounds)
{
    struct Case {
        int32_t samplesPerFrame, channels;
        long queue;
    } cases[] = {
        {2940, 2, 2942}, {267, 1, 510},        {508, 1, 510},       {509, 1, 511},
        {1000, 2, 1020}, {192000, 1, 131000},  {130998, 1, 131000}, {130999, 1, 131000},
        {261998, 2, 262000}, {300000, 2, 262000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.queue, tqaudio::queueSize(c.samplesPerFrame, c.channels)) << c.samplesPerFrame << "/" << c.channels;
}

TEST(AudioPumpSetup, DeviceRateTable)
{
    struct Case {
        double trackRate;
        int32_t deviceRate;
    } cases[] = {
        {1, 8000},        {9391, 8000},      {9392, 11025},     {13282, 11025}, {13283, 16000},
        {18783, 16000},   {18784, 22050},    {22000, 22050},    {26563, 22050}, {26564, 32000},
        {37566.99, 32000}, {37567, 44100},   {44100, 44100},    {46009, 44100}, {46010, 48000},
        {96000, 48000},   {1e12, 48000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.deviceRate, tqaudio::deviceRate(c.trackRate)) << c.trackRate;
}

TEST(AudioPumpSetup, SampleSizeTruncates)
{
    const int cases[][2] = {{16, 2}, {12, 1}, {7, 0}, {4, 0}, {8, 1}, {24, 3}, {32, 4}, {0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(c[1], tqaudio::sampleSize(c[0])) << c[0] << " bits";
}

TEST(AudioPumpSetup, PortNameFitsTwentyOneBytes)
{
    struct Case {
        long pid;
        const char* name;
        int length;
    } cases[] = {
        {4242, "tqmvbutton:4242", 15},
        {123456789, "tqmvbutton:123456789", 20},
        {1234567890, "tqmvbutton:123456789", 21},  // cut short, never past the buffer
        {-2147483647, "tqmvbutton:-21474836", 22},
    };
    for (const Case& c : cases) {
        struct {
            char name[tqaudio::PORT_NAME_SIZE];
            char guard[8];
        } buf;
        memset(&buf, 'x', sizeof buf);
        EXPECT_EQ(c.length, tqaudio::portName(buf.name, c.pid));
        EXPECT_STREQ(c.name, buf.name);
        EXPECT_EQ(0, memcmp(buf.guard, "xxxxxxxx", 8)) << c.pid;
    }
}

TEST(AudioPumpSetup, WriteCountIsBoundedByTheBuffer)
{
    struct Case {
        int32_t frames, channels;
        uint32_t bufferBytes;
        int bytesPerSample;
        long samples;
    } cases[] = {
        {1470, 2, 11764, 2, 2940},  // the usual pass: 4 x 2941 bytes hold it
        {2941, 2, 11764, 2, 5882},  // the whole buffer
        {3000, 2, 11764, 2, 5882},  // more than it holds
        {800, 1, 0, 2, 0},          {-5, 2, 11764, 2, 0}, {10, 2, 11764, 0, 0},
        {5, 3, 100, 3, 15},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.samples, tqaudio::writeCount(c.frames, c.channels, c.bufferBytes, c.bytesPerSample))
            << c.frames << " frames";
}

TEST(AudioPumpSetup, TrackFramesAtTheDeviceRateRoundDown)
{
    struct Case {
        int64_t frame;
        int timeScale;
        int32_t rate;
        int64_t atRate;
    } cases[] = {
        {1000, 24000, 22050, 918},    // 918.75
        {24000, 24000, 22050, 22050},
        {96000, 96000, 48000, 48000}, {96001, 96000, 48000, 48000},
        {6000, 6000, 8000, 8000},     {1, 6000, 8000, 1},
        {44100, 44100, 44100, 44100}, {2147483647, 8000, 48000, 12884901882},
        {500, 0, 8000, 0},            // no time scale: an empty pass
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.atRate, tqaudio::atRate(c.frame, c.timeScale, c.rate)) << c.frame << " of " << c.timeScale;
}

TEST(AudioPumpSetup, LastPassIsTheLastPicturesOwnLengthWithinTheSound)
{
    struct Case {
        int64_t start, soundEnd;
        int timeScale;
        double pictureMs;
        int64_t end;
    } cases[] = {
        {8800, 9600, 8000, 100, 9600},     // the picture ends with the sound
        {0, 2304, 44100, 40, 1764},        // the sound goes on past the picture
        {42336, 44928, 44100, 40, 44100},
        {100, 150, 8000, 100, 150},        // the sound ends first
        {0, 100000, 44100, 1000 / 30.0, 1470},
        {0, 100000, 11025, 1000 / 30.0, 368},  // 367.5 rounds up
        {0, 100000, 44100, 1000 / 15.0, 2940},  // a slower last picture than the average
        {10, 500, 8000, std::numeric_limits<double>::infinity(), 500},  // no image rate: the rest of the sound
        {10, 500, 8000, std::numeric_limits<double>::quiet_NaN(), 500},
        {10, 500, 8000, 0, 10},            // a picture of no length has no sound
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.end, tqaudio::lastPassEnd(c.start, c.soundEnd, c.timeScale, c.pictureMs))
            << c.start << ", " << c.timeScale << " Hz, " << c.pictureMs << " ms";
}

// The port's queue rides out stalls: 200 ms of sound, or one image frame's
// when that is more, within the upper bound.
TEST(AudioPumpSetup, PortQueueHoldsTwoHundredMilliseconds)
{
    struct Case {
        int32_t samplesPerFrame, channels, rate;
        long queue;
    } cases[] = {
        {2940, 2, 44100, 17640},  {267, 1, 8000, 1600},        {1764, 1, 44100, 8820},
        {12000, 6, 48000, 57600}, {192000, 1, 48000, 131000},  {24000, 1, 48000, 24002},
        {0, 2, 8000, 3200},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.queue, tqaudio::portQueueSize(c.samplesPerFrame, c.channels, c.rate))
            << c.samplesPerFrame << "/" << c.channels << " at " << c.rate;
}

// ---- The pump on test movies ----

// What an audio process reads of its component.
struct TestComponent {
    void* movie = nullptr;
    void* image = nullptr;
    void* audio = nullptr;
    tqp::SharedFlag playing;

    explicit TestComponent(const std::string& name)
    {
        if (tqp::openMovie(tqtest::moviePath(name).c_str(), tqp::READ_ONLY, &movie) != 0)
            return;
        tqp::findTrack(movie, tqp::IMAGE_MEDIUM, &image);
        tqp::findTrack(movie, tqp::AUDIO_MEDIUM, &audio);
    }
    ~TestComponent()
    {
        if (movie)
            tqp::closeMovie(movie);
    }
    TestComponent(const TestComponent&) = delete;
    TestComponent& operator=(const TestComponent&) = delete;
};

TestComponent* component(void* c) { return static_cast<TestComponent*>(c); }

// Memory the audio process and the test both see.
template <class T> class Shared {
public:
    Shared() : _p(static_cast<T*>(mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)))
    {
        new (_p) T();
    }
    ~Shared() { munmap(_p, sizeof(T)); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    T* operator->() const { return _p; }

private:
    T* _p;
};

// As the movie player's copy: no poll.
struct PlayerAccess {
    static void* movie(void* c) { return component(c)->movie; }
    static void* imageTrack(void* c) { return component(c)->image; }
    static void* audioTrack(void* c) { return component(c)->audio; }
    static constexpr bool pollsPlaying = false;
};

// As the movie screen's copy, noting the device rate at each poll.
struct PollObservations {
    int polls = 0;
    int32_t rateAtFirstPoll = 0;
};
Shared<PollObservations>* observations = nullptr;

struct ScreenLikeAccess : PlayerAccess {
    static constexpr bool pollsPlaying = true;
    static Boolean playing(void* c)
    {
        if (observations && (*observations)->polls++ == 0) {
            int32_t pv[2] = {tqp::OUTPUT_RATE, 0};
            tqp::getDeviceParams(tqp::DEFAULT_OUTPUT, pv, 2);
            (*observations)->rateAtFirstPoll = pv[1];
        }
        return component(c)->playing;
    }
};

// Track formats that no movie file has.
template <int Channels, int Rate, int Bits> struct FixedFormat {
    static int channels(void*) { return Channels; }
    static double rate(void*) { return Rate; }
    static int sampleWidth(void*) { return Bits; }
};

using PlayerPump = TqAudioPump<PlayerAccess>;
using ScreenLikePump = TqAudioPump<ScreenLikeAccess>;

template <class Pump> void audioEntry(void* c) { Pump::play(c); }

// Waits for an audio process at most `ms`; its wait status, or -1 after killing it.
int waitForProcess(pid_t pid, int ms)
{
    for (int waited = 0; waited <= ms; waited += 5) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        usleep(5000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

class AudioPumpTest : public ::testing::Test {
protected:
    void SetUp() override { _rateBefore = deviceRate(); }
    void TearDown() override
    {
        if (_checkRateRestored) {
            EXPECT_EQ(_rateBefore, deviceRate()) << "the device rate is given back";
        }
        int32_t pv[2] = {tqp::OUTPUT_RATE, _rateBefore};
        tqp::setDeviceParams(tqp::DEFAULT_OUTPUT, pv, 2);
    }
    void route(const Route& r) { tqaudiotest::routeDefaultDevice(_confDir, r); }

    // Starts the audio process on `c` and waits for it; its wait status.
    int play(void (*entry)(void*), TestComponent& c, int timeoutMs = 20000)
    {
        const pid_t pid = tqp::startSharedProcess(entry, tqp::SHARE_ALL, &c);
        EXPECT_GT(pid, 0);
        return pid > 0 ? waitForProcess(pid, timeoutMs) : -1;
    }

    TempDir _confDir;
    TempDir _dir;
    int32_t _rateBefore = 0;
    bool _checkRateRestored = true;
};

TEST_F(AudioPumpTest, FullPlayWritesTheSoundTrackPassByPass)
{
    struct Case {
        const char* movie;
        int deviceRate, channels, passes;
    } cases[] = {
        // One pass per picture.
        {"mjpeg.avi", 8000, 1, 12}, {"mpeg1.mpg", 44100, 2, 25}, {"h264.mp4", 44100, 2, 30},
        {"vp8.webm", 44100, 2, 24}, {"vp9.webm", 48000, 2, 24},  {"pcm24.mov", 8000, 1, 5},
        {"pcm8.avi", 8000, 1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.movie);
        _dir.clear();
        route(Route::toFile(_dir.file("out-%r-%c.raw")));
        int passes = 0;
        const std::vector<unsigned char> expected = soundByPasses(c.movie, &passes);
        EXPECT_EQ(c.passes, passes);
        ASSERT_FALSE(expected.empty());

        TestComponent m(c.movie);
        ASSERT_TRUE(m.audio);
        EXPECT_EQ(0, play(audioEntry<PlayerPump>, m));
        const std::string out = "out-" + std::to_string(c.deviceRate) + "-" + std::to_string(c.channels) + ".raw";
        EXPECT_EQ(std::vector<std::string>{out}, _dir.files());
        EXPECT_TRUE(tqaudiotest::readFile(_dir.file(out)) == expected) << "the written sound differs";
    }
}

TEST_F(AudioPumpTest, PcmRampArrivesSampleForSample)
{
    // mjpeg.avi holds sample n = 6n - 28800 at 8000 Hz and 10 images per
    // second: 12 passes of 800 samples, the last image's sound included.
    route(Route::toFile(_dir.file("out.raw")));
    TestComponent m("mjpeg.avi");
    ASSERT_TRUE(m.audio);
    EXPECT_EQ(0, play(audioEntry<PlayerPump>, m));
    const std::vector<unsigned char> bytes = tqaudiotest::readFile(_dir.file("out.raw"));
    ASSERT_EQ(2u * 9600, bytes.size());
    for (size_t n = 0; n < 9600; ++n) {
        const int16_t sample = int16_t(bytes[2 * n] | bytes[2 * n + 1] << 8);
        ASSERT_NEAR(6 * int(n) - 28800, sample, 1) << "sample " << n;
    }
}

TEST_F(AudioPumpTest, SetupFailuresOpenNoPortAndExitZero)
{
    const std::string report = _dir.file("report");
    route(Route::pacedToFile(_dir.file("out.raw"), report));
    TestComponent m("mjpeg.avi");
    ASSERT_TRUE(m.audio);
    EXPECT_EQ(0, play(audioEntry<TqAudioPump<PlayerAccess, FixedFormat<1, 8000, 4>>>, m)) << "4-bit samples";
    EXPECT_EQ(0, play(audioEntry<TqAudioPump<PlayerAccess, FixedFormat<0, 8000, 16>>>, m)) << "no channels";
    EXPECT_EQ(0, play(audioEntry<TqAudioPump<PlayerAccess, FixedFormat<1, 0, 16>>>, m)) << "rate 0";
    EXPECT_EQ(std::vector<std::string>{}, _dir.files()) << "no port was opened, nothing written";

    using FourBit = TqAudioPump<PlayerAccess, FixedFormat<1, 8000, 4>>;
    EXPECT_EQ(-1, FourBit::initAudio(&m));
    EXPECT_FALSE(FourBit::_audioPort);
    EXPECT_FALSE(FourBit::_audioBuf);
    EXPECT_EQ(0, FourBit::_audioCurrent[1]);
}

TEST_F(AudioPumpTest, StoppedBeforeTheFirstPassOpensAndClosesThePortAndRestoresTheRate)
{
    const std::string report = _dir.file("report");
    route(Route::pacedToFile(_dir.file("out.raw"), report));
    Shared<PollObservations> seen;
    observations = &seen;
    TestComponent m("mjpeg.avi");
    ASSERT_TRUE(m.audio);
    m.playing = false;
    EXPECT_EQ(0, play(audioEntry<ScreenLikePump>, m));
    observations = nullptr;
    EXPECT_EQ(1, seen->polls);
    EXPECT_EQ(8000, seen->rateAtFirstPoll) << "set for the track while the port was open";
    EXPECT_EQ("open\nclose\n", tqaudiotest::readText(report));
    EXPECT_EQ(std::vector<std::string>{"report"}, _dir.files()) << "no sound written";
}

TEST_F(AudioPumpTest, ScreenCopyPlaysWhileThePlayingFlagHolds)
{
    route(Route::toFile(_dir.file("out.raw")));
    Shared<PollObservations> seen;
    observations = &seen;
    TestComponent m("mjpeg.avi");
    ASSERT_TRUE(m.audio);
    m.playing = true;
    EXPECT_EQ(0, play(audioEntry<ScreenLikePump>, m));
    observations = nullptr;
    // One test before each of the 12 passes (the last picture's pass is the
    // last), and one at least while the queue plays out.
    EXPECT_LE(13, seen->polls);
    EXPECT_TRUE(tqaudiotest::readFile(_dir.file("out.raw")) == soundByPasses("mjpeg.avi"));
}

TEST_F(AudioPumpTest, SingleFrameMovieWritesItsOnePicturesSound)
{
    struct Case {
        const char* movie;
        size_t bytes;  // one picture's share, or the sound when it is shorter
    } cases[] = {{"single.avi", 2 * 800}, {"single.mpg", 4 * 1764}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.movie);
        _dir.clear();
        route(Route::toFile(_dir.file("out.raw")));
        TestComponent m(c.movie);
        ASSERT_TRUE(m.audio);
        EXPECT_EQ(0, play(audioEntry<PlayerPump>, m));
        const std::vector<unsigned char> written = tqaudiotest::readFile(_dir.file("out.raw"));
        EXPECT_EQ(c.bytes, written.size());
        EXPECT_TRUE(written == soundByPasses(c.movie));

        // The same pass, step by step: the first is the final one.
        ASSERT_EQ(0, PlayerPump::initAudio(&m));
        EXPECT_EQ(0, PlayerPump::prepareAudio(&m));
        EXPECT_TRUE(PlayerPump::_finalPass);
        EXPECT_EQ(1, PlayerPump::_currentFrame);
        EXPECT_EQ(long(c.bytes / 2), PlayerPump::passWriteCount());
        PlayerPump::closeAudio();
    }

    // A later playback of the same class starts afresh at image frame 0.
    TestComponent m("mjpeg.avi");
    ASSERT_EQ(0, PlayerPump::initAudio(&m));
    EXPECT_EQ(0, PlayerPump::_currentFrame);
    ASSERT_EQ(0, PlayerPump::prepareAudio(&m));
    EXPECT_FALSE(PlayerPump::_finalPass);
    EXPECT_EQ(1, PlayerPump::_currentFrame);
    EXPECT_EQ(800, PlayerPump::_audioSamplesThisFrame);
    EXPECT_EQ(800, PlayerPump::passWriteCount());
    EXPECT_EQ(-28800, int16_t(PlayerPump::_audioBuf[0] | PlayerPump::_audioBuf[1] << 8));
    PlayerPump::closeAudio();
    EXPECT_FALSE(PlayerPump::_audioPort);
    EXPECT_FALSE(PlayerPump::_audioBuf);
}

TEST_F(AudioPumpTest, PassesNeverOutgrowTheBuffer)
{
    route(Route::toFile("/dev/null"));
    TestComponent m("mjpeg.avi");
    ASSERT_EQ(0, PlayerPump::initAudio(&m));
    // 8000 Hz mono at 10 fps: 800 samples per image frame, a buffer of 801 frames.
    EXPECT_EQ(2u * 801, PlayerPump::_audioSz);
    ASSERT_EQ(0, PlayerPump::prepareAudio(&m));
    PlayerPump::_audioSamplesThisFrame = 5000;
    EXPECT_EQ(801, PlayerPump::passWriteCount());

    // A zero-size buffer (no room could be had): every render fails.
    PlayerPump::_audioBuf.reset();
    PlayerPump::_audioSz = 0;
    EXPECT_EQ(-1, PlayerPump::prepareAudio(&m));
    EXPECT_EQ(0, PlayerPump::passWriteCount());
    PlayerPump::closeAudio();
}

TEST_F(AudioPumpTest, TwoAudioProcessesAtOnceEachWriteTheirOwnSound)
{
    route(Route::pacedToFile("|cat > " + _dir.file("out-%r-$PPID.raw"), _dir.file("report")));
    TestComponent a("mjpeg.avi");
    TestComponent b("mpeg1.mpg");
    const pid_t pa = tqp::startSharedProcess(audioEntry<PlayerPump>, tqp::SHARE_ALL, &a);
    const pid_t pb = tqp::startSharedProcess(audioEntry<PlayerPump>, tqp::SHARE_ALL, &b);
    ASSERT_GT(pa, 0);
    ASSERT_GT(pb, 0);
    EXPECT_EQ(0, waitForProcess(pa, 20000));
    EXPECT_EQ(0, waitForProcess(pb, 20000));
    // Each at its own track's rate.
    EXPECT_TRUE(tqaudiotest::readFile(_dir.file("out-8000-" + std::to_string(pa) + ".raw")) ==
                soundByPasses("mjpeg.avi"));
    EXPECT_TRUE(tqaudiotest::readFile(_dir.file("out-44100-" + std::to_string(pb) + ".raw")) ==
                soundByPasses("mpeg1.mpg"));
    // Each gave back the rate it found, which for the one that started second
    // may be the other's: the device is left at one of the rates.
    _checkRateRestored = false;
}

TEST_F(AudioPumpTest, AudioProcessEndsWhenTheApplicationIsKilled)
{
    // The "application" is a middle process; this test adopts its orphans.
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    route(Route::pacedToFile("/dev/null", _dir.file("report")));
    TestComponent m("mpeg1.mpg");  // a second of sound, played in real time
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const pid_t app = fork();
    ASSERT_NE(-1, app);
    if (app == 0) {
        const pid_t audio = tqp::startSharedProcess(audioEntry<PlayerPump>, tqp::SHARE_ALL, &m);
        (void)!write(fds[1], &audio, sizeof audio);
        for (;;)
            pause();
    }
    pid_t audio = 0;
    ASSERT_EQ(ssize_t(sizeof audio), read(fds[0], &audio, sizeof audio));
    close(fds[0]);
    close(fds[1]);
    ASSERT_GT(audio, 0);
    usleep(200000);  // well into the sound
    kill(app, SIGKILL);
    waitpid(app, nullptr, 0);
    const int status = waitForProcess(audio, 5000);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGHUP, WTERMSIG(status));
    _checkRateRestored = false;  // killed: the closing steps did not run
}

}  // namespace
