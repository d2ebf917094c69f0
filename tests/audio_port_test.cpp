#include <gtest/gtest.h>

#include "TqAudioPort.h"
#include "audio_test_support.h"

#include "TqProcess.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using tqaudiotest::Route;
using tqaudiotest::TempDir;

namespace {

struct ClosePort {
    void operator()(void* port) const { tqp::closePort(port); }
};
using Port = std::unique_ptr<void, ClosePort>;

int32_t deviceRate()
{
    int32_t pv[2] = {tqp::OUTPUT_RATE, 0};
    EXPECT_EQ(0, tqp::getDeviceParams(tqp::DEFAULT_OUTPUT, pv, 2));
    return pv[1];
}

int setDeviceRate(int32_t rate)
{
    int32_t pv[2] = {tqp::OUTPUT_RATE, rate};
    return tqp::setDeviceParams(tqp::DEFAULT_OUTPUT, pv, 2);
}

Port openPort(int width, int channels, long queue)
{
    tqp::AudioConfig config = tqp::newConfig();
    if (!config)
        return Port();
    Port port;
    if (tqp::setConfigWidth(config, width) >= 0 && tqp::setConfigChannels(config, channels) >= 0 &&
        (queue == 0 || tqp::setConfigQueueSize(config, queue) >= 0))
        port.reset(tqp::openPort("tqmvbutton:test", "w", config));
    tqp::freeConfig(config);
    return port;
}

std::vector<unsigned char> pattern(size_t bytes)
{
    std::vector<unsigned char> v(bytes);
    for (size_t i = 0; i < bytes; ++i)
        v[i] = static_cast<unsigned char>(i * 37 + 11);
    return v;
}

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Every test leaves the device rate and the error handler as it found them.
class AudioPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _savedRate = deviceRate();
        _savedHandler = tqp::setErrorHandler(nullptr);
        tqp::setErrorHandler(_savedHandler);
    }
    void TearDown() override
    {
        setDeviceRate(_savedRate);
        tqp::setErrorHandler(_savedHandler);
    }
    void route(const Route& r) { tqaudiotest::routeDefaultDevice(_confDir, r); }

    TempDir _confDir;
    TempDir _dir;
    int32_t _savedRate = 0;
    tqp::AudioErrorHandler _savedHandler = nullptr;
};

TEST_F(AudioPortTest, EveryWidthWritesItsSamplesAsTheyAre)
{
    struct Case {
        int width, bits;
    } cases[] = {{1, 8}, {2, 16}, {3, 24}, {4, 32}};
    ASSERT_EQ(0, setDeviceRate(22050));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const std::string out = _dir.file("w" + std::to_string(c.width) + ".wav");
        route(Route::toFile(out, "wav"));
        Port port = openPort(c.width, 2, 64);
        ASSERT_TRUE(port);
        // 7 whole frames and half a frame: the half frame is not written.
        const std::vector<unsigned char> samples = pattern(15 * size_t(c.width));
        ASSERT_EQ(0, tqp::writeSamples(port.get(), samples.data(), 15));
        port.reset();

        tqaudiotest::Wav wav;
        ASSERT_TRUE(tqaudiotest::parseWav(tqaudiotest::readFile(out), &wav));
        EXPECT_EQ(c.bits, wav.bits);
        EXPECT_EQ(2, wav.channels);
        EXPECT_EQ(22050, wav.rate);
        EXPECT_EQ(std::vector<unsigned char>(samples.begin(), samples.begin() + 14 * c.width), wav.data);
    }
}

TEST_F(AudioPortTest, QueueSizeInSamplesSetsTheBufferInFrames)
{
    struct Case {
        int channels;
        long queue;
        unsigned long frames;
    } cases[] = {{1, 510, 510}, {2, 2942, 1471}, {2, 262000, 131000}, {6, 3060, 510}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queue);
        const std::string report = _dir.file("report-" + std::to_string(c.queue));
        route(Route::pacedToFile("/dev/null", report));
        Port port = openPort(2, c.channels, c.queue);
        ASSERT_TRUE(port);
        const std::vector<unsigned char> samples = pattern(size_t(2 * c.channels));
        ASSERT_EQ(0, tqp::writeSamples(port.get(), samples.data(), c.channels));
        port.reset();
        EXPECT_EQ("open\nrate 44100 channels " + std::to_string(c.channels) + " buffer " + std::to_string(c.frames) +
                      "\nclose\n",
                  tqaudiotest::readText(report));
    }
}

