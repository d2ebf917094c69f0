// Movie-file and media-parameter services: the test movies read back against
// the ffmpeg tools' own decodes, hostile names and files, two processes on one
// open movie.
#include <gtest/gtest.h>  // before X11 headers, whose None macro clashes with it

#include "TqMovieFile.h"
#include "TqTestMovies.h"
#include "TqTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace tqp;

namespace tqp {
// Seams of the movie-file service for tests: while refused, seeking the sound
// fails as in a file that cannot be seeked; and how often the sound's
// decoders were seeked, and how many audio frames they decoded, since the
// movie was opened (-1 for no movie).
TQ_EXPORT void refuseSoundSeeks(bool refused);
TQ_EXPORT int soundDecodeCounts(void* movie, long* seeks, long* decoded);
}  // namespace tqp

namespace {

// An open test movie and its tracks, closed at the end of the scope.
struct Opened {
    void* movie = nullptr;
    void* image = nullptr;
    void* audio = nullptr;

    explicit Opened(const std::string& path)
    {
        if (openMovie(path.c_str(), READ_ONLY, &movie) != 0)
            return;
        findTrack(movie, IMAGE_MEDIUM, &image);
        findTrack(movie, AUDIO_MEDIUM, &audio);
    }
    ~Opened()
    {
        if (movie)
            closeMovie(movie);
    }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
};

// A scratch directory, removed with what it holds at the end of the scope.
struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        char tmpl[] = "/tmp/tqmovie-scratch-XXXXXX";
        if (mkdtemp(tmpl))
            path = tmpl;
    }
    ~ScratchDir()
    {
        std::vector<uint8_t> ignored;
        if (!path.empty())
            tqtest::runProgram({"rm", "-rf", path}, &ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string write(const std::string& name, const std::string& content) const
    {
        const std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

// A parameter list describing a sound format, destroyed at the end of the scope.
struct AudioFormat {
    void* params = nullptr;
    AudioFormat(int bytesPerSample, double rate, int channels)
    {
        createParams(&params);
        setAudioDefaults(params, bytesPerSample, rate, channels);
    }
    ~AudioFormat() { destroyParams(params); }
    AudioFormat(const AudioFormat&) = delete;
    AudioFormat& operator=(const AudioFormat&) = delete;
};

std::vector<uint8_t> readFrame(void* image, int n, int* status = nullptr)
{
    std::vector<uint8_t> buf(size_t(4) * imageWidth(image) * imageHeight(image));
    const int r = readRGBXFrame(image, n, buf.size(), buf.data());
    if (status)
        *status = r;
    if (r != 0)
        buf.clear();
    return buf;
}

// Renders `count` audio frames from `start` in the track's own rate and
// channels, `bytes` per sample; empty on failure.
std::vector<uint8_t> render(const Opened& m, int bytes, int64_t start, int64_t count)
{
    const int channels = audioChannels(m.audio);
    AudioFormat format(bytes, audioTrackRate(m.audio), channels);
    std::vector<uint8_t> buf(size_t(count) * size_t(bytes) * size_t(channels) + 1);
    size_t filled = 0;
    int64_t frames = 0;
    if (renderAudio(m.movie, start, count, trackTimeScale(m.audio), 0, buf.size(), &filled, &frames, buf.data(),
                    format.params) != 0)
        return {};
    EXPECT_EQ(frames, count);
    buf.resize(filled);
    return buf;
}

// The ffmpeg tool's decode of the sound in `bytes` bytes per sample, in our
// layout: signed 8-bit, 16-bit, packed 24-bit (the top of 32-bit), 32-bit.
std::vector<uint8_t> referenceSoundIn(const std::string& path, int bytes)
{
    switch (bytes) {
    case 1: {
        std::vector<uint8_t> s = tqtest::referenceSound(path, "u8");
        for (uint8_t& b : s)
            b ^= 0x80;
        return s;
    }
    case 2: return tqtest::referenceSound(path, "s16le");
    case 3: {
        std::vector<uint8_t> s = tqtest::referenceSound(path, "s32le"), out;
        for (size_t i = 0; i + 4 <= s.size(); i += 4)
            out.insert(out.end(), s.begin() + long(i) + 1, s.begin() + long(i) + 4);
        return out;
    }
    default: return tqtest::referenceSound(path, "s32le");
    }
}

// ---- every test movie with pictures ----

struct PictureCase {
    const char* name;
    int frames;
    double rate;
    int width;
    int height;
    const char* compression;
    bool sound;
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

const PictureCase PICTURE_MOVIES[] = {
    {"mpeg1.mpg", 25, 25, 160, 120, "MPEG-1 Video", true},
    {"h264.mp4", 30, 30, 160, 120, "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10", true},
    {"mjpeg.avi", 12, 10, 161, 121, "Motion JPEG", true},
    {"vp8.webm", 24, 24, 160, 120, "On2 VP8", true},
    {"vp9.webm", 24, 24, 160, 120, "Google VP9", true},
    {"anim.gif", 10, 10, 64, 48, "CompuServe GIF (Graphics Interchange Format)", false},
    {"single.avi", 1, 10, 160, 120, "Motion JPEG", true},
    {"single.mpg", 1, 25, 160, 120, "MPEG-1 Video", true},
};

class PictureMovie : public ::testing::TestWithParam<PictureCase> {
protected:
    std::string path() const { return tqtest::moviePath(GetParam().name); }
};

TEST_P(PictureMovie, ReportsItsImageTrack)
{
    const PictureCase& c = GetParam();
    EXPECT_NE(isMovieFile(path().c_str()), 0);
    Opened m(path());
    ASSERT_NE(m.movie, nullptr);
    ASSERT_NE(m.image, nullptr);
    EXPECT_EQ(trackLength(m.image), c.frames);
    EXPECT_DOUBLE_EQ(imageRate(m.image), c.rate);
    EXPECT_EQ(imageWidth(m.image), c.width);
    EXPECT_EQ(imageHeight(m.image), c.height);
    EXPECT_STREQ(imageCompression(m.image), c.compression);
    EXPECT_EQ(imageFrameSize(trackParams(m.image)), size_t(4) * c.width * c.height);
    EXPECT_EQ(audioFrameSize(trackParams(m.image)), 0u);
    EXPECT_EQ(m.audio != nullptr, c.sound);
}

// Frame n, read in order and at random, is the ffmpeg tool's frame n in our
// layout (X, blue, green, red; bottom row first) and carries the index n.
TEST_P(PictureMovie, FramesMatchTheReferenceDecodeInAnyOrder)
{
    const PictureCase& c = GetParam();
    const std::vector<uint8_t> ref = tqtest::referenceFrames(path());
    const size_t refFrameBytes = size_t(3) * c.width * c.height;
    ASSERT_EQ(ref.size(), refFrameBytes * c.frames) << "reference decode";
    Opened m(path());
    ASSERT_NE(m.image, nullptr);

    std::vector<std::vector<uint8_t>> frames;
    for (int n = 0; n < c.frames; ++n) {
        frames.push_back(readFrame(m.image, n));
        const std::vector<uint8_t>& f = frames.back();
        ASSERT_FALSE(f.empty()) << "frame " << n;
        EXPECT_EQ(tqtest::frameIndexOfRGBX(f.data(), c.width, c.height), n);
        int worst = 0;
        long total = 0;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const uint8_t* ours = &f[(size_t(c.height - 1 - y) * c.width + x) * 4];
                const uint8_t* theirs = &ref[refFrameBytes * n + (size_t(y) * c.width + x) * 3];
                for (int ch = 0; ch < 3; ++ch) {
                    const int d = std::abs(int(ours[3 - ch]) - int(theirs[ch]));
                    worst = std::max(worst, d);
                    total += d;
                }
            }
        // Our conversion and the tool's round differently, by a few levels.
        EXPECT_LE(worst, 8) << "frame " << n;
        EXPECT_LE(double(total) / double(refFrameBytes), 1.5) << "frame " << n;
    }

    // Random order, repeats and backward jumps included, gives the same frames.
    std::vector<int> order;
    for (int round = 0; round < 3; ++round)
        for (int n = 0; n < c.frames; ++n)
            order.push_back(n);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (int n : order)
        EXPECT_TRUE(readFrame(m.image, n) == frames[size_t(n)]) << "frame " << n << " read out of order";
}

// A picture handed out (RGB bytes, a PNG file) is the ffmpeg tool's decode
// of that frame, byte for byte: after a read of it (a conversion of the
// picture held) and on its own (a decode), in any order.
TEST_P(PictureMovie, PicturesHandedOutAreTheToolsDecode)
{
    const PictureCase& c = GetParam();
    const std::vector<uint8_t> ref = tqtest::referenceFrames(path());
    const size_t bytes = size_t(3) * c.width * c.height;
    ASSERT_EQ(ref.size(), bytes * c.frames) << "reference decode";
    Opened m(path());
    ASSERT_NE(m.image, nullptr);
    std::vector<uint8_t> rgb(bytes);
    const int last = c.frames - 1;
    for (int n : {0, last, last / 2, std::min(last / 2 + 1, last), 0}) {
        if (n % 2)
            readFrame(m.image, n);  // held: converted again, not decoded
        ASSERT_EQ(readFrameRGB(m.image, n, rgb.size(), rgb.data()), 0) << "frame " << n;
        EXPECT_TRUE(std::equal(rgb.begin(), rgb.end(), ref.begin() + ptrdiff_t(bytes * n))) << "frame " << n;
    }
    EXPECT_EQ(readFrameRGB(m.image, c.frames, rgb.size(), rgb.data()), -1);
    EXPECT_EQ(readFrameRGB(m.image, 0, rgb.size() - 1, rgb.data()), -1);

    ScratchDir dir;
    const std::string png = dir.path + "/frame.png";
    ASSERT_EQ(writeFramePNG(m.image, last, png.c_str()), 0);
    EXPECT_EQ(tqtest::referenceFrames(png), std::vector<uint8_t>(ref.end() - ptrdiff_t(bytes), ref.end()));
}

TEST_P(PictureMovie, RefusesFramesOutOfRangeAndShortBuffers)
{
    const PictureCase& c = GetParam();
    Opened m(path());
    ASSERT_NE(m.image, nullptr);
    const size_t size = size_t(4) * c.width * c.height;
    std::vector<uint8_t> buf(size);
    EXPECT_EQ(readRGBXFrame(m.image, -1, size, buf.data()), -1);
    EXPECT_EQ(readRGBXFrame(m.image, c.frames, size, buf.data()), -1);
    EXPECT_EQ(readRGBXFrame(m.image, 0, size - 1, buf.data()), -1);
    EXPECT_EQ(readRGBXFrame(m.image, c.frames - 1, size, buf.data()), 0);
    EXPECT_EQ(tqtest::frameIndexOfRGBX(buf.data(), c.width, c.height), c.frames - 1);
}

// Reading frame n + 1 after frame n decodes one more frame, and a frame a
// little ahead with no key frame in between decodes on to it; any other frame
// is reached from the last key frame before it (the movies have key frames
// every 12, 10 and 8 frames; every MJPEG frame is one). The first read seeks
// the context the open analysed the file with back to the first key frame:
// the file is never opened again.
// Turned pictures are handed out as shown, as the tool turns them.
TEST(PicturesHandedOut, TurnedAsShown)
{
    for (const char* name : {"turn90.mov", "turn180.mov", "mirror.mov", "transposed.mov"}) {
        const std::vector<uint8_t> ref = tqtest::referenceFrames(tqtest::moviePath(name));
        Opened m(tqtest::moviePath(name));
        ASSERT_NE(m.image, nullptr) << name;
        std::vector<uint8_t> rgb(size_t(3) * imageWidth(m.image) * imageHeight(m.image));
        ASSERT_EQ(readFrameRGB(m.image, 1, rgb.size(), rgb.data()), 0) << name;
        ASSERT_GE(ref.size(), 2 * rgb.size()) << name;
        EXPECT_TRUE(std::equal(rgb.begin(), rgb.end(), ref.begin() + ptrdiff_t(rgb.size()))) << name;
    }
}

// A picture handed out fills its buffer exactly, whatever the width:
// libswscale's fast converters write whole blocks of pixels, past the end of
// a row of 200 or 202 pixels, and the bytes after the buffer are someone
// else's.
TEST(PicturesHandedOut, WritesNothingPastTheBuffer)
{
    constexpr size_t GUARD = 256;
    constexpr uint8_t UNTOUCHED = 0xAB;
    ScratchDir scratch;
    for (int width : {200, 202}) {
        SCOPED_TRACE(width);
        const std::string path = scratch.path + "/w" + std::to_string(width) + ".mp4";
        std::vector<uint8_t> ignored;
        ASSERT_TRUE(tqtest::runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                        "testsrc2=s=" + std::to_string(width) + "x150:r=10:d=0.3", "-c:v",
                                        "libx264", "-pix_fmt", "yuv420p", path},
                                       &ignored));
        const std::vector<uint8_t> ref = tqtest::referenceFrames(path);
        Opened m(path);
        ASSERT_NE(m.image, nullptr);
        const size_t pixels = size_t(width) * 150;
        std::vector<uint8_t> rgb(3 * pixels + GUARD, UNTOUCHED);
        ASSERT_EQ(readFrameRGB(m.image, 1, 3 * pixels, rgb.data()), 0);
        EXPECT_TRUE(std::equal(rgb.begin(), rgb.begin() + ptrdiff_t(3 * pixels), ref.begin() + ptrdiff_t(3 * pixels)));
        EXPECT_EQ(std::count(rgb.end() - GUARD, rgb.end(), UNTOUCHED), ptrdiff_t(GUARD)) << "rgb";
        std::vector<uint8_t> rgbx(4 * pixels + GUARD, UNTOUCHED);
        ASSERT_EQ(readRGBXFrame(m.image, 2, 4 * pixels, rgbx.data()), 0);
        EXPECT_EQ(std::count(rgbx.end() - GUARD, rgbx.end(), UNTOUCHED), ptrdiff_t(GUARD)) << "rgbx";
    }
}

// A PNG that cannot be written fails, leaves nothing behind and never touches
// what the path names when that is no regular file.
TEST(PicturesHandedOut, PathsThatCannotBeWritten)
{
    const uint8_t rgb[3 * 4] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9};
    ScratchDir scratch;
    const std::string dir = scratch.path + "/dir";
    mkdir(dir.c_str(), 0700);
    const std::string fifo = scratch.path + "/png.fifo";
    mkfifo(fifo.c_str(), 0600);
    for (const std::string& path : {std::string(), std::string("/nonexistent-dir/x.png"), dir, fifo,
                                    std::string("/dev/full"), std::string("/dev/null")})
        EXPECT_EQ(writeRGBPNG(path.c_str(), 2, 2, rgb), -1) << "'" << path << "'";
    EXPECT_EQ(writeRGBPNG(nullptr, 2, 2, rgb), -1);
    const std::string ok = scratch.path + "/ok.png";
    EXPECT_EQ(writeRGBPNG(ok.c_str(), 0, 2, rgb), -1);
    EXPECT_EQ(writeRGBPNG(ok.c_str(), 2, 2, nullptr), -1);
    ASSERT_EQ(writeRGBPNG(ok.c_str(), 2, 2, rgb), 0);
    EXPECT_EQ(tqtest::referenceFrames(ok), std::vector<uint8_t>(rgb, rgb + sizeof rgb));
}

