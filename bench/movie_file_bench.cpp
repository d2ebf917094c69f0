// Per-call costs of the movie-file service, with Google Benchmark:
//   OpenToFirstFrame/NAME  open, find the image track, read frame 0 (the close
//                          that follows is not timed)
//   FirstSoundLookup/NAME  find the sound track of an open movie (done by the first play)
//   ReadFrame/NAME         read every frame in order; the time is per frame
//   ReadFrameBGRX/NAME     the same into the layout a playing component's window takes
// The CPU time is the whole process's: the service's own threads and FFmpeg's
// decoder threads included.
//
//   movie_file_bench [benchmark flags] NAME=MOVIE ...
#include "TqMovieFile.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct CloseMovie {
    void operator()(void* movie) const { tqp::closeMovie(movie); }
};
using Movie = std::unique_ptr<void, CloseMovie>;

Movie open(const std::string& path, benchmark::State& state)
{
    void* raw = nullptr;
    if (tqp::openMovie(path.c_str(), tqp::READ_ONLY, &raw) != 0)
        state.SkipWithError("cannot open the movie");
    return Movie(raw);
}

void openToFirstFrame(benchmark::State& state, const std::string& path)
{
    std::vector<unsigned char> frame;
    for (auto _ : state) {
        Movie movie = open(path, state);
        void* track = nullptr;
        if (!movie || tqp::findTrack(movie.get(), tqp::IMAGE_MEDIUM, &track) != 0) {
            state.SkipWithError("no image track");
            break;
        }
        frame.resize(tqp::imageFrameSize(tqp::trackParams(track)));
        benchmark::DoNotOptimize(tqp::readRGBXFrame(track, 0, frame.size(), frame.data()));
        state.PauseTiming();
        movie.reset();
        state.ResumeTiming();
    }
}

void firstSoundLookup(benchmark::State& state, const std::string& path)
{
    for (auto _ : state) {
        state.PauseTiming();
        Movie movie = open(path, state);
        state.ResumeTiming();
        void* track = nullptr;
        benchmark::DoNotOptimize(movie ? tqp::findTrack(movie.get(), tqp::AUDIO_MEDIUM, &track) : -1);
        state.PauseTiming();
        movie.reset();
        state.ResumeTiming();
    }
}

void readFrames(benchmark::State& state, const std::string& path, tqp::PictureLayout layout)
{
    Movie movie = open(path, state);
    void* track = nullptr;
    if (!movie || tqp::findTrack(movie.get(), tqp::IMAGE_MEDIUM, &track) != 0) {
        state.SkipWithError("no image track");
        return;
    }
    const int frames = tqp::trackLength(track);
    std::vector<unsigned char> frame(tqp::imageFrameSize(tqp::trackParams(track)));
    const size_t stride = size_t(4) * size_t(tqp::imageWidth(track));
    int n = 0;
    for (auto _ : state) {
        if (tqp::readFrame(track, n, layout, stride, frame.size(), frame.data()) != 0) {
            state.SkipWithError("a frame could not be read");
            break;
        }
        n = (n + 1) % frames;  // wrapping to 0 decodes again from the start, as a replay does
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const char* eq = strchr(argv[i], '=');
        if (!eq)
            continue;
        const std::string name(argv[i], size_t(eq - argv[i]));
        const std::string path(eq + 1);
        for (auto* b : {benchmark::RegisterBenchmark(("OpenToFirstFrame/" + name).c_str(), openToFirstFrame, path),
                        benchmark::RegisterBenchmark(("FirstSoundLookup/" + name).c_str(), firstSoundLookup, path),
                        benchmark::RegisterBenchmark(("ReadFrame/" + name).c_str(), readFrames, path,
                                                     tqp::XBGR_BOTTOM_UP),
                        benchmark::RegisterBenchmark(("ReadFrameBGRX/" + name).c_str(), readFrames, path,
                                                     tqp::BGRX_TOP_DOWN)})
            b->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