TEST_F(AudioPortTest, WriteBlocksWhileTheQueueIsFull)
{
    ASSERT_EQ(0, setDeviceRate(8000));
    route(Route::pacedToFile(_dir.file("out.raw"), _dir.file("report")));
    Port port = openPort(2, 1, 800);  // 0.1 s of queue
    ASSERT_TRUE(port);
    const std::vector<unsigned char> samples = pattern(2 * 4000);  // 0.5 s of sound
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, tqp::writeSamples(port.get(), samples.data(), 4000));
    // It returns once the last samples are queued: 0.4 s of sound has been played.
    EXPECT_GE(seconds(start), 0.35);
    port.reset();
    EXPECT_GE(seconds(start), 0.45);  // closing lets the queue play out
    EXPECT_EQ(samples, tqaudiotest::readFile(_dir.file("out.raw")));
}

TEST_F(AudioPortTest, WriteRecoversFromAnUnderrun)
{
    // The underrun is met by the next write, or first by a reading of where
    // the sound is (the device's delay), which must not leave the stream
    // unable to take sound.
    for (bool readFirst : {false, true}) {
        SCOPED_TRACE(readFirst ? "seen by a reading first" : "seen by the write");
        ASSERT_EQ(0, setDeviceRate(8000));
        const std::string report = _dir.file(readFirst ? "report-read" : "report-write");
        const std::string out = _dir.file(readFirst ? "read.raw" : "write.raw");
        route(Route::pacedToFile(out, report));
        Port port = openPort(2, 1, 800);
        ASSERT_TRUE(port);
        const std::vector<unsigned char> samples = pattern(2 * 2400);
        ASSERT_EQ(0, tqp::writeSamples(port.get(), samples.data(), 800));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the 0.1 s queue runs dry
        double heard = 0, at = 0;
        if (readFirst)
            tqp::heardTime(port.get(), &heard, &at);
        // Twice the queue: the device must play to take it.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(0, tqp::writeSamples(port.get(), samples.data() + 1600, 1600));
        EXPECT_LT(seconds(start), 1.0) << "the stream started again at once";
        port.reset();
        EXPECT_NE(std::string::npos, tqaudiotest::readText(report).find("underrun"));
        EXPECT_EQ(samples, tqaudiotest::readFile(out));
    }
}

// The sound starts with a full queue, so that it has all of it to ride out a
// stall; a queue the last write left short is started when asked, or by the close.
TEST_F(AudioPortTest, TheSoundStartsOnceTheQueueIsFullOrWhenAskedTo)
{
    ASSERT_EQ(0, setDeviceRate(8000));
    for (bool ask : {true, false}) {
        SCOPED_TRACE(ask ? "asked to" : "at the close");
        _dir.clear();
        Route r = Route::pacedToFile(_dir.file("out.raw"), _dir.file("report"));
        r.played = _dir.file("played.raw");
        route(r);
        Port port = openPort(2, 1, 800);  // 0.1 s
        ASSERT_TRUE(port);
        const std::vector<unsigned char> samples = pattern(2 * 400);
        ASSERT_EQ(0, tqp::writeSamples(port.get(), samples.data(), 400));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        double heard = 0, at = 0, queued = 0;
        ASSERT_EQ(0, tqp::heardTime(port.get(), &heard, &at));
        EXPECT_EQ(0.0, heard) << "half a queue does not start";
        ASSERT_EQ(0, tqp::queuedMs(port.get(), &queued));
        EXPECT_NEAR(50.0, queued, 0.5);
        if (ask) {
            ASSERT_EQ(0, tqp::playQueued(port.get()));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            ASSERT_EQ(0, tqp::heardTime(port.get(), &heard, &at));
            EXPECT_GT(heard, 10.0) << "it plays";
        }
        port.reset();
        const std::vector<unsigned char> played = tqaudiotest::readFile(r.played);
        EXPECT_TRUE(played.size() == 800 && std::equal(played.begin(), played.end(), samples.begin()))
            << played.size() << " bytes played";
    }
}

