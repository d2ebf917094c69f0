// Per-call costs of the movie-file service, with Google Benchmark:
//   OpenToFirstFrame/NAME  open, find the image track, read frame 0 (the close
//                          that follows is not timed)
//   FirstSoundLookup/NAME  find the sound track of an open movie (done by the first play)
//   ReadFrame/NAME         read every frame in order; the time is per frame
//   ReadFrameBGRX/NAME     the same into the layout a playing component's window takes
// and, for movies named jump:NAME=MOVIE, only
//   SoundJump/NAME         render the second of sound that starts 5/6 into the
//                          track, after a render of its start (a seek in a
//                          playing movie); opening, the first render and
//                          completing the frame index are not timed
//   SoundJumpFromStart/NAME  the same where the sound cannot be seeked, which
//                          decodes from the start as every jump did before seeks
// followed by the two side by side and their ratio.
// The CPU time is the whole process's: the service's own threads and FFmpeg's
// decoder threads included.
//
//   movie_file_bench [benchmark flags] NAME=MOVIE ... jump:NAME=MOVIE ...
#include "TqMovieFile.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tqp {
// A seam of the movie-file service: while refused, seeking the sound fails.
TQ_EXPORT void refuseSoundSeeks(bool refused);
}  // namespace tqp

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

struct ParamsDeleter {
    void operator()(void* params) const { tqp::destroyParams(params); }
};

// The sound track of an open movie, and the index of its pictures completed,
// so that the index worker does not run beside what is timed.
void* soundOf(const Movie& movie, benchmark::State& state)
{
    void* image = nullptr;
    void* sound = nullptr;
    if (!movie || tqp::findTrack(movie.get(), tqp::AUDIO_MEDIUM, &sound) != 0) {
        state.SkipWithError("no sound track");
        return nullptr;
    }
    if (tqp::findTrack(movie.get(), tqp::IMAGE_MEDIUM, &image) == 0)
        tqp::trackLength(image);
    return sound;
}

bool render(const Movie& movie, int64_t start, int64_t count, int rate, void* params, std::vector<unsigned char>& buf)
{
    size_t filled = 0;
    int64_t frames = 0;
    return tqp::renderAudio(movie.get(), start, count, rate, 0, buf.size(), &filled, &frames, buf.data(), params) ==
           0;
}

void soundJump(benchmark::State& state, const std::string& path, bool seeks)
{
    // The length is counted on a movie of its own: the one that jumps has
    // counted its sound no further than one that has just started playing.
    int64_t start = 0;
    {
        Movie movie = open(path, state);
        void* sound = soundOf(movie, state);
        if (!sound)
            return;
        start = int64_t(tqp::trackLength(sound)) * 5 / 6;
    }
    tqp::refuseSoundSeeks(!seeks);
    std::vector<unsigned char> buf;
    for (auto _ : state) {
        state.PauseTiming();
        Movie movie = open(path, state);
        void* sound = soundOf(movie, state);
        if (!sound)
            break;
        const int rate = tqp::trackTimeScale(sound);
        void* p = nullptr;
        tqp::createParams(&p);
        const std::unique_ptr<void, ParamsDeleter> params(p);
        tqp::setAudioDefaults(p, 2, rate, tqp::audioChannels(sound));
        buf.resize(size_t(tqp::audioFrameSize(p)) * size_t(rate));
        if (!render(movie, 0, rate / 25, rate, p, buf))
            state.SkipWithError("the start cannot be rendered");
        state.ResumeTiming();
        if (!render(movie, start, rate, rate, p, buf))
            state.SkipWithError("the jump cannot be rendered");
        state.PauseTiming();
        movie.reset();
        state.ResumeTiming();
    }
    tqp::refuseSoundSeeks(false);
}

// Prints what the console reporter does, then each jump with and without
// seeks side by side.
class JumpReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // The median of repetitions where there are some, else the one run.
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (!r.error_occurred && (median || (r.run_type == Run::RT_Iteration && r.repetitions <= 1)))
                _times[r.run_name.function_name] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const std::string jump = "SoundJump/";
        for (const auto& [name, seeking] : _times) {
            if (name.compare(0, jump.size(), jump) != 0)
                continue;
            const std::string movie = name.substr(jump.size());
            const auto fromStart = _times.find("SoundJumpFromStart/" + movie);
            if (fromStart == _times.end())
                continue;
            const Times& before = fromStart->second;
            printf("jump in %s, ms of wall clock (CPU): decoding from the start %.1f (%.1f), seeking %.1f (%.1f), "
                   "ratio %.1f (%.1f)\n",
                   movie.c_str(), before.real, before.cpu, seeking.real, seeking.cpu, before.real / seeking.real,
                   before.cpu / seeking.cpu);
        }
    }

private:
    struct Times {
        double real;
        double cpu;
    };
    std::map<std::string, Times> _times;
};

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
        if (name.compare(0, 5, "jump:") == 0) {
            for (const bool seeks : {true, false})
                benchmark::RegisterBenchmark(((seeks ? "SoundJump/" : "SoundJumpFromStart/") + name.substr(5)).c_str(),
                                             soundJump, path, seeks)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            continue;
        }
        for (auto* b : {benchmark::RegisterBenchmark(("OpenToFirstFrame/" + name).c_str(), openToFirstFrame, path),
                        benchmark::RegisterBenchmark(("FirstSoundLookup/" + name).c_str(), firstSoundLookup, path),
                        benchmark::RegisterBenchmark(("ReadFrame/" + name).c_str(), readFrames, path,
                                                     tqp::XBGR_BOTTOM_UP),
                        benchmark::RegisterBenchmark(("ReadFrameBGRX/" + name).c_str(), readFrames, path,
                                                     tqp::BGRX_TOP_DOWN)})
            b->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
    }
    JumpReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