TEST(FrameAccess, DecodesOnOrFromTheKeyFrameBefore)
{
    struct Step {
        int frame;
        long seeks;
        long decoded;  // frames decoded for this read
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"h264.mp4",
         {{0, 1, 1}, {1, 0, 1}, {2, 0, 1}, {20, 1, 9}, {21, 0, 1}, {23, 0, 2}, {5, 1, 6}, {29, 1, 6}, {12, 1, 1}}},
        {"mpeg1.mpg", {{0, 1, 1}, {1, 0, 1}, {15, 1, 6}, {16, 0, 1}, {18, 0, 2}, {9, 1, 10}, {24, 1, 5}}},
        {"vp8.webm", {{0, 1, 1}, {17, 1, 2}, {18, 0, 1}, {3, 1, 4}}},
        {"mjpeg.avi", {{0, 1, 1}, {7, 1, 1}, {8, 0, 1}, {2, 1, 1}}},
    };
    for (const Case& c : cases) {
        Opened m(tqtest::moviePath(c.name));
        ASSERT_NE(m.image, nullptr);
        long opens = 0, seeks = 0, decoded = 0;
        for (const Step& s : c.steps) {
            long o0 = 0, s0 = 0, d0 = 0;
            ASSERT_EQ(imageDecodeCounts(m.image, &o0, &s0, &d0), 0);
            EXPECT_EQ(tqtest::frameIndexOfRGBX(readFrame(m.image, s.frame).data(), imageWidth(m.image),
                                               imageHeight(m.image)),
                      s.frame);
            ASSERT_EQ(imageDecodeCounts(m.image, &opens, &seeks, &decoded), 0);
            EXPECT_EQ(seeks - s0, s.seeks) << c.name << " frame " << s.frame;
            EXPECT_EQ(decoded - d0, s.decoded) << c.name << " frame " << s.frame;
        }
        EXPECT_EQ(opens, 0) << c.name << ": never opened again, never restarted";
    }
}

