/*
 * Writes each fuzz input to a temporary file, opens it with the movie-file service and drives its
 * image and sound calls, aborting whenever a result breaks a rule the service is held to.
 * exerciseMovieBytes writes the file and hands its path to exerciseMovieFile, which checks the
 * image track's size, rate, compression and frame size, then runs exerciseSound before readFrames.
 * exerciseSound maps image frames to sound offsets, and renderPasses renders the first frames'
 * sound at widths 1 to 4. Movies and params are released by their unique_ptr deleters on every
 * early return.
 */
#include "movie_file_harness.h"

#include "TqMovieFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tqfuzz {

namespace {

// Work per input is capped so that the fuzzer keeps its pace on long movies.
constexpr int SEQUENCE_FRAMES = 6;
constexpr int RENDER_PASSES = 4;
// A rate no test movie has, so rendering goes through the resampler.
constexpr double OTHER_RATE = 11025.0;

// Aborting makes libFuzzer keep the input as a crash; the message names the rule that was broken.
void check(bool ok, const char* what)
{
    if (ok)
        return;
    fprintf(stderr, "movie-file service broke its contract: %s\n", what);
    abort();
}

struct MovieCloser {
    void operator()(void* movie) const { tqp::closeMovie(movie); }
};
using Movie = std::unique_ptr<void, MovieCloser>;

struct ParamsDestroyer {
    void operator()(void* params) const { tqp::destroyParams(params); }
};
using Params = std::unique_ptr<void, ParamsDestroyer>;

// A failed read is allowed and left unchecked; a successful one must set the first byte of every
// pixel, the X byte, to 255.
void readFrame(void* track, int n, std::vector<unsigned char>& frame)
{
    if (tqp::readRGBXFrame(track, n, frame.size(), frame.data()) != 0)
        return;
    for (size_t i = 0; i < frame.size(); i += 4)
        check(frame[i] == 255, "a frame pixel whose X byte is not 255");
}

void readFrames(void* image, int length, size_t frameBytes)
{
    std::vector<unsigned char> frame(frameBytes);
    // Reads of frame -1, of the frame past the end and into a buffer one byte short of a frame
    // must all fail with -1.
    check(tqp::readRGBXFrame(image, -1, frame.size(), frame.data()) == -1, "frame -1 read");
    check(tqp::readRGBXFrame(image, length, frame.size(), frame.data()) == -1, "a frame past the end read");
    if (length > 0)
        check(tqp::readRGBXFrame(image, 0, frame.size() - 1, frame.data()) == -1, "a frame into a short buffer");
    if (length <= 0)
        return;
    // The first, last and middle frames are read out of order before a run from frame 0, so both
    // jumps and sequential reads are exercised.
    readFrame(image, 0, frame);
    readFrame(image, length - 1, frame);
    readFrame(image, length / 2, frame);
    for (int n = 0; n < std::min(length, SEQUENCE_FRAMES); ++n)
        readFrame(image, n, frame);
}

// Start of image frame k's sound, or -1; checked against the sound's length.
int mapped(void* image, void* sound, int k)
{
    int start = -1;
    // A failed mapping gives -1 unchecked; a start equal to the sound's length is accepted.
    if (tqp::mapFrame(image, sound, k, &start) != 0)
        return -1;
    check(start >= 0 && start <= tqp::trackLength(sound), "a frame mapped outside the sound");
    return start;
}

// Renders the sound of the first passes, as the audio process does, in one
// width at one rate.
void renderPasses(void* movie, void* image, void* sound, int width, double rate)
{
    void* raw = nullptr;
    if (tqp::createParams(&raw) != 0)
        return;
    Params params(raw);
    const int channels = tqp::audioChannels(sound);
    if (tqp::setAudioDefaults(params.get(), width, rate, channels) != 0)
        return;
    const unsigned frameBytes = tqp::audioFrameSize(params.get());
    check(frameBytes == unsigned(width * channels), "an audio frame size other than width x channels");
    const int timeScale = tqp::trackTimeScale(sound);
    const int length = tqp::trackLength(image);
    for (int k = 0; k < std::min(length, RENDER_PASSES); ++k) {
        const int start = mapped(image, sound, k);
        // Frame k's sound runs from its start to frame k+1's start; a failed mapping or a backward
        // span ends the passes.
        const int end = mapped(image, sound, k + 1);
        if (start < 0 || end < start)
            break;
        const int64_t count = end - start;
        // The span at the list's rate, with room for rounding.
        const double frames = timeScale > 0 ? double(count) * rate / timeScale + 2 : 2;
        // Spans past ten million frames are skipped, which keeps the buffer's size per input
        // bounded.
        if (frames > 1e7)
            break;
        std::vector<unsigned char> buf(size_t(frames) * frameBytes + 1);
        size_t filled = 0;
        int64_t framesFilled = 0;
        if (tqp::renderAudio(movie, start, count, timeScale, 0, buf.size(), &filled, &framesFilled, buf.data(),
                             params.get()) != 0)
            break;
        // The byte count must fit the buffer, and the frame count times the frame size must fit
        // the bytes filled.
        check(filled <= buf.size(), "a render that filled more than its buffer");
        check(framesFilled >= 0 && uint64_t(framesFilled) * frameBytes <= filled,
              "a render whose frame count disagrees with its bytes");
    }
}

void exerciseSound(void* movie, void* image)
{
    void* sound = nullptr;
    if (tqp::findTrack(movie, tqp::AUDIO_MEDIUM, &sound) != 0)
        return;
    check(tqp::audioChannels(sound) > 0, "a sound track without channels");
    check(tqp::audioTrackRate(sound) > 0, "a sound track without a rate");
    check(tqp::trackLength(sound) >= 0, "a sound track of negative length");
    const int length = tqp::trackLength(image);
    // The bound is inclusive, so for a movie of six frames or fewer the frame past the last is
    // mapped here too.
    for (int k = 0; k <= std::min(length, SEQUENCE_FRAMES); ++k)
        mapped(image, sound, k);
    mapped(image, sound, length / 2);
    mapped(image, sound, length - 1);
    check(mapped(image, sound, length) == -1, "the frame past the last mapped");
    const double ownRate = tqp::audioTrackRate(sound);
    for (int width = 1; width <= 4; ++width) {
        renderPasses(movie, image, sound, width, ownRate);
        renderPasses(movie, image, sound, width, OTHER_RATE);
    }
}

}  // namespace