// A held port keeps what it holds and is heard no further until let go; a
// flush drops what it holds, and the samples dropped count as heard. A device
// that cannot pause has the queue taken off it and written again: what is
// heard is the same, once and in order.
TEST_F(AudioPortTest, HoldKeepsTheQueueAndFlushDropsIt)
{
    for (bool canPause : {true, false}) {
        SCOPED_TRACE(canPause ? "a device that can pause" : "a device that cannot pause");
        _dir.clear();
        ASSERT_EQ(0, setDeviceRate(8000));
        const std::string report = _dir.file("report");
        Route r = Route::pacedToFile(_dir.file("out.raw"), report);
        r.played = _dir.file("played.raw");
        r.canPause = canPause;
        route(r);
        Port port = openPort(2, 1, 800);
        ASSERT_TRUE(port);
        const std::vector<unsigned char> samples = pattern(2 * 2400);
        ASSERT_EQ(0, tqp::writeSamples(port.get(), samples.data(), 800));
        ASSERT_EQ(0, tqp::holdPort(port.get(), true));
        double heldAt = 0, at = 0, later = 0;
        ASSERT_EQ(0, tqp::heardTime(port.get(), &heldAt, &at));
        const size_t playedAtHold = tqaudiotest::readFile(r.played).size();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // three times the queue
        ASSERT_EQ(0, tqp::heardTime(port.get(), &later, &at));
        EXPECT_NEAR(heldAt, later, 1.0) << "nothing heard while held";
        EXPECT_LT(heldAt, 100.0) << "the queue was not played out";
        EXPECT_EQ(playedAtHold, tqaudiotest::readFile(r.played).size()) << "nothing played while held";
        ASSERT_EQ(0, tqp::holdPort(port.get(), false));
        ASSERT_EQ(0, tqp::writeSamples(port.get(), samples.data() + 1600, 800));
        std::string text = tqaudiotest::readText(report);
        EXPECT_EQ(canPause, text.find("pause\nresume") != std::string::npos) << text;
        EXPECT_EQ(std::string::npos, text.find("underrun")) << "held, the queue never ran dry";

        ASSERT_EQ(0, tqp::flushPort(port.get()));
        ASSERT_EQ(0, tqp::heardTime(port.get(), &later, &at));
        EXPECT_NEAR(200.0, later, 1.0) << "what was dropped counts as heard";
        ASSERT_EQ(0, tqp::writeSamples(port.get(), samples.data() + 3200, 800));
        port.reset();
        const std::vector<unsigned char> played = tqaudiotest::readFile(r.played);
        ASSERT_GE(played.size(), 1600u + 1600u) << "the first write and the last";
        EXPECT_TRUE(std::equal(samples.begin(), samples.begin() + 1600, played.begin()))
            << "the first write heard once, in order, across the hold";
        EXPECT_TRUE(std::equal(samples.end() - 1600, samples.end(), played.end() - 1600)) << "the last write heard";
        if (canPause) {
            EXPECT_EQ(samples, tqaudiotest::readFile(_dir.file("out.raw"))) << "everything written reached the device";
        }
    }
}