// A jump to a frame (a seek's read) gives the bytes a plain read gives,
// decoding no more frames on the way (fewer where B-frames refer to none);
// stopped between two pictures, it leaves the decoder where it got to: a
// jump on to the frame or past it decodes on, and a frame before the one it
// was after is reached from its key frame again, whole.
TEST(FrameAccess, AJumpDecodesNoMoreAndStopsWhenAsked)
{
    struct Case {
        const char* name;
        int far, before;  // a frame far from its key frame, and one before it, after the key frame
        bool fewer;       // B-frames that nothing refers to
    } cases[] = {{"h264.mp4", 23, 21, true}, {"mpeg1.mpg", 19, 17, false}, {"vp8.webm", 15, 13, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened m(tqtest::moviePath(c.name));
        Opened ref(tqtest::moviePath(c.name));
        ASSERT_NE(m.image, nullptr);
        const int w = imageWidth(m.image), h = imageHeight(m.image);
        std::vector<uint8_t> buf(size_t(4) * w * h);
        auto counts = [&](void* image) {
            long opens = 0, seeks = 0, decoded = 0;
            imageDecodeCounts(image, &opens, &seeks, &decoded);
            return std::pair{seeks, decoded};
        };
        auto jump = [&](int n, const ReadInterrupt* interrupt) {
            return jumpToFrame(m.image, n, XBGR_BOTTOM_UP, w, h, size_t(4) * w, buf.size(), buf.data(), interrupt);
        };
        readFrame(ref.image, 0);
        readFrame(m.image, 0);
        const auto r0 = counts(ref.image);
        const std::vector<uint8_t> expected = readFrame(ref.image, c.far);
        const long plain = counts(ref.image).second - r0.second;
        const auto j0 = counts(m.image);
        ASSERT_EQ(0, jump(c.far, nullptr));
        EXPECT_EQ(expected, buf) << "frame " << c.far;
        const long jumped = counts(m.image).second - j0.second;
        EXPECT_LE(jumped, plain);
        if (c.fewer) {
            EXPECT_LT(jumped, plain);
        }

        // Stopped after two pictures, then on to the frame: decoded on, no seek.
        int asked = 0;
        ReadInterrupt afterTwo{[](void* n) { return ++*static_cast<int*>(n) >= 2; }, &asked};
        readFrame(m.image, 0);
        ASSERT_EQ(1, jump(c.far, &afterTwo));
        const auto stopped = counts(m.image);
        ASSERT_EQ(0, jump(c.far, nullptr));
        EXPECT_EQ(expected, buf);
        EXPECT_EQ(stopped.first, counts(m.image).first) << "decoded on from where it stopped";

        // Stopped again, then a frame before the one it was after.
        asked = 0;
        readFrame(m.image, 0);
        ASSERT_EQ(1, jump(c.far, &afterTwo));
        EXPECT_EQ(readFrame(ref.image, c.before), readFrame(m.image, c.before)) << "frame " << c.before;
    }
}

INSTANTIATE_TEST_SUITE_P(TestMovies, PictureMovie, ::testing::ValuesIn(PICTURE_MOVIES),
                         [](const ::testing::TestParamInfo<PictureCase>& i) {
                             std::string s = i.param.name;
                             std::replace(s.begin(), s.end(), '.', '_');
                             return s;
                         });

// ---- every test movie with sound ----

struct SoundCase {
    const char* name;
    int rate;
    int channels;
    int sampleWidth;
    bool pictures;
};

void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

const SoundCase SOUND_MOVIES[] = {
    {"mpeg1.mpg", 44100, 2, 16, true}, {"h264.mp4", 44100, 2, 16, true},   {"mjpeg.avi", 8000, 1, 16, true},
    {"vp8.webm", 44100, 2, 16, true},  {"vp9.webm", 48000, 2, 16, true},   {"sound.ogg", 44100, 2, 16, false},
    {"pcm24.mov", 8000, 1, 24, true},  {"pcm8.avi", 8000, 1, 8, true},     {"single.avi", 8000, 1, 16, true},
    {"single.mpg", 44100, 2, 16, true},
};

class SoundMovie : public ::testing::TestWithParam<SoundCase> {
protected:
    std::string path() const { return tqtest::moviePath(GetParam().name); }
};

TEST_P(SoundMovie, ReportsItsSoundTrack)
{
    const SoundCase& c = GetParam();
    Opened m(path());
    ASSERT_NE(m.audio, nullptr);
    EXPECT_EQ(m.image != nullptr, c.pictures);
    EXPECT_EQ(audioTrackRate(m.audio), c.rate);
    EXPECT_EQ(trackTimeScale(m.audio), c.rate);
    EXPECT_EQ(audioChannels(m.audio), c.channels);
    EXPECT_EQ(audioSampleWidth(m.audio), c.sampleWidth);
    EXPECT_EQ(audioFrameSize(trackParams(m.audio)), unsigned(c.sampleWidth / 8 * c.channels));
    EXPECT_EQ(imageFrameSize(trackParams(m.audio)), 0u);
    const std::vector<uint8_t> ref = tqtest::referenceSound(path(), "s16le");
    ASSERT_FALSE(ref.empty());
    EXPECT_EQ(trackLength(m.audio), int(ref.size() / 2 / size_t(c.channels)));
}

// The whole sound in one render, in each sample width, is the ffmpeg tool's
// decode converted to that width, sample for sample.
TEST_P(SoundMovie, SoundMatchesTheReferenceDecodeInEveryWidth)
{
    Opened m(path());
    ASSERT_NE(m.audio, nullptr);
    const int length = trackLength(m.audio);
    for (int bytes = 1; bytes <= 4; ++bytes) {
        const std::vector<uint8_t> ref = referenceSoundIn(path(), bytes);
        ASSERT_FALSE(ref.empty());
        EXPECT_TRUE(render(m, bytes, 0, length) == ref) << bytes << " bytes per sample";
    }
}

// Renders of consecutive spans, each image frame's as the audio process makes
// them, join into the same sound as one render; so do spans that skip ahead
// or go back.
TEST_P(SoundMovie, ConsecutiveRendersMatchOneRender)
{
    Opened m(path());
    ASSERT_NE(m.audio, nullptr);
    const int length = trackLength(m.audio);
    const size_t frameBytes = size_t(2) * audioChannels(m.audio);
    const std::vector<uint8_t> whole = render(m, 2, 0, length);
    ASSERT_EQ(whole.size(), size_t(length) * frameBytes);

    std::vector<int64_t> cuts = {0};
    if (m.image) {
        for (int k = 0; k < trackLength(m.image); ++k) {
            int a = 0;
            if (mapFrame(m.image, m.audio, k, &a) == 0 && a > cuts.back())
                cuts.push_back(a);
        }
    }
    for (int64_t step = std::max<int64_t>(1, length / 7); cuts.back() + step < length;)
        cuts.push_back(cuts.back() + step);
    cuts.push_back(length);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const std::vector<uint8_t> part = render(m, 2, cuts[i], cuts[i + 1] - cuts[i]);
        joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(joined == whole);

    const int64_t from = length / 2, count = std::min<int64_t>(length - from, 300);
    const std::vector<uint8_t> expect(whole.begin() + long(from * long(frameBytes)),
                                      whole.begin() + long((from + count) * long(frameBytes)));
    EXPECT_TRUE(render(m, 2, from, count) == expect) << "skipping ahead";
    EXPECT_TRUE(render(m, 2, from, count) == expect) << "going back";
}

// Image frame k maps to the audio frame at its presentation time, counted
// from the first sample of the sound, as ffprobe reports both times; a frame
// without a time of its own maps between its neighbours.
TEST_P(SoundMovie, MapsImageFramesByPresentationTime)
{
    const SoundCase& c = GetParam();
    Opened m(path());
    ASSERT_NE(m.audio, nullptr);
    if (!c.pictures) {
        int out = -7;
        EXPECT_EQ(mapFrame(m.image, m.audio, 0, &out), -1);
        EXPECT_EQ(out, -7);
        return;
    }
    ASSERT_NE(m.image, nullptr);
    const tqtest::StreamTimes v = tqtest::referenceTimes(path(), "v:0");
    const tqtest::StreamTimes a = tqtest::referenceTimes(path(), "a:0");
    const int frames = trackLength(m.image), length = trackLength(m.audio);
    ASSERT_EQ(int(v.pts.size()), frames);
    ASSERT_FALSE(a.pts.empty());
    ASSERT_NE(a.pts[0], tqtest::StreamTimes::NONE);
    int previous = -1;
    for (int k = 0; k < frames; ++k) {
        int out = -7;
        if (v.pts[size_t(k)] == tqtest::StreamTimes::NONE) {
            ASSERT_EQ(mapFrame(m.image, m.audio, k, &out), 0) << "frame " << k;
            EXPECT_GT(out, previous) << "frame " << k;
            previous = out;
            continue;
        }
        const double seconds = double(v.pts[size_t(k)]) * v.num / v.den - double(a.pts[0]) * a.num / a.den;
        const long expect = std::max(0L, std::lround(seconds * c.rate));
        if (expect > length) {
            EXPECT_EQ(mapFrame(m.image, m.audio, k, &out), -1) << "frame " << k;
        } else {
            ASSERT_EQ(mapFrame(m.image, m.audio, k, &out), 0) << "frame " << k;
            EXPECT_EQ(out, expect) << "frame " << k;
            EXPECT_GT(out, previous) << "frame " << k;
            previous = out;
        }
    }
    int out = -7;
    EXPECT_EQ(mapFrame(m.image, m.audio, frames, &out), -1);
    EXPECT_EQ(mapFrame(m.image, m.audio, -1, &out), -1);
    EXPECT_EQ(mapFrame(m.audio, m.image, 0, &out), -1);
    EXPECT_EQ(out, -7);
}

INSTANTIATE_TEST_SUITE_P(TestMovies, SoundMovie, ::testing::ValuesIn(SOUND_MOVIES),
                         [](const ::testing::TestParamInfo<SoundCase>& i) {
                             std::string s = i.param.name;
                             std::replace(s.begin(), s.end(), '.', '_');
                             return s;
                         });

// The index decoders that screen tests use: a picture placed in a grabbed
// window image reads like the frame buffer; anything else does not.
TEST(FrameIndexPattern, ReadsPlacedPicturesAndNothingElse)
{
    Opened m(tqtest::moviePath("mjpeg.avi"));
    ASSERT_NE(m.image, nullptr);
    const int w = imageWidth(m.image), h = imageHeight(m.image);
    const std::vector<uint8_t> f = readFrame(m.image, 5);
    ASSERT_EQ(tqtest::frameIndexOfRGBX(f.data(), w, h), 5);

    tqtest::Image img;
    img.width = 300;
    img.height = 200;
    img.pixels.assign(size_t(img.width) * img.height, 0x808080);
    const int x0 = 37, y0 = 20;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = &f[(size_t(h - 1 - y) * w + x) * 4];
            img.pixels[size_t(y0 + y) * img.width + x0 + x] = uint32_t(p[3]) << 16 | uint32_t(p[2]) << 8 | p[1];
        }
    EXPECT_EQ(tqtest::frameIndexOfImage(img, x0, y0, w, h), 5);
    EXPECT_EQ(tqtest::frameIndexOfImage(img, 200, 100, w, h), -1) << "beyond the image";
    EXPECT_EQ(tqtest::frameIndexOfImage(img, 0, 0, 30, 18), -1) << "plain grey";

    std::vector<uint8_t> flipped(f.size());
    for (int y = 0; y < h; ++y)
        memcpy(&flipped[size_t(y) * w * 4], &f[size_t(h - 1 - y) * w * 4], size_t(w) * 4);
    EXPECT_NE(tqtest::frameIndexOfRGBX(flipped.data(), w, h), 5) << "upside down";
}

