// Movies shaped like real ones, in every container the library opens: more
// pictures than the open indexes at once (the rest are counted in the
// background while playing), an hour long, cut short, or with a count in
// their header that is wrong. Each plays whole in a movie player, ends on
// time with its end callbacks and plays its whole sound, without anyone
// asking for the frame count first.
#include <gtest/gtest.h>  // before X11 headers, whose None macro clashes with it

#include "Tq/TqMoviePlayer.h"
#include "TqMovieDraw.h"
#include "TqMovieFile.h"
#include "TqTestMovies.h"
#include "TqTestSupport.h"
#include "audio_test_support.h"

#include <X11/Shell.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using tqaudiotest::Route;
using tqaudiotest::TempDir;
using tqtest::app;
using tqtest::pumpUntil;

namespace {

constexpr int RATE = 60;            // pictures a second: many pictures in a short test
constexpr int SOUND_RATE = 48000;   // every codec below takes it, Opus included
constexpr int KEY_EVERY = 2 * RATE;  // a key frame every 2 s, as encoders make them

// How a container's movie is made, sound included.
struct Container {
    const char* name;  // file name, whose ending names the container
    std::vector<std::string> codecs;
};

const std::vector<std::string> X264 = {"-c:v", "libx264", "-preset", "ultrafast", "-g", std::to_string(KEY_EVERY)};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<Container>& containers()
{
    static const std::vector<Container> all = {
        {"movie.mp4", with(X264, {"-c:a", "aac"})},
        {"movie.mov", with(X264, {"-c:a", "aac"})},
        {"movie.mkv", with(X264, {"-c:a", "libopus"})},
        {"movie.webm",
         {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-g", std::to_string(KEY_EVERY), "-c:a",
          "libvorbis"}},
        {"movie.avi", {"-c:v", "mpeg4", "-g", std::to_string(KEY_EVERY), "-c:a", "libmp3lame"}},
        {"movie.mpg", {"-c:v", "mpeg2video", "-g", "15", "-c:a", "mp2", "-f", "vob"}},
        {"movie.ts", with(X264, {"-c:a", "aac"})},
        {"movie.flv", with(X264, {"-c:a", "aac"})},
        {"movie.ogv", {"-c:v", "libtheora", "-g", std::to_string(KEY_EVERY), "-c:a", "libvorbis"}},
    };
    return all;
}

bool run(const std::vector<std::string>& argv, std::string* output = nullptr)
{
    std::vector<uint8_t> out;
    const bool ok = tqtest::runProgram(argv, &out);
    if (output)
        output->assign(out.begin(), out.end());
    return ok;
}

// A movie of `frames` pictures at RATE a second, 160 x 120, with a tone as
// long as the pictures, made by the ffmpeg tool.
std::string makeMovie(const TempDir& dir, const Container& c, int frames, const std::string& prefix = "")
{
    const std::string path = dir.file(prefix + c.name);
    const std::string us = std::to_string(int64_t(frames) * 1000000 / RATE) + "us";
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y",
                                     "-f", "lavfi", "-i", "testsrc=size=160x120:rate=" + std::to_string(RATE) + ":d=" + us,
                                     "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:d=" + us,
                                     "-pix_fmt", "yuv420p", "-ar", std::to_string(SOUND_RATE)};
    argv = with(argv, c.codecs);
    argv.push_back(path);
    return run(argv) ? path : "";
}

// The pictures of the movie's first image track as the ffmpeg tool counts
// them, decoding each.
int toolFrameCount(const std::string& path)
{
    std::string out;
    if (!run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
              "stream=nb_read_frames", "-of", "csv=p=0", path},
             &out))
        return -1;
    return atoi(out.c_str());
}

