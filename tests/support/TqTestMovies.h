#ifndef TQ_TEST_MOVIES_H
#define TQ_TEST_MOVIES_H

// The test movies' frame-index pattern, and reference decodes made by the
// ffmpeg command-line tools for comparisons (see tests/movies/make-movies).

#include "TqExport.h"
#include "TqTestSupport.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tqtest {

// The frame index that a test movie's picture carries; -1 when unreadable.
// `frame` is width x height pixels of the bytes X, blue, green, red, bottom row
// first, as readRGBXFrame gives them.
int frameIndexOfRGBX(const void* frame, int width, int height);
// The same for a picture of width x height shown with its top-left corner at
// (x0, y0) of a grabbed window image.
int frameIndexOfImage(const Image& img, int x0, int y0, int width, int height);

// Standard output of a program run with these arguments (no shell), and
// whether it exited with status 0.
bool runProgram(const std::vector<std::string>& argv, std::vector<uint8_t>* output);

// Every picture of the movie's first image track as the ffmpeg tool decodes
// it (turned as the container says): rgb24, top row first, frame after frame
// (no frame dropped or repeated); through the tool's video filter `filter`
// (such as "scale=360:202") when that is not empty.
std::vector<uint8_t> referenceFrames(const std::string& path, const std::string& filter = "");
// The movie's first sound track as the ffmpeg tool decodes it, in the tool's
// raw format `format` ("u8", "s16le", "s32le"), in its own channels and at its
// own rate, or resampled to `rate` when that is not 0.
std::vector<uint8_t> referenceSound(const std::string& path, const std::string& format, int rate = 0);

// Presentation times of the decoded frames of a stream ("v:0", "a:0") as
// ffprobe reports them, in the stream's time base num/den, in the order the
// decoder delivers them; NONE for a frame without a time.
struct StreamTimes {
    static constexpr int64_t NONE = INT64_MIN;
    int64_t num = 0;
    int64_t den = 1;
    std::vector<int64_t> pts;
};
StreamTimes referenceTimes(const std::string& path, const std::string& stream);

}  // namespace tqtest

namespace tqp {
// A seam of the movie-file service for tests: since the movie was opened, how
// often its image track was opened at the start of the file and seeked, and
// how many frames were decoded. 0, or -1 for no image track.
TQ_EXPORT int imageDecodeCounts(void* imageTrack, long* opens, long* seeks, long* decoded);
// A seam of the movie-file service for tests: the demuxer contexts opened over
// the movie's file since openMovie began, by the service's calls (the open's
// own included) and by its index worker. 0, or -1 for no movie.
TQ_EXPORT int demuxerOpens(void* movie, long* byCalls, long* byWorker);
// While held, the workers that complete movies' frame indexes wait before
// their next step.
TQ_EXPORT void holdIndexWorkers(bool held);
}  // namespace tqp

#endif