// ---- rendering ----

TEST(Render, RefusesImpossibleRequests)
{
    Opened m(tqtest::moviePath("mjpeg.avi"));
    ASSERT_NE(m.audio, nullptr);
    const int length = trackLength(m.audio), ts = trackTimeScale(m.audio);
    AudioFormat format(2, 8000, 1);
    std::vector<uint8_t> buf(4000);
    size_t filled = 0;
    int64_t frames = 0;
    auto r = [&](int64_t start, int64_t count, int timeScale, size_t size, void* params, int flags = 0) {
        return renderAudio(m.movie, start, count, timeScale, flags, size, &filled, &frames, buf.data(), params);
    };
    EXPECT_EQ(r(0, 100, ts, 0, format.params), -1) << "zero-size buffer";
    EXPECT_EQ(r(0, 100, ts, 199, format.params), -1) << "buffer one byte short";
    EXPECT_EQ(r(length - 10, 11, ts, buf.size(), format.params), -1) << "past the end";
    EXPECT_EQ(r(-1, 10, ts, buf.size(), format.params), -1) << "before the start";
    EXPECT_EQ(r(0, 10, 0, buf.size(), format.params), -1) << "no time scale";
    EXPECT_EQ(r(0, 10, ts, buf.size(), format.params, 1), -1) << "flags";
    void* empty = nullptr;
    createParams(&empty);
    EXPECT_EQ(r(0, 10, ts, buf.size(), empty), -1) << "a list without sound";
    destroyParams(empty);

    // The sound's last frames and an empty span at its end still render.
    ASSERT_EQ(r(length - 10, 10, ts, buf.size(), format.params), 0);
    EXPECT_EQ(filled, 20u);
    EXPECT_EQ(frames, 10);
    int16_t last;
    memcpy(&last, &buf[18], 2);
    EXPECT_EQ(last, (length - 1) * 6 - 28800) << "the PCM ramp's last sample";
    EXPECT_EQ(r(length, 0, ts, buf.size(), format.params), 0);
    EXPECT_EQ(filled, 0u);
}

// Another rate and channel count than the track's, and a time scale that is
// not the track's: the span is the same time, converted.
TEST(Render, ConvertsRateAndChannels)
{
    Opened m(tqtest::moviePath("mjpeg.avi"));
    ASSERT_NE(m.audio, nullptr);
    AudioFormat format(2, 16000, 2);
    const int64_t start = 2000, count = 400;  // in 1/4000 s: 0.5 s to 0.6 s
    std::vector<int16_t> buf(size_t(count) * 4 * 2);
    size_t filled = 0;
    int64_t frames = 0;
    ASSERT_EQ(renderAudio(m.movie, start, count, 4000, 0, buf.size() * 2, &filled, &frames, buf.data(),
                          format.params),
              0);
    ASSERT_EQ(frames, count * 4);
    EXPECT_EQ(filled, size_t(frames) * 4);
    // The ramp rises 6 per 8000 Hz sample, 3 per 16000 Hz frame; the resampler
    // spreads mono over two channels at -3 dB each.
    int worst = 0;
    for (int64_t i = 0; i < frames; ++i) {
        EXPECT_EQ(buf[size_t(2 * i)], buf[size_t(2 * i + 1)]) << "both channels alike";
        const double ramp = (8000.0 * 0.5 + double(i) / 2) * 6 - 28800;
        worst = std::max(worst, int(std::abs(buf[size_t(2 * i)] / M_SQRT1_2 - ramp)));
    }
    EXPECT_LE(worst, 6) << "within one sample of the ramp";
}

TEST(Params, DescribeSoundAndPictures)
{
    struct Case {
        int bytes;
        double rate;
        int channels;
        int status;
        unsigned frameSize;
    } cases[] = {
        {1, 8000, 1, 0, 1},   {2, 44100, 2, 0, 4}, {3, 48000, 2, 0, 6},  {4, 22050, 6, 0, 24},
        {0, 44100, 2, -1, 0}, {5, 44100, 2, -1, 0}, {2, 0, 2, -1, 0},    {2, NAN, 2, -1, 0},
        {2, 44100, 0, -1, 0},
    };
    for (const Case& c : cases) {
        void* p = nullptr;
        ASSERT_EQ(createParams(&p), 0);
        EXPECT_EQ(audioFrameSize(p), 0u);
        EXPECT_EQ(imageFrameSize(p), 0u);
        EXPECT_EQ(setAudioDefaults(p, c.bytes, c.rate, c.channels), c.status) << c.bytes << " " << c.channels;
        EXPECT_EQ(audioFrameSize(p), c.frameSize) << c.bytes << " " << c.channels;
        EXPECT_EQ(imageFrameSize(p), 0u);
        EXPECT_EQ(destroyParams(p), 0);
    }
}

// ---- odd files ----

TEST(OddMovies, TruncatedFileKeepsItsIndexButNotItsFrames)
{
    Opened m(tqtest::moviePath("truncated.mp4"));
    ASSERT_NE(m.image, nullptr);
    EXPECT_EQ(trackLength(m.image), 30);
    int status = 0;
    std::vector<uint8_t> f = readFrame(m.image, 0, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(tqtest::frameIndexOfRGBX(f.data(), 160, 120), 0);
    for (int n : {29, 20, 15}) {
        readFrame(m.image, n, &status);
        EXPECT_EQ(status, -1) << "frame " << n;
    }
    f = readFrame(m.image, 1, &status);
    ASSERT_EQ(status, 0) << "the readable part after failures";
    EXPECT_EQ(tqtest::frameIndexOfRGBX(f.data(), 160, 120), 1);

    // The sound ends where the file does: the late frames map past it.
    ASSERT_NE(m.audio, nullptr);
    const int length = trackLength(m.audio);
    EXPECT_GT(length, 0);
    EXPECT_LT(length, 44100 / 2);
    int out = 0;
    EXPECT_EQ(mapFrame(m.image, m.audio, 29, &out), -1);
    EXPECT_EQ(render(m, 2, 0, length).size(), size_t(length) * 4);
    EXPECT_TRUE(render(m, 2, length - 10, 20).empty());
}

TEST(OddMovies, ImageTrackWithoutFrames)
{
    Opened m(tqtest::moviePath("noframes.mkv"));
    ASSERT_NE(m.image, nullptr);
    EXPECT_EQ(trackLength(m.image), 0);
    const double rate = imageRate(m.image);
    EXPECT_TRUE(std::isfinite(rate) && rate > 0) << rate;
    int status = 0;
    readFrame(m.image, 0, &status);
    EXPECT_EQ(status, -1);
    int out = 0;
    ASSERT_NE(m.audio, nullptr);
    EXPECT_EQ(mapFrame(m.image, m.audio, 0, &out), -1);
}

// ---- extreme times ----


// Matroska elements: the ID's own bytes, an 8-byte size, the payload.
std::string ebml(std::initializer_list<uint8_t> id, const std::string& payload)
{
    std::string e(id.begin(), id.end());
    e += char(0x01);
    for (int shift = 48; shift >= 0; shift -= 8)
        e += char(uint64_t(payload.size()) >> shift);
    return e + payload;
}
std::string ebmlUint(std::initializer_list<uint8_t> id, uint64_t v)
{
    std::string b;
    for (int shift = 56; shift >= 0; shift -= 8)
        b += char(v >> shift);
    return ebml(id, b);
}
std::string ebmlFloat(std::initializer_list<uint8_t> id, double v)
{
    uint64_t bits;
    memcpy(&bits, &v, 8);
    return ebmlUint(id, bits);
}
// A key-frame block of track `track` (1 or 2) at `offset` from its cluster's time.
std::string simpleBlock(int track, int16_t offset, const std::string& data)
{
    std::string b = {char(0x80 | track), char(uint16_t(offset) >> 8), char(offset & 0xff), char(0x80)};
    return ebml({0xA3}, b + data);
}

// A Matroska file whose time unit is 999999999 ns: 0.1 s of 8000 Hz mono PCM
// at `soundTime` units, and three 16 x 16 JPEG pictures one unit apart from
// `pictureTime` on.
std::string extremeTimesMovie(uint64_t soundTime, uint64_t pictureTime)
{
    std::vector<uint8_t> jpeg;
    if (!tqtest::runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                             "color=c=red:s=16x16", "-frames:v", "1", "-c:v", "mjpeg", "-pix_fmt", "yuvj420p",
                             "-f", "mjpeg", "-"},
                            &jpeg) ||
        jpeg.empty())
        return {};
    const std::string picture(jpeg.begin(), jpeg.end());
    const std::string header = ebml({0x1A, 0x45, 0xDF, 0xA3}, ebml({0x42, 0x82}, "matroska") +
                                                                    ebmlUint({0x42, 0x87}, 2) +
                                                                    ebmlUint({0x42, 0x85}, 2));
    const std::string info = ebml({0x15, 0x49, 0xA9, 0x66}, ebmlUint({0x2A, 0xD7, 0xB1}, 999999999));
    const std::string video = ebml({0xAE}, ebmlUint({0xD7}, 1) + ebmlUint({0x73, 0xC5}, 1) + ebmlUint({0x83}, 1) +
                                               ebml({0x86}, "V_MJPEG") +
                                               ebml({0xE0}, ebmlUint({0xB0}, 16) + ebmlUint({0xBA}, 16)));
    const std::string audio =
        ebml({0xAE}, ebmlUint({0xD7}, 2) + ebmlUint({0x73, 0xC5}, 2) + ebmlUint({0x83}, 2) +
                         ebml({0x86}, "A_PCM/INT/LIT") +
                         ebml({0xE1}, ebmlFloat({0xB5}, 8000) + ebmlUint({0x9F}, 1) + ebmlUint({0x62, 0x64}, 16)));
    const std::string tracks = ebml({0x16, 0x54, 0xAE, 0x6B}, video + audio);
    const std::initializer_list<uint8_t> CLUSTER = {0x1F, 0x43, 0xB6, 0x75}, TIME = {0xE7};
    std::string pictures = ebmlUint(TIME, pictureTime);
    for (int16_t n = 0; n < 3; ++n)
        pictures += simpleBlock(1, n, picture);
    const std::string sound = ebmlUint(TIME, soundTime) + simpleBlock(2, 0, std::string(1600, '\0'));
    return header + ebml({0x18, 0x53, 0x80, 0x67}, info + tracks + ebml(CLUSTER, sound) + ebml(CLUSTER, pictures));
}

