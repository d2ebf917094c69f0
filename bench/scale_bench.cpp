// What fitting a picture to a 640 x 360 area costs the picture worker: each
// movie's frames read in order, in the layout a playing component's window
// takes (rows as long as its X images'), at the picture's own size and
// scaled to the largest size of its shape inside the area, in alternating
// passes, so both meet the same machine. Per frame: the median over the
// passes of the whole process's CPU time, decoder threads included. Prints a
// Markdown table.
//
//   scale_bench [PASSES] NAME=MOVIE ...      (default 5 passes)
#include "TqMovieDraw.h"
#include "TqMovieFile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int AREA_WIDTH = 640;
constexpr int AREA_HEIGHT = 360;

struct CloseMovie {
    void operator()(void* movie) const { tqp::closeMovie(movie); }
};

double cpuMs()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// Reads every frame of the track once at width x height; CPU ms per frame,
// or a negative number when a frame cannot be read.
double pass(void* track, int frames, int width, int height)
{
    const size_t align = tqp::ROOMY_ROW_BYTES;
    const size_t stride = (size_t(4) * size_t(width) + align - 1) / align * align;
    std::vector<unsigned char> buf(stride * size_t(height));
    const double start = cpuMs();
    for (int n = 0; n < frames; ++n)
        if (tqp::readFrameScaled(track, n, tqp::BGRX_TOP_DOWN, width, height, stride, buf.size(), buf.data()) != 0)
            return -1;
    return (cpuMs() - start) / frames;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One row of the table; false when the movie cannot be read.
bool measure(const std::string& name, const std::string& path, int passes)
{
    void* raw = nullptr;
    if (tqp::openMovie(path.c_str(), tqp::READ_ONLY, &raw) != 0)
        return false;
    std::unique_ptr<void, CloseMovie> movie(raw);
    void* track = nullptr;
    if (tqp::findTrack(raw, tqp::IMAGE_MEDIUM, &track) != 0)
        return false;
    const int frames = tqp::trackLength(track);
    const int width = tqp::imageWidth(track), height = tqp::imageHeight(track);
    int fitWidth = 0, fitHeight = 0;
    tqdraw::fitSize(AREA_WIDTH, AREA_HEIGHT, tqp::imageAspect(track), &fitWidth, &fitHeight);
    // A first pass each, not counted: the file in the page cache, the contexts made.
    if (frames <= 0 || pass(track, frames, width, height) < 0 || pass(track, frames, fitWidth, fitHeight) < 0)
        return false;
    std::vector<double> own, fitted;
    for (int i = 0; i < passes; ++i) {
        own.push_back(pass(track, frames, width, height));
        fitted.push_back(pass(track, frames, fitWidth, fitHeight));
    }
    const double a = median(own), b = median(fitted);
    printf("| %s | %d x %d | %d | %.3f | %d x %d | %.3f | %.2f |\n", name.c_str(), width, height, frames, a,
           fitWidth, fitHeight, b, b / a);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int first = 1, passes = 5;
    if (argc > 1 && !strchr(argv[1], '=')) {
        passes = std::max(1, atoi(argv[1]));
        first = 2;
    }
    printf("| movie | picture | frames | CPU ms per frame, own size | fitted into %d x %d | CPU ms per frame, fitted | "
           "fitted / own |\n",
           AREA_WIDTH, AREA_HEIGHT);
    printf("|---|---|---|---|---|---|---|\n");
    int status = 0;
    for (int i = first; i < argc; ++i) {
        const char* eq = strchr(argv[i], '=');
        if (!eq || !measure(std::string(argv[i], size_t(eq - argv[i])), eq + 1, passes)) {
            fprintf(stderr, "scale_bench: cannot read %s\n", argv[i]);
            status = 1;
        }
    }
    return status;
}