TEST_F(AudioPortTest, StreamRunsAtTheDeviceRateInForceAtItsFirstWrite)
{
    EXPECT_EQ(44100, deviceRate()) << "the initial rate";
    route(Route::toFile(_dir.file("out-%r.raw")));
    const std::vector<unsigned char> samples = pattern(8);

    ASSERT_EQ(0, setDeviceRate(22050));
    Port early = openPort(2, 1, 0);
    ASSERT_TRUE(early);
    ASSERT_EQ(0, setDeviceRate(11025));
    ASSERT_EQ(0, tqp::writeSamples(early.get(), samples.data(), 2));
    ASSERT_EQ(0, setDeviceRate(32000));
    ASSERT_EQ(0, tqp::writeSamples(early.get(), samples.data() + 4, 2));  // the running stream keeps its rate
    Port fresh = openPort(2, 1, 0);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(0, tqp::writeSamples(fresh.get(), samples.data(), 4));
    early.reset();
    fresh.reset();
    EXPECT_EQ((std::vector<std::string>{"out-11025.raw", "out-32000.raw"}), _dir.files());
    EXPECT_EQ(samples, tqaudiotest::readFile(_dir.file("out-11025.raw")));

    // Restoring a saved rate gives it back.
    int32_t saved[2] = {tqp::OUTPUT_RATE, 0};
    ASSERT_EQ(0, tqp::getDeviceParams(tqp::DEFAULT_OUTPUT, saved, 2));
    ASSERT_EQ(0, setDeviceRate(48000));
    ASSERT_EQ(0, tqp::setDeviceParams(tqp::DEFAULT_OUTPUT, saved, 2));
    EXPECT_EQ(32000, deviceRate());
}

TEST_F(AudioPortTest, DeviceRateIsOneValueForForkedProcesses)
{
    route(Route::toFile(_dir.file("out-%r.raw")));
    Port mine = openPort(2, 1, 0);
    ASSERT_TRUE(mine);
    ASSERT_EQ(0, setDeviceRate(11025));

    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0)
        _exit(setDeviceRate(16000) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_EQ(0, status);
    EXPECT_EQ(16000, deviceRate());

    // A port runs at the rate its own process set for it; a fresh one at the device's.
    const std::vector<unsigned char> samples = pattern(4);
    ASSERT_EQ(0, tqp::writeSamples(mine.get(), samples.data(), 2));
    Port fresh = openPort(2, 1, 0);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(0, tqp::writeSamples(fresh.get(), samples.data(), 2));
    mine.reset();
    fresh.reset();
    EXPECT_EQ((std::vector<std::string>{"out-11025.raw", "out-16000.raw"}), _dir.files());
}

TEST_F(AudioPortTest, UnknownDevicesAndParametersFailAndChangeNothing)
{
    tqp::setErrorHandler(nullptr);
    ASSERT_EQ(0, setDeviceRate(22050));
    struct Case {
        int device;
        int32_t parameter;
        int length;
    } unknown[] = {{2, tqp::OUTPUT_RATE, 2}, {tqp::DEFAULT_OUTPUT, 5, 2}, {tqp::DEFAULT_OUTPUT, tqp::OUTPUT_RATE, 1}};
    for (const Case& c : unknown) {
        SCOPED_TRACE(c.device * 100 + c.parameter * 10 + c.length);
        int32_t pv[2] = {c.parameter, 8000};
        EXPECT_EQ(-1, tqp::setDeviceParams(c.device, pv, c.length));
        EXPECT_EQ(-1, tqp::getDeviceParams(c.device, pv, c.length));
        EXPECT_EQ(8000, pv[1]) << "a failed query leaves the buffer alone";
    }
    int32_t zero[2] = {tqp::OUTPUT_RATE, 0};
    EXPECT_EQ(-1, tqp::setDeviceParams(tqp::DEFAULT_OUTPUT, zero, 2));
    EXPECT_EQ(22050, deviceRate());
}