// Times near the limit of 64 bits, in a time base near 1 s, map by the
// difference of the two times: a product of either time with the time bases
// and the sample rate does not fit in 128 bits.
TEST(ExtremeTimes, MapFramesWithoutOverflow)
{
    const uint64_t FAR = uint64_t(1) << 62;
    const struct Case {
        uint64_t soundTime;
        uint64_t pictureTime;
        std::vector<int> mapped;  // of frames 0, 1, 2; -1 past the sound's end
    } cases[] = {
        {FAR, FAR, {0, -1, -1}},  // together; a unit later is past the 0.1 s of sound
        {0, FAR, {-1, -1, -1}},   // pictures long after the sound
        {FAR, 0, {0, 0, 0}},      // pictures long before the sound
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        const std::string movie = extremeTimesMovie(c.soundTime, c.pictureTime);
        ASSERT_FALSE(movie.empty());
        EXPECT_LT(movie.size(), 4096u);
        Opened m(dir.write("extreme.mkv", movie));
        ASSERT_NE(m.image, nullptr);
        ASSERT_NE(m.audio, nullptr);
        ASSERT_EQ(trackLength(m.image), 3);
        EXPECT_EQ(trackLength(m.audio), 800);
        EXPECT_FALSE(readFrame(m.image, 2).empty());
        for (int k = 0; k < 3; ++k) {
            int out = -7;
            const int expect = c.mapped[size_t(k)];
            EXPECT_EQ(mapFrame(m.image, m.audio, k, &out), expect < 0 ? -1 : 0) << c.soundTime << " frame " << k;
            EXPECT_EQ(out, expect < 0 ? -7 : expect) << c.soundTime << " frame " << k;
        }
        EXPECT_EQ(render(m, 2, 0, 800).size(), 1600u);
    }
}

// ---- hostile names and files ----

// Runs `body` in a child process and gives its exit status, or -1 when it
// had not ended after `seconds` (it is then killed). The child's standard
// input is a pipe that never delivers anything.
int inChild(const std::function<int()>& body, int seconds)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -2;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], 0);
        _exit(body());
    }
    close(fds[0]);
    int status = 0;
    const double end = tqtest::nowMs() + seconds * 1000.0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (tqtest::nowMs() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(fds[1]);
            return -1;
        }
        usleep(2000);
    }
    close(fds[1]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

class HostileFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tqmovie-hostile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Whatever opens this FIFO to read blocks, and the test times out.
        trap = dir + "/trap.mpg";
        ASSERT_EQ(mkfifo(trap.c_str(), 0600), 0);
    }
    void TearDown() override
    {
        std::vector<uint8_t> ignored;
        tqtest::runProgram({"rm", "-rf", dir}, &ignored);
    }
    std::string write(const std::string& name, const std::string& content)
    {
        const std::string p = dir + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::string copyOf(const std::string& movie, const std::string& name)
    {
        std::ifstream in(tqtest::moviePath(movie), std::ios::binary);
        return write(name, std::string(std::istreambuf_iterator<char>(in), {}));
    }
    // 0 when the name is refused at once by both isMovieFile and openMovie.
    int refusedQuickly(const std::string& path)
    {
        return inChild(
            [&] {
                void* movie = nullptr;
                if (isMovieFile(path.c_str()) != 0)
                    return 1;
                if (openMovie(path.c_str(), READ_ONLY, &movie) != -1 || movie)
                    return 2;
                return 0;
            },
            10);
    }

    std::string dir;
    std::string trap;
};

TEST_F(HostileFiles, NamesThatAreNotLocalFilesAreRefused)
{
    // A listener that would see any attempt to fetch the URL.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/movie.mpg";

    const std::string movie = tqtest::moviePath("mpeg1.mpg");
    for (const std::string& name : {std::string("pipe:0"), "concat:" + movie + "|" + movie,
                                    "subfile,,start,0,end,0,,:" + movie, url, "file:" + movie})
        EXPECT_EQ(refusedQuickly(name), 0) << name;
    EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "a connection was made";
    close(listener);

    // Each such name is a local file like any other.
    for (const std::string& name : {std::string("pipe:0"), std::string("concat:a.mpg|b.mpg"),
                                    std::string("subfile,,start,0,end,0,,:x.mpg")}) {
        copyOf("mpeg1.mpg", name);
        const int status = inChild(
            [&] {
                if (chdir(dir.c_str()) != 0)
                    return 2;
                Opened m(name);
                return m.image && trackLength(m.image) == 25 &&
                               tqtest::frameIndexOfRGBX(readFrame(m.image, 3).data(), 160, 120) == 3
                           ? 0
                           : 1;
            },
            10);
        EXPECT_EQ(status, 0) << name;
    }
}

TEST_F(HostileFiles, FilesThatAreNotMoviesAreRefusedWithoutBlocking)
{
    const std::string movieRel = "trap.mpg";
    std::vector<std::string> paths = {
        trap,
        "/dev/zero",
        "/dev/null",
        dir,
        tqtest::moviePath("empty.mov"),
        tqtest::moviePath("text.txt"),
        write("list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + movieRel +
                               "\n#EXTINF:1.0,\n" + trap + "\n#EXT-X-ENDLIST\n"),
        write("list.ffconcat", "ffconcat version 1.0\nfile '" + movieRel + "'\nfile '" + trap + "'\n"),
        write("refs.sdp", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\n"
                          "m=video 5004 RTP/AVP 96\na=rtpmap:96 MP4V-ES/90000\n"),
    };
    // An image-sequence name holding a picture, beside frames that would block.
    paths.push_back(copyOf("still.png", "img%03d.png"));
    for (const char* n : {"img000.png", "img001.png", "img002.png"})
        ASSERT_EQ(mkfifo((dir + "/" + n).c_str(), 0600), 0);
    for (const std::string& p : paths)
        EXPECT_EQ(refusedQuickly(p), 0) << p;
}