std::vector<int16_t> samples16(const std::vector<uint8_t>& bytes)
{
    std::vector<int16_t> s(bytes.size() / 2);
    memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

struct CloseMovie {
    void operator()(void* m) const { tqp::closeMovie(m); }
};

// The audio frame the sound of picture 0 starts at (where the written sound
// starts in the track), and the end of the last picture, in ms after the first.
bool soundSpan(const std::string& path, int* start, double* endMs)
{
    void* raw = nullptr;
    if (tqp::openMovie(path.c_str(), tqp::READ_ONLY, &raw) != 0)
        return false;
    std::unique_ptr<void, CloseMovie> m(raw);
    void *image = nullptr, *audio = nullptr;
    if (tqp::findTrack(raw, tqp::IMAGE_MEDIUM, &image) != 0 || tqp::findTrack(raw, tqp::AUDIO_MEDIUM, &audio) != 0 ||
        tqp::mapFrame(image, audio, 0, start) != 0)
        return false;
    *endMs = tqp::frameTime(image, tqp::trackLength(image));
    return true;
}

// What a playback showed and played.
struct Played {
    bool ended = false;
    std::vector<tqtest::ShownFrame> shown;
    double endMs = 0;  // from the first picture on view to the end callbacks
    std::vector<int16_t> sound;
    bool reaped = false;
};

class LongMovieTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        tqdraw::setDrawObserver(&tqtest::recordDraw);
        _rateBefore = tqaudiotest::deviceRate();
        tqaudiotest::setDeviceRate(SOUND_RATE);
    }
    void TearDown() override
    {
        tqp::holdIndexWorkers(false);
        tqdraw::setDrawObserver(nullptr);
        _players.clear();
        for (Widget shell : _shells)
            XtDestroyWidget(shell);
        tqtest::sync();
        tqaudiotest::setDeviceRate(_rateBefore);
        EXPECT_EQ(0, app().busyLevel());
    }

    // A realized player of the movie, on a shell of its own.
    TqMoviePlayer* player(const std::string& path)
    {
        Widget shell =
            XtVaAppCreateShell("longMovieTest", "LongMovieTest", topLevelShellWidgetClass, app().display(), NULL);
        _shells.push_back(shell);
        auto* p = new TqMoviePlayer("player", shell, const_cast<char*>(path.c_str()));
        _players.emplace_back(p);
        p->addCallback(TqMoviePlayer::movieFinishedCallback, &_counter,
                       static_cast<TqCallbackFunction>(&tqtest::CallbackCounter::hit), &_finished);
        p->show();
        XtRealizeWidget(shell);
        tqtest::sync();
        return p;
    }

    // Plays the player's movie from where it stands to its end, on a paced
    // device at `speed`, within `timeoutMs`. With `holdIndex`, the index
    // workers wait from before the player loads the movie until the end: the
    // count stays as the open left it, and the reading finds the end.
    Played play(const std::string& path, double speed, double timeoutMs, bool holdIndex = false,
                const std::function<void(TqMoviePlayer*)>& before = nullptr)
    {
        _dir.clear();
        tqaudiotest::routeDefaultDevice(_confDir,
                                        Route::pacedToFile(_dir.file("out.raw"), _dir.file("report"), speed));
        tqp::holdIndexWorkers(holdIndex);
        TqMoviePlayer* p = player(path);
        if (before)
            before(p);
        tqtest::draws.clear();
        const int finished = _finished;
        p->play();
        Played played;
        played.ended = pumpUntil([&] { return _finished > finished; }, int(timeoutMs));
        const double endedAt = tqtest::nowMs();
        tqp::holdIndexWorkers(false);
        played.shown = tqtest::shownFrames(p);
        if (!played.shown.empty())
            played.endMs = endedAt - played.shown.front().ms;
        played.reaped = pumpUntil([&] { return p->audioPid() == -1; }, 5000);
        played.sound = samples16(tqaudiotest::readFile(_dir.file("out.raw")));
        return played;
    }

    std::vector<Widget> _shells;
    std::vector<std::unique_ptr<TqMoviePlayer>> _players;
    tqtest::CallbackCounter _counter;
    int _finished = 0;
    TempDir _confDir;
    TempDir _dir;
    TempDir _movies;
    int32_t _rateBefore = 0;
};