TEST_F(AudioPortTest, ConfigurationsAndPortsRefuseWhatTheyCannotDo)
{
    tqp::setErrorHandler(nullptr);
    route(Route::toFile("/dev/null"));
    tqp::AudioConfig config = tqp::newConfig();
    ASSERT_TRUE(config);
    EXPECT_LT(tqp::setConfigWidth(config, 0), 0);
    EXPECT_LT(tqp::setConfigWidth(config, 5), 0);
    EXPECT_LT(tqp::setConfigChannels(config, 0), 0);
    EXPECT_LT(tqp::setConfigQueueSize(config, 0), 0);
    EXPECT_FALSE(tqp::openPort("p", "r", config));
    ASSERT_EQ(0, tqp::setConfigChannels(config, 4));
    ASSERT_EQ(0, tqp::setConfigQueueSize(config, 3));
    EXPECT_FALSE(tqp::openPort("p", "w", config)) << "a queue smaller than one frame";
    ASSERT_EQ(0, tqp::setConfigQueueSize(config, 4096));
    Port port(tqp::openPort("p", "w", config));
    EXPECT_EQ(0, tqp::freeConfig(config)) << "the open port does not need its configuration";
    ASSERT_TRUE(port);
    EXPECT_EQ(-1, tqp::writeSamples(port.get(), nullptr, -4));
    EXPECT_EQ(0, tqp::setFillPoint(port.get(), 0));
    const std::vector<unsigned char> samples = pattern(16);
    EXPECT_EQ(0, tqp::writeSamples(port.get(), samples.data(), 8));
}

// A port plays on the device its configuration names: one that ALSA knows
// opens, one it does not fails the open; a name no device can have is
// refused before ALSA sees it.
TEST_F(AudioPortTest, PortsOpenOnTheDeviceNamed)
{
    tqp::setErrorHandler(nullptr);
    route(Route::toFile("/dev/null"));
    struct Case {
        std::string name;
        bool taken;
        bool opens;
    } cases[] = {
        {"null", true, true},          {"default", true, true},  {"", true, true},
        {"tq_no_such_device", true, false}, {"hw:99", true, false}, {"plughw:CARD=none", true, false},
        {"null\n", false, true},       {"bad\x1b[0m", false, true}, {std::string(300, 'x'), false, true},
    };
    for (const Case& c : cases) {
        tqp::AudioConfig config = tqp::newConfig();
        ASSERT_TRUE(config);
        EXPECT_EQ(tqp::setConfigDevice(config, c.name.c_str()) == 0, c.taken) << c.name;
        EXPECT_EQ(tqp::validDeviceName(c.name.c_str()), c.taken) << c.name;
        Port port(tqp::openPort("p", "w", config));
        tqp::freeConfig(config);
        EXPECT_EQ(bool(port), c.opens) << c.name;
    }
    EXPECT_LT(tqp::setConfigDevice(nullptr, "null"), 0);
}

std::vector<std::string> handled;
void recordError(long, const char* message) { handled.push_back(message); }

TEST_F(AudioPortTest, ErrorHandlerSeesFailuresAndNoneMeansSilence)
{
    {
        std::ofstream conf(_confDir.file("broken.conf"));
        conf << "</usr/share/alsa/alsa.conf>\npcm.!default { type nosuchplugin }\n";
    }
    setenv("ALSA_CONFIG_PATH", _confDir.file("broken.conf").c_str(), 1);
    auto failOpen = [] {
        testing::internal::CaptureStderr();
        Port port = openPort(2, 1, 0);
        EXPECT_FALSE(port);
        return testing::internal::GetCapturedStderr();
    };

    tqp::setErrorHandler(nullptr);
    EXPECT_EQ("", failOpen());

    handled.clear();
    EXPECT_EQ(nullptr, tqp::setErrorHandler(recordError));
    EXPECT_EQ("", failOpen());
    EXPECT_FALSE(handled.empty());

    // The handler the library starts with prints.
    EXPECT_EQ(recordError, tqp::setErrorHandler(_savedHandler));
    EXPECT_NE("", failOpen());
}

// ---- devices that misbehave ----