void exerciseMovieFile(const char* path)
{
    // Its result is ignored; it is called only to run its parsing on the input.
    tqp::isMovieFile(path);
    void* raw = nullptr;
    if (tqp::openMovie(path, tqp::READ_ONLY, &raw) != 0)
        return;
    Movie movie(raw);
    void* image = nullptr;
    if (tqp::findTrack(movie.get(), tqp::IMAGE_MEDIUM, &image) != 0)
        return;
    const int width = tqp::imageWidth(image);
    const int height = tqp::imageHeight(image);
    check(width > 0 && height > 0, "an image track without a picture size");
    check(tqp::imageRate(image) > 0, "an image rate that is not positive");
    check(tqp::imageCompression(image) != nullptr, "an image track without a compression name");
    // For example, a 2 × 3 picture must give 24 bytes.
    const size_t frameBytes = tqp::imageFrameSize(tqp::trackParams(image));
    check(frameBytes == size_t(4) * size_t(width) * size_t(height), "an image frame size other than 4 x width x height");
    // The sound track is looked up first, as play() does before it starts the
    // audio process and the pictures.
    exerciseSound(movie.get(), image);
    readFrames(image, tqp::trackLength(image), frameBytes);
}

int exerciseMovieBytes(const uint8_t* data, size_t size)
{
    // Built once per process; the process id keeps parallel fuzzing processes from writing the
    // same file.
    static const std::string path = [] {
        const char* dir = getenv("TMPDIR");
        std::string p = std::string(dir && *dir ? dir : "/tmp") + "/tq-fuzz-input-" + std::to_string(getpid());
        return p;
    }();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0, "the input file cannot be written");
    size_t written = 0;
    // write may take fewer bytes than asked, so it is repeated until all are written; a return of
    // zero or less aborts.
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        check(n > 0, "the input file cannot be written");
        written += size_t(n);
    }
    close(fd);
    exerciseMovieFile(path.c_str());
    unlink(path.c_str());
    return 0;
}

}  // namespace tqfuzz