// The head of a program stream padded with zeros to 2 GB (sparse): the open
// and every later call return quickly, the zeros counting as the unreadable
// rest of a cut file. (Before the reads had a budget: 43 s to open, 20 s for
// the sound.) A real movie longer than the budget still counts every frame.
TEST_F(HostileFiles, PaddedProgramStreamAnswersQuickly)
{
    std::ifstream in(tqtest::moviePath("mpeg1.mpg"), std::ios::binary);
    std::string head(26 * 1024, '\0');
    ASSERT_TRUE(in.read(&head[0], long(head.size())));
    const std::string padded = write("padded.mpg", head);
    ASSERT_EQ(truncate(padded.c_str(), off_t(2) << 30), 0);

    const double BOUND_MS = 5000;  // each call; about 0.3 s here
    double worst = 0;
    auto timed = [&](const char* what, const std::function<void()>& call) {
        const double t0 = tqtest::nowMs();
        call();
        const double ms = tqtest::nowMs() - t0;
        worst = std::max(worst, ms);
        EXPECT_LT(ms, BOUND_MS) << what;
    };
    void* movie = nullptr;
    timed("isMovieFile", [&] { isMovieFile(padded.c_str()); });
    timed("openMovie", [&] { openMovie(padded.c_str(), READ_ONLY, &movie); });
    ASSERT_NE(movie, nullptr);
    void *image = nullptr, *audio = nullptr;
    int frames = 0, length = 0;
    timed("image track", [&] { findTrack(movie, IMAGE_MEDIUM, &image); });
    timed("frame count", [&] { frames = trackLength(image); });
    EXPECT_GT(frames, 0);
    EXPECT_LT(frames, 25);
    timed("first frame", [&] { EXPECT_EQ(tqtest::frameIndexOfRGBX(readFrame(image, 0).data(), 160, 120), 0); });
    timed("frame past the head", [&] { readFrame(image, frames - 1); });
    timed("sound track", [&] { findTrack(movie, AUDIO_MEDIUM, &audio); });
    ASSERT_NE(audio, nullptr);
    timed("sound length", [&] { length = trackLength(audio); });
    EXPECT_GT(length, 0);
    timed("map the last frame", [&] {
        int out = 0;
        mapFrame(image, audio, frames - 1, &out);
    });
    timed("close", [&] { closeMovie(movie); });
    RecordProperty("slowestCallMs", int(worst));

    const std::string path = dir + "/long.mpg";
    std::vector<uint8_t> ignored;
    ASSERT_TRUE(tqtest::runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-stream_loop", "399", "-i",
                                    tqtest::moviePath("mpeg1.mpg"), "-c", "copy", "-f", "mpeg", path},
                                   &ignored));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_GT(st.st_size, 16 << 20) << "longer than the budget";
    Opened m(path);
    ASSERT_NE(m.image, nullptr);
    EXPECT_EQ(trackLength(m.image), 400 * 25);
    EXPECT_EQ(tqtest::frameIndexOfRGBX(readFrame(m.image, 400 * 25 - 1).data(), 160, 120), 24);
}

// ---- two processes on one open movie ----

// The application reads frames while a forked audio process renders sound
// and reads frames too, on the same handle: both get what reading alone gives.
// Runs work(childSeed) in a forked child while this process runs
// work(parentSeed), as the audio process and the application do. What each
// returned (the child's up to 100), the child's -1 when it did not exit.
std::pair<int, int> inBothProcesses(const std::function<int(unsigned)>& work, unsigned childSeed, unsigned parentSeed)
{
    const pid_t child = fork();
    if (child == 0)
        _exit(std::min(work(childSeed), 100));
    const int parent = work(parentSeed);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return {-1, parent};
    return {WEXITSTATUS(status), parent};
}

TEST(TwoProcesses, ReadTheSameOpenMovieAtOnce)
{
    const std::string path = tqtest::moviePath("h264.mp4");
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> sound;
    int length = 0;
    {
        Opened alone(path);
        ASSERT_NE(alone.audio, nullptr);
        for (int n = 0; n < trackLength(alone.image); ++n)
            frames.push_back(readFrame(alone.image, n));
        length = trackLength(alone.audio);
        sound = render(alone, 2, 0, length);
        ASSERT_FALSE(sound.empty());
    }

    Opened m(path);
    ASSERT_NE(m.audio, nullptr);
    const int count = int(frames.size());
    // Both processes start with the handle half-way through its reading.
    ASSERT_EQ(readFrame(m.image, 4), frames[4]);
    ASSERT_FALSE(render(m, 2, 0, 1000).empty());

    // Frames in a shuffled order, and the sound in spans of 735 frames.
    auto work = [&](unsigned seed) {
        int wrong = 0;
        std::vector<int> order;
        for (int n = 0; n < count; ++n)
            order.push_back(n);
        for (int round = 0; round < 4; ++round) {
            std::shuffle(order.begin(), order.end(), std::mt19937(seed + round));
            for (size_t i = 0; i < order.size(); ++i) {
                wrong += readFrame(m.image, order[i]) != frames[size_t(order[i])];
                const int64_t start = int64_t(i) * 735 % (length - 735);
                const std::vector<uint8_t> part = render(m, 2, start, 735);
                wrong += part.size() != 735 * 4 || memcmp(part.data(), &sound[size_t(start) * 4], part.size()) != 0;
            }
        }
        return wrong;
    };
    const auto [childWrong, parentWrong] = inBothProcesses(work, 100, 200);
    EXPECT_EQ(childWrong, 0) << "wrong reads in the child";
    EXPECT_EQ(parentWrong, 0) << "wrong reads in the parent";
}

// Pictures above 1080p are decoded with FFmpeg's own threads, which a forked
// process does not have: it reads them with a decoder of its own, closes the
// movie without waiting for threads that are not there, and the application
// reads on.
TEST(TwoProcesses, ForkedProcessReadsLargePicturesWithADecoderOfItsOwn)
{
    ScratchDir dir;
    const std::string path = dir.path + "/large.mp4";
    std::vector<uint8_t> ignored;
    ASSERT_TRUE(tqtest::runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                    "testsrc2=size=2048x1152:rate=30", "-frames:v", "12", "-c:v", "libx264",
                                    "-preset", "ultrafast", "-g", "6", "-pix_fmt", "yuv420p", path},
                                   &ignored));
    Opened m(path);
    ASSERT_NE(m.image, nullptr);
    std::vector<std::vector<uint8_t>> frames;
    for (int n = 0; n < 12; ++n) {
        frames.push_back(readFrame(m.image, n));
        ASSERT_FALSE(frames.back().empty()) << "frame " << n;
    }
    ASSERT_FALSE(readFrame(m.image, 4).empty());  // the decoder's threads are at work in the middle
    const int status = inChild(
        [&] {
            int wrong = 0;
            for (const int n : {5, 9, 0, 11, 2})
                wrong += readFrame(m.image, n) != frames[size_t(n)];
            return closeMovie(m.movie) == 0 ? wrong : 100;
        },
        60);
    EXPECT_EQ(status, 0) << "-1: the child hung";
    EXPECT_TRUE(readFrame(m.image, 5) == frames[5]);
}

// ---- the index completed in the background ----

// What a process learns of a long program stream: whether the count was
// complete when it started, the frame count, every frame's audio frame, and
// the index its last picture carries.
std::vector<int> survey(const Opened& m)
{
    int complete = 0;
    trackLengthSoFar(m.image, &complete);
    std::vector<int> seen = {complete};
    const int frames = trackLength(m.image);
    seen.push_back(frames);
    for (int k = 0; k <= frames; ++k) {
        int out = -7;
        seen.push_back(mapFrame(m.image, m.audio, k, &out) == 0 ? out : -1);
    }
    seen.push_back(tqtest::frameIndexOfRGBX(readFrame(m.image, frames - 1).data(), 160, 120));
    return seen;
}

// A process forked while the worker is still indexing finds the index as far
// as it had come and completes it itself: it counts, maps and reads as the
// application does once the worker is done.
TEST(BackgroundIndex, ForkedProcessCompletesAPartialIndex)
{
    ScratchDir dir;
    const std::string path = dir.path + "/long.mpg";
    std::vector<uint8_t> ignored;
    ASSERT_TRUE(tqtest::runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-stream_loop", "199", "-i",
                                    tqtest::moviePath("mpeg1.mpg"), "-c", "copy", "-f", "mpeg", path},
                                   &ignored));
    holdIndexWorkers(true);  // the index stays as the open left it until the child has looked
    Opened m(path);
    ASSERT_NE(m.audio, nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::vector<int> seen = survey(m);
        const size_t bytes = seen.size() * sizeof(int);
        _exit(write(fds[1], seen.data(), bytes) == ssize_t(bytes) ? 0 : 1);
    }
    close(fds[1]);
    std::vector<int> theirs;
    int v;
    while (read(fds[0], &v, sizeof v) == ssize_t(sizeof v))
        theirs.push_back(v);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    holdIndexWorkers(false);

    const std::vector<int> ours = survey(m);
    ASSERT_GE(ours.size(), 5u);
    EXPECT_EQ(ours[1], 5000);
    EXPECT_EQ(ours[ours.size() - 1], 24) << "the last picture";
    EXPECT_EQ(ours[ours.size() - 2], -1) << "no frame after the last";
    EXPECT_EQ(ours[2], 0);
    ASSERT_EQ(theirs.size(), ours.size());
    EXPECT_EQ(theirs[0], 0) << "the child saw a partial index";
    EXPECT_TRUE(std::equal(theirs.begin() + 1, theirs.end(), ours.begin() + 1));
}