// The frames drawn after a playback's first: rising, each once, up to the
// last picture, then frame 0.
::testing::AssertionResult risesToTheLastPicture(const std::vector<tqtest::ShownFrame>& shown, int from, int frames)
{
    std::vector<int> drawn;
    for (const tqtest::ShownFrame& f : shown)
        drawn.push_back(f.frame);
    const bool rising = std::is_sorted(drawn.begin(), drawn.end() - 1) &&
                        std::adjacent_find(drawn.begin(), drawn.end() - 1) == drawn.end() - 1;
    if (drawn.size() >= 3 && drawn.front() == from && rising && drawn[drawn.size() - 2] == frames - 1 &&
        drawn.back() == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << drawn.size() << " frames drawn, from " << (drawn.empty() ? -1 : drawn[0])
                                         << " to " << (drawn.size() < 2 ? -1 : drawn[drawn.size() - 2]) << " then "
                                         << (drawn.empty() ? -1 : drawn.back()) << "; expected " << from << " to "
                                         << frames - 1 << " then 0, rising";
}

TEST_F(LongMovieTest, EveryContainerPlaysALongMovieWholeOnTimeWithItsWholeSound)
{
    constexpr int FRAMES = 6 * RATE;
    for (const Container& c : containers()) {
        SCOPED_TRACE(c.name);
        const std::string path = makeMovie(_movies, c, FRAMES);
        ASSERT_FALSE(path.empty());
        const int frames = toolFrameCount(path);
        ASSERT_GT(frames, 300) << "more than the open indexes at once";

        int start = -1;
        double endMs = 0;
        ASSERT_TRUE(soundSpan(path, &start, &endMs));

        const Played played = play(path, 1.0, 30000);
        ASSERT_TRUE(played.ended) << "no end callback";
        if (!tqtest::slowRun()) {
            EXPECT_TRUE(tqtest::isWholePlayback(played.shown, frames, RATE));
            EXPECT_NEAR(endMs, played.endMs, 250.0) << "the end on time";
        }
        EXPECT_TRUE(played.reaped);

        // The sound written is the track from picture 0's sound on, as the
        // tool decodes it, to the end of the last picture.
        const std::vector<int16_t> reference = samples16(tqtest::referenceSound(path, "s16le", SOUND_RATE));
        ASSERT_GT(reference.size(), size_t(start));
        const size_t expected = std::min(reference.size() - size_t(start), size_t(endMs * SOUND_RATE / 1000.0));
        EXPECT_NEAR(double(expected), double(played.sound.size()), double(SOUND_RATE) / RATE)
            << "within a picture's share of the whole sound";
        size_t differ = 0;
        for (size_t i = 0; i < std::min(played.sound.size(), reference.size() - size_t(start)); ++i)
            differ += std::abs(played.sound[i] - reference[size_t(start) + i]) > 2;
        EXPECT_EQ(0u, differ) << "samples unlike the tool's decode";
    }
}

// The open indexes the first 300 pictures; the rest are counted while the
// movie plays. Held, the index workers leave the count as the open left it,
// so the pictures past it are found by reading on. The movies of every
// container play at once, without sound.
TEST_F(LongMovieTest, PicturesAtTheOpensCountPlayWholeWithoutAskingForTheCount)
{
    for (const int frames : {300, 301}) {
        SCOPED_TRACE(std::to_string(frames) + " pictures");
        std::vector<TqMoviePlayer*> players;
        tqp::holdIndexWorkers(true);
        for (const Container& c : containers()) {
            const std::string path = makeMovie(_movies, c, frames, std::to_string(frames) + "-");
            ASSERT_EQ(frames, toolFrameCount(path)) << c.name;
            players.push_back(player(path));
            players.back()->setMute(True);
        }
        tqtest::draws.clear();
        const int finished = _finished;
        for (TqMoviePlayer* p : players)
            p->play();
        const bool ended = pumpUntil([&] { return _finished == finished + int(players.size()); }, 30000);
        tqp::holdIndexWorkers(false);
        EXPECT_TRUE(ended) << _finished - finished << " of " << players.size() << " end callbacks";
        for (size_t i = 0; i < players.size(); ++i)
            EXPECT_TRUE(risesToTheLastPicture(tqtest::shownFrames(players[i]), 0, frames)) << containers()[i].name;
    }
}

// An hour of pictures, made from ten seconds without coding them again:
// opened, sought near its end at once, and played from there to the end.
TEST_F(LongMovieTest, AnHourLongMovieSoughtNearItsEndPlaysToItsEnd)
{
    const Container& mkv = containers()[2];
    const std::string piece = makeMovie(_movies, mkv, 10 * RATE, "piece-");
    ASSERT_FALSE(piece.empty());
    const std::string path = _movies.file("hour.mkv");
    ASSERT_TRUE(run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-stream_loop", "359", "-i", piece, "-c", "copy", path}));
    std::string out;
    ASSERT_TRUE(run({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                     "stream=nb_read_packets", "-of", "csv=p=0", path},
                    &out));
    const int frames = atoi(out.c_str());
    ASSERT_EQ(360 * 10 * RATE, frames);

    int target = -1;
    double endSeconds = 0, position = 0;
    const Played played = play(path, 1.0, 30000, false, [&](TqMoviePlayer* p) {
        p->seekTime(3597.0);
        target = p->targetFrame();
        position = p->targetPosition();
        endSeconds = p->duration();
    });
    ASSERT_TRUE(played.ended) << "no end callback";
    TqMoviePlayer* p = _players.back().get();
    EXPECT_EQ(frames, p->frameCount());
    // Each copy of the piece starts where the longer of its tracks ended.
    EXPECT_NEAR(3600.0, endSeconds, 3.0);
    EXPECT_NEAR(3597.0, position, 1.0 / RATE) << "the frame on view at 3597 s";
    EXPECT_TRUE(risesToTheLastPicture(played.shown, target, frames));
    EXPECT_NEAR((endSeconds - 3597.0) * 1000.0, played.endMs, 250.0) << "the end on time";
    EXPECT_TRUE(played.reaped);
}

// Offsets of an AVI file's frame counts: the main header's and the video
// stream header's, and the extended header's where there is one.
void setAviFrameCounts(const std::string& path, uint32_t count)
{
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto put = [&](size_t at) {
        f.seekp(std::streamoff(at));
        f.write(reinterpret_cast<const char*>(&count), 4);
    };
    put(bytes.find("avih") + 8 + 16);        // dwTotalFrames
    put(bytes.find("strhvids") + 8 + 32);    // dwLength
    if (bytes.find("dmlh") != std::string::npos)
        put(bytes.find("dmlh") + 8);         // dwTotalFrames
}

void cutAt(const std::string& path, double share)
{
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    ASSERT_EQ(0, truncate(path.c_str(), off_t(double(st.st_size) * share)));
}

// Every way such a movie can end ends playback with its callbacks: a header
// that counts too few or too many pictures, a file cut short.
TEST_F(LongMovieTest, WrongCountsAndCutFilesEndWithTheirCallbacks)
{
    constexpr int FRAMES = 6 * RATE;
    const Container& avi = containers()[4];
    struct Case {
        const char* what;
        std::function<void(const std::string&)> spoil;
        int shown;  // pictures that can be shown; 0: some, before the cut
    } cases[] = {
        {"an AVI header counting 100 pictures", [](const std::string& p) { setAviFrameCounts(p, 100); }, FRAMES},
        {"an AVI header counting 5000 pictures", [](const std::string& p) { setAviFrameCounts(p, 5000); }, FRAMES},
        {"a Matroska file cut at 60 %", [](const std::string& p) { cutAt(p, 0.6); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Container& container = c.shown ? avi : containers()[2];
        const std::string path = makeMovie(_movies, container, FRAMES, "spoilt-");
        ASSERT_FALSE(path.empty());
        c.spoil(path);
        const Played played = play(path, 1.0, 30000, true);
        ASSERT_TRUE(played.ended) << "no end callback";
        ASSERT_GE(played.shown.size(), 2u);
        if (c.shown) {
            EXPECT_TRUE(risesToTheLastPicture(played.shown, 0, c.shown));
        }
        EXPECT_TRUE(played.reaped);
    }
}

}  // namespace