// Runs `body` in a child process, which a hang cannot take the test run with
// it: the body's result (its exit status), or -1 when it had not ended after
// `limitMs` and was killed. *stderrText gets what the child printed there.
int runBounded(int (*body)(void*), void* arg, long limitMs, std::string* stderrText)
{
    int err[2];
    if (pipe(err) != 0)
        return -2;
    struct Call {
        int (*body)(void*);
        void* arg;
        int errFd;
    } call{body, arg, err[1]};
    const pid_t pid = tqp::startSharedProcess(
        [](void* c) {
            Call* call = static_cast<Call*>(c);
            dup2(call->errFd, STDERR_FILENO);
            _exit(call->body(call->arg));
        },
        tqp::SHARE_ALL, &call);
    close(err[1]);
    int status = 0;
    const int r = pid > 0 ? tqp::waitProcessFor(pid, limitMs, &status) : -1;
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
        stderrText->append(buf, size_t(n));
    close(err[0]);
    return r == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a device case ended in, as the child's exit status.
enum Outcome { OPEN_FAILED = 10, WRITE_FAILED, WRITE_AND_CLOSE_DONE, CLOSE_FAILED };

// Opens a port, writes 20 s of 8000 Hz mono sound (well past the queue, and
// past what a pipe holds) and closes it, with no error handler: what failed
// first.
int playSound(void*)
{
    tqp::setErrorHandler(nullptr);
    int32_t pv[2] = {tqp::OUTPUT_RATE, 8000};
    tqp::setDeviceParams(tqp::DEFAULT_OUTPUT, pv, 2);
    Port port = openPort(2, 1, 800);
    if (!port)
        return OPEN_FAILED;
    const std::vector<unsigned char> samples = pattern(2 * 1600);
    for (int pass = 0; pass < 100; ++pass)
        if (tqp::writeSamples(port.get(), samples.data(), 1600) != 0)
            return WRITE_FAILED;
    return tqp::closePort(port.release()) == 0 ? WRITE_AND_CLOSE_DONE : CLOSE_FAILED;
}

TEST_F(AudioPortTest, DevicesThatMisbehaveFailQuicklyAndQuietly)
{
    const std::string lock = _dir.file("card.lock");
    const std::string fifo = _dir.file("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // The FIFO has a reader, this process, that never reads: its writer can
    // open it, then fills it and stays blocked.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // The "card" is held by another program.
    const int holder = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(0, flock(holder, LOCK_EX));

    // A plugin that blocks inside its own system calls is out of the port's
    // reach: there only the bounded wait for the audio process ends it.
    const int KILLED = -1;
    struct Case {
        const char* what;
        std::string conf;  // the default device's definition
        int outcome;
    } cases[] = {
        {"a card that does not exist", "pcm.!default { type hw card 99 }", OPEN_FAILED},
        {"a card held by another program",
         "pcm_type.tqpaced { lib \"" TQ_PACED_DEVICE "\" }\npcm.!default { type tqpaced lock \"" + lock + "\" }",
         OPEN_FAILED},
        {"a device that never drains",
         "pcm_type.tqpaced { lib \"" TQ_PACED_DEVICE "\" }\npcm.!default { type tqpaced speed 0 }", WRITE_FAILED},
        {"a FIFO nobody reads", "pcm.!default { type file slave.pcm \"null\" file \"" + fifo + "\" format \"raw\" }",
         KILLED},
        {"a device that rejects writes", "pcm.!default { type file slave.pcm \"null\" file \"/dev/full\" format \"raw\" }",
         WRITE_FAILED},
        {"a working device, for contrast",
         "pcm_type.tqpaced { lib \"" TQ_PACED_DEVICE "\" }\npcm.!default { type tqpaced speed 20 }", WRITE_AND_CLOSE_DONE},
    };
    int serial = 0;
    for (const Case& c : cases) {
        const std::string confPath = _confDir.file("misbehaving-" + std::to_string(++serial) + ".conf");
        std::ofstream(confPath) << "</usr/share/alsa/alsa.conf>\n" << c.conf << "\n";
        setenv("ALSA_CONFIG_PATH", confPath.c_str(), 1);
        std::string printed;
        const auto start = std::chrono::steady_clock::now();
        // Writes fail after 2 s without progress; 15 s is far beyond that even
        // on a loaded machine, and far short of "for good".
        const long limitMs = c.outcome == KILLED ? 3000 : 15000;
        EXPECT_EQ(c.outcome, runBounded(playSound, nullptr, limitMs, &printed)) << c.what;
        EXPECT_LT(seconds(start), limitMs / 1000.0 + 1) << c.what;
        EXPECT_EQ("", printed) << c.what << ": nothing printed without a handler";
    }
    close(holder);
    close(reader);
}

}  // namespace