// A load (the open and the first picture) parses the file once: the first
// picture is read through the context the open analysed it with. The rest of
// the index is read through a context of the worker's own, or, while the
// worker is held, of the first call that needs it; either reads on from where
// the open stopped, and the index comes out whole.
TEST(BackgroundIndex, LoadParsesTheFileOnceAndTheIndexReadsOn)
{
    constexpr int COPIES = 200;
    struct Case {
        const char* source;
        int frames;  // of the source; each copy shows the source's frame numbers
        const char* format;
        const char* name;
    } cases[] = {
        {"mpeg1.mpg", 25, "mpeg", "long.mpg"}, {"h264.mp4", 30, "mp4", "long.mp4"},
        {"h264.mp4", 30, "mpegts", "long.ts"}, {"vp8.webm", 24, "webm", "long.webm"},
        {"mjpeg.avi", 12, "avi", "long.avi"}, {"h264.mp4", 30, "matroska", "long.mkv"},
        {"h264.mp4", 30, "flv", "long.flv"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.path + "/" + c.name;
        std::vector<uint8_t> ignored;
        ASSERT_TRUE(tqtest::runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-stream_loop",
                                        std::to_string(COPIES - 1), "-i", tqtest::moviePath(c.source), "-an", "-c",
                                        "copy", "-f", c.format, path},
                                       &ignored));
        const int frames = c.frames * COPIES;
        for (const bool held : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (held ? ", worker held" : ""));
            holdIndexWorkers(held);
            void* movie = nullptr;
            void* image = nullptr;
            ASSERT_EQ(openMovie(path.c_str(), READ_ONLY, &movie), 0);
            ASSERT_EQ(findTrack(movie, IMAGE_MEDIUM, &image), 0);
            const int width = imageWidth(image), height = imageHeight(image);
            auto shown = [&](int n) { return tqtest::frameIndexOfRGBX(readFrame(image, n).data(), width, height); };
            EXPECT_EQ(shown(0), 0);
            long byCalls = 0, byWorker = 0, opens = 0, seeks = 0, decoded = 0;
            ASSERT_EQ(demuxerOpens(movie, &byCalls, &byWorker), 0);
            ASSERT_EQ(imageDecodeCounts(image, &opens, &seeks, &decoded), 0);
            EXPECT_EQ(byCalls, 1) << "the load parsed the file more than once";
            EXPECT_EQ(opens, 0);
            if (held) {
                // The call that needs the end of the index opens a context to read on with.
                EXPECT_EQ(shown(frames - 1), (frames - 1) % c.frames);
                ASSERT_EQ(demuxerOpens(movie, &byCalls, &byWorker), 0);
                EXPECT_EQ(byCalls, 2);
                EXPECT_EQ(byWorker, 0);
                holdIndexWorkers(false);
            } else {
                for (const double end = tqtest::nowMs() + 30000; byWorker == 0 && tqtest::nowMs() < end;) {
                    usleep(1000);
                    ASSERT_EQ(demuxerOpens(movie, &byCalls, &byWorker), 0);
                }
                EXPECT_EQ(byWorker, 1) << "the worker reads on with a context of its own";
            }
            EXPECT_EQ(trackLength(image), frames);
            for (const int n : {frames / 2 + 7, frames - 1, 1, c.frames * 150 + 3})
                EXPECT_EQ(shown(n), n % c.frames) << "frame " << n;
            int status = 0;
            readFrame(image, frames, &status);
            EXPECT_EQ(status, -1) << "no frame after the last";
            closeMovie(movie);
        }
    }
}

// ---- renders far from where decoding is ----

// Ten seconds of sound in each container and codec, long enough to seek in.
// A render after a seek is the same span of one render from the start, each
// 16-bit sample within `steps` steps, the whole span shifted by at most
// `shift` audio frames.
struct SeekCase {
    const char* name;
    std::vector<std::string> codecs;
    int steps;
    int shift;
};

void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.name; }

const SeekCase SEEK_MOVIES[] = {
    // FFmpeg's fixed-point MP2 decoder carries the remainder of its rounding
    // from sample to sample, which a seek starts afresh: the samples it gives
    // may differ by one step, and never by more.
    {"mp2.mpg", {"-c:v", "mpeg1video", "-c:a", "mp2", "-b:a", "192k", "-f", "mpeg"}, 1, 0},
    // AAC's noise substitution draws from a generator that runs through the
    // whole stream; without it, AAC settles within a frame.
    {"aac.mp4", {"-c:v", "mjpeg", "-c:a", "aac", "-aac_pns", "0", "-b:a", "128k"}, 0, 0},
    {"pcm.avi", {"-c:v", "mjpeg", "-c:a", "pcm_s16le"}, 0, 0},
    {"mp3.avi", {"-c:v", "mjpeg", "-c:a", "libmp3lame", "-b:a", "128k"}, 0, 0},
    // Matroska's clock ticks in milliseconds; AAC frames are all of one
    // length, which places them exactly all the same.
    {"aac.mkv", {"-c:v", "mjpeg", "-c:a", "aac", "-aac_pns", "0", "-b:a", "128k"}, 0, 0},
    // Vorbis and Opus frames vary in length, and are placed within the tick:
    // 45 frames at 44.1 kHz, 48 at 48 kHz.
    {"vorbis.mkv", {"-c:v", "mjpeg", "-c:a", "libvorbis"}, 0, 45},
    {"opus.mkv", {"-c:v", "mjpeg", "-c:a", "libopus", "-ar", "48000"}, 0, 48},
};

// The sound of `m` at `rate` from audio frame `start` of that rate, in 16-bit
// samples, as the audio process renders it: its time scale is the rate. Empty
// on failure.
std::vector<int16_t> renderAt(const Opened& m, int rate, int64_t start, int64_t count)
{
    const int channels = audioChannels(m.audio);
    AudioFormat format(2, rate, channels);
    std::vector<int16_t> buf(size_t(count) * size_t(channels));
    size_t filled = 0;
    int64_t frames = 0;
    if (renderAudio(m.movie, start, count, rate, 0, buf.size() * 2 + 1, &filled, &frames, buf.data(),
                    format.params) != 0)
        return {};
    EXPECT_EQ(frames, count);
    EXPECT_EQ(filled, buf.size() * 2);
    return buf;
}

// Whether `got`, rendered from audio frame `from`, is that span of `whole`,
// shifted by up to c.shift frames, within c.steps; frames shifted past the
// end of the sound are silence.
::testing::AssertionResult sameSpan(const std::vector<int16_t>& whole, const std::vector<int16_t>& got, int64_t from,
                                    int channels, const SeekCase& c)
{
    if (got.empty())
        return ::testing::AssertionFailure() << "nothing rendered";
    const int64_t frames = int64_t(got.size()) / channels, length = int64_t(whole.size()) / channels;
    auto differs = [&](int64_t shift, int64_t i, int ch) {
        const int64_t j = from + shift + i;
        const int expect = j < length ? whole[size_t(j * channels + ch)] : 0;
        return j < 0 || std::abs(got[size_t(i * channels + ch)] - expect) > c.steps;
    };
    int64_t firstDifference = -1;
    for (int64_t shift = -c.shift; shift <= c.shift; ++shift) {
        int64_t i = 0;
        for (; i < frames; ++i) {
            if (differs(shift, i, 0) || (channels > 1 && differs(shift, i, channels - 1)))
                break;
        }
        if (i == frames)
            return ::testing::AssertionSuccess();
        if (shift == 0)
            firstDifference = i;
    }
    return ::testing::AssertionFailure() << "unlike the render from the start, first at frame " << firstDifference
                                         << " of " << frames << " (not shifted)";
}

struct SoundWork {
    long seeks = 0;
    long decoded = 0;
};

SoundWork soundWork(const Opened& m)
{
    SoundWork w;
    EXPECT_EQ(soundDecodeCounts(m.movie, &w.seeks, &w.decoded), 0);
    return w;
}

// While it lives, seeking the sound fails.
struct SeeksRefused {
    SeeksRefused() { refuseSoundSeeks(true); }
    ~SeeksRefused() { refuseSoundSeeks(false); }
    SeeksRefused(const SeeksRefused&) = delete;
    SeeksRefused& operator=(const SeeksRefused&) = delete;
};

// The movie of a seek case, made by the ffmpeg tool on first use, in a
// scratch directory removed at exit.
std::string seekMovie(const SeekCase& c)
{
    static const ScratchDir dir;
    const std::string path = dir.path + "/" + c.name;
    if (access(path.c_str(), R_OK) == 0)
        return path;
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc2=size=64x48:rate=25:duration=10", "-f", "lavfi", "-i",
                                     "aevalsrc='0.5*sin(2*PI*(200*t+40*t*t))|0.4*sin(2*PI*330*t)*"
                                     "(0.6+0.4*sin(2*PI*1.3*t))':s=44100:d=10:c=stereo"};
    argv.insert(argv.end(), c.codecs.begin(), c.codecs.end());
    argv.push_back(path);
    std::vector<uint8_t> ignored;
    tqtest::runProgram(argv, &ignored);
    return path;
}

class SeekMovie : public ::testing::TestWithParam<SeekCase> {
protected:
    std::string path() const { return seekMovie(GetParam()); }
};

// A render far from where the last one ended seeks, decoding a fraction of
// what decoding from the first sample would; renders just after it decode on.
// Either way the sound is that of one render from the start, up to its end.
TEST_P(SeekMovie, RendersAnywhereMatchOneRenderFromTheStart)
{
    const SeekCase& c = GetParam();
    Opened ref(path());
    ASSERT_NE(ref.audio, nullptr) << "the ffmpeg tool made no " << c.name;
    const int rate = trackTimeScale(ref.audio), channels = audioChannels(ref.audio);
    const int64_t length = trackLength(ref.audio);
    const std::vector<int16_t> whole = renderAt(ref, rate, 0, length);
    ASSERT_EQ(int64_t(whole.size()), length * channels);

    // A fresh movie, whose sound nothing has counted.
    Opened m(path());
    ASSERT_FALSE(renderAt(m, rate, 0, rate / 10).empty());
    const struct {
        const char* what;
        double at;  // seconds; below 0, before the end
        double seconds;
        int pieces;
        bool seeks;
    } jumps[] = {
        {"far ahead of a render at the start", 6.0, 0.5, 1, true},
        {"on from there, a picture's share at a time", 6.5, 0.4, 10, false},
        {"a little ahead", 7.5, 0.3, 1, false},
        {"back", 4.0, 0.5, 1, true},
        {"far ahead again", 8.5, 0.5, 1, true},
        {"back to near the start, decoding from it", 0.5, 0.3, 1, false},
        {"the very end", -0.5, 0.5, 1, true},
    };
    for (const auto& jump : jumps) {
        const int64_t from = jump.at < 0 ? length + std::lround(jump.at * rate) : std::lround(jump.at * rate);
        const int64_t count = std::lround(jump.seconds * rate), piece = count / jump.pieces;
        const SoundWork before = soundWork(m);
        std::vector<int16_t> got;
        for (int64_t done = 0; done < count; done += piece) {
            const std::vector<int16_t> part = renderAt(m, rate, from + done, std::min(piece, count - done));
            ASSERT_FALSE(part.empty()) << jump.what;
            got.insert(got.end(), part.begin(), part.end());
        }
        const SoundWork after = soundWork(m);
        EXPECT_TRUE(sameSpan(whole, got, from, channels, c)) << jump.what;
        EXPECT_EQ(after.seeks > before.seeks, jump.seeks) << jump.what;
        // Within a tick of the end, times cannot tell whether the sound lasts
        // that long, and it is counted from the first sample.
        if (jump.seeks && !(jump.at < 0 && c.shift > 0)) {
            EXPECT_LT(after.decoded - before.decoded, (from + count) / 2) << jump.what;
        }
    }
    EXPECT_TRUE(renderAt(m, rate, length - rate / 10, rate / 5).empty()) << "past the end";
    EXPECT_TRUE(renderAt(m, rate, 2 * length, rate / 10).empty()) << "far past the end";
    size_t filled = 1;
    AudioFormat format(2, rate, channels);
    std::vector<int16_t> buf(4);
    EXPECT_EQ(renderAudio(m.movie, length, 0, rate, 0, 8, &filled, nullptr, buf.data(), format.params), 0)
        << "an empty span at the end";
    EXPECT_EQ(filled, 0u);
}

// Where the sound cannot be seeked, renders anywhere decode from the first
// sample, and match one render from the start exactly.
TEST_P(SeekMovie, WithoutSeeksRendersDecodeFromTheStart)
{
    SeeksRefused refused;
    Opened ref(path());
    ASSERT_NE(ref.audio, nullptr);
    const int rate = trackTimeScale(ref.audio), channels = audioChannels(ref.audio);
    const std::vector<int16_t> whole = renderAt(ref, rate, 0, trackLength(ref.audio));
    Opened m(path());
    const SeekCase exact{GetParam().name, {}, 0, 0};
    for (const double at : {0.0, 6.0, 4.0, 8.5}) {
        const int64_t from = std::lround(at * rate), count = rate / 2;
        const std::vector<int16_t> got = renderAt(m, rate, from, count);
        EXPECT_TRUE(sameSpan(whole, got, from, channels, exact)) << at << " s";
    }
    EXPECT_EQ(soundWork(m).seeks, 0);
}

// At another rate than the track's, the resampler starts after a seek where
// it makes the same frames as from the first sample. Its filter weighs a few
// dozen samples with weights whose sizes add up to about 2.3, so samples one
// step apart before it are at most 3 apart after it, rounding included.
// (Sound shifted by a fraction of an output frame has other samples
// altogether.)
TEST(SeekMovies, ResampledRendersAfterASeekMatchOneRenderFromTheStart)
{
    for (const SeekCase& movie : SEEK_MOVIES) {
        if (movie.shift != 0)
            continue;
        const SeekCase c{movie.name, {}, movie.steps ? 2 * movie.steps + 1 : 0, 0};
        for (const int rate : {48000, 22050, 8000}) {
            Opened ref(seekMovie(movie));
            ASSERT_NE(ref.audio, nullptr) << c.name;
            const int channels = audioChannels(ref.audio);
            const int64_t length = int64_t(trackLength(ref.audio)) * rate / trackTimeScale(ref.audio);
            const std::vector<int16_t> whole = renderAt(ref, rate, 0, length);
            ASSERT_EQ(int64_t(whole.size()), length * channels) << c.name;
            Opened m(seekMovie(movie));
            ASSERT_FALSE(renderAt(m, rate, 0, rate / 10).empty()) << c.name;
            for (const double at : {6.0, 4.0, 8.5}) {
                const int64_t from = std::lround(at * rate), count = rate / 2;
                const SoundWork before = soundWork(m);
                EXPECT_TRUE(sameSpan(whole, renderAt(m, rate, from, count), from, channels, c))
                    << c.name << " at " << rate << " Hz, " << at << " s";
                const SoundWork after = soundWork(m);
                EXPECT_GT(after.seeks, before.seeks) << c.name << " at " << rate << " Hz, " << at << " s";
                EXPECT_LT(after.decoded - before.decoded, (at + 0.5) / 2 * trackTimeScale(m.audio))
                    << c.name << " at " << rate << " Hz, " << at << " s";
            }
        }
    }
}

// The audio process is a fork of the application: with the renderer and the
// cursor that finds the sound's reach placed, each process jumps about the
// sound they share, and each gets the sound of one render from the start.
TEST(SeekMovies, ForkedProcessJumpsInTheSoundItShares)
{
    for (const SeekCase& c : SEEK_MOVIES) {
        if (c.steps != 0 || c.shift != 0)
            continue;
        Opened ref(seekMovie(c));
        ASSERT_NE(ref.audio, nullptr) << c.name;
        const int rate = trackTimeScale(ref.audio), channels = audioChannels(ref.audio);
        const int64_t length = trackLength(ref.audio), count = rate / 4;
        const std::vector<int16_t> whole = renderAt(ref, rate, 0, length);
        Opened m(seekMovie(c));
        ASSERT_FALSE(renderAt(m, rate, 6 * rate, count).empty()) << c.name;
        auto jumps = [&](unsigned seed) {
            std::mt19937 random(seed);
            std::uniform_int_distribution<int64_t> start(0, length - count);
            int wrong = 0;
            for (int i = 0; i < 12; ++i) {
                const int64_t from = start(random);
                wrong += !sameSpan(whole, renderAt(m, rate, from, count), from, channels, c);
            }
            return wrong;
        };
        const auto [childWrong, parentWrong] = inBothProcesses(jumps, 1, 2);
        EXPECT_EQ(childWrong, 0) << "wrong renders in the child, " << c.name;
        EXPECT_EQ(parentWrong, 0) << "wrong renders in the parent, " << c.name;
        EXPECT_GT(soundWork(m).seeks, 2) << c.name;
    }
}

// Mapping a picture far into the movie to its sound finds that the sound
// lasts that long without counting it from the first sample.
TEST_P(SeekMovie, MapsPicturesFarInWithoutCountingTheSound)
{
    Opened ref(path());
    ASSERT_NE(ref.image, nullptr);
    const int pictures = trackLength(ref.image);
    ASSERT_GT(pictures, 200);
    trackLength(ref.audio);
    Opened m(path());
    for (const int k : {pictures - 40, pictures - 1, 100}) {
        int expect = -1, got = -1;
        ASSERT_EQ(mapFrame(m.image, m.audio, k, &got), mapFrame(ref.image, ref.audio, k, &expect)) << "picture " << k;
        EXPECT_NEAR(got, expect, GetParam().shift) << "picture " << k;
    }
    EXPECT_LT(soundWork(m).decoded, trackLength(ref.audio) / 2);
}

INSTANTIATE_TEST_SUITE_P(SeekMovies, SeekMovie, ::testing::ValuesIn(SEEK_MOVIES),
                         [](const ::testing::TestParamInfo<SeekCase>& i) {
                             std::string s = i.param.name;
                             std::replace(s.begin(), s.end(), '.', '_');
                             return s;
                         });

// ---- releasing everything ----

TEST(Resources, OpeningAndClosingLeavesNothingOpen)
{
    const int before = tqtest::openDescriptors();
    for (int i = 0; i < 20; ++i) {
        for (const char* name : {"mpeg1.mpg", "h264.mp4", "vp9.webm"}) {
            Opened m(tqtest::moviePath(name));
            ASSERT_NE(m.audio, nullptr);
            EXPECT_FALSE(readFrame(m.image, 2 + i % 3).empty());
            EXPECT_FALSE(render(m, 2, 100, 500).empty());
        }
        void* movie = nullptr;
        EXPECT_EQ(openMovie(tqtest::moviePath("text.txt").c_str(), READ_ONLY, &movie), -1);
        EXPECT_EQ(isMovieFile(tqtest::moviePath("anim.gif").c_str()), 1);
    }
    EXPECT_EQ(tqtest::openDescriptors(), before);
}

}  // namespace
