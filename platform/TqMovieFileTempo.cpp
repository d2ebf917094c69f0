// Sound at another speed with its pitch kept: FFmpeg's atempo filter, two of
// them in a chain, so that every speed from 1/4 to 4 is made of two factors
// that each lie within 1/2 and 2, where the filter's overlap-add holds best.
// The speed changes through the filters' own command, without emptying them:
// the sound goes on without a gap.

#include "TqMovieFilePrivate.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tqp {
namespace moviefile {
namespace {

// avfilter_graph_free wants the address of the pointer, so it frees through a local copy; freeing
// the graph also frees every filter context made in it, source and sink included.
struct GraphDeleter {
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
using GraphPtr = std::unique_ptr<AVFilterGraph, GraphDeleter>;

// Signed 8 and packed 24-bit samples go through the filters as 16 and 32-bit
// ones, the filters having no such formats.
int innerWidth(int bytesPerSample) { return bytesPerSample <= 2 ? 2 : 4; }

// `samples` counts single samples (frames times channels), not frames. Each input sample is
// `width` bytes; each output sample is 2 or 4 bytes.
void widen(const uint8_t* in, int width, int64_t samples, uint8_t* out)
{
    for (int64_t i = 0; i < samples; ++i, in += width) {
        if (width == 1) {
            // The signed byte becomes the high byte of a 16-bit sample, so -3 becomes -768 and the
            // sign is kept.
            const int16_t v = int16_t(int8_t(in[0]) * 256);
            memcpy(out + 2 * i, &v, 2);
        } else {
            int32_t v = 0;
            // On a little-endian host the three bytes fill the top three bytes of the 32-bit
            // sample, so a 24-bit value v becomes v*256 with its sign kept.
            memcpy(reinterpret_cast<uint8_t*>(&v) + (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 1 : 0), in, 3);
            v = int32_t(uint32_t(v) << (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 8));
            memcpy(out + 4 * i, &v, 4);
        }
    }
}

void narrow(const uint8_t* in, int width, int64_t samples, uint8_t* out)
{
    for (int64_t i = 0; i < samples; ++i, out += width) {
        if (width == 1) {
            int16_t v;
            memcpy(&v, in + 2 * i, 2);
            // Keeps only the high byte: -768 >> 8 gives -3, and any low byte the filters made is
            // dropped.
            out[0] = uint8_t(int8_t(v >> 8));
        } else {
            int32_t v;
            memcpy(&v, in + 4 * i, 4);
            if (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__)
                v >>= 8;
            // On a little-endian host bytes 1 to 3 are the top 24 bits, so v*256 goes back to v.
            memcpy(out, reinterpret_cast<uint8_t*>(&v) + (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 1 : 0), 3);
        }
    }
}

}  // namespace

// One stretcher: `in` and `out` are reused for every frame put and taken, and `source` and `sink`
// point into `graph` and are replaced whenever build runs.
struct Tempo {
    int width = 2;     // bytes per sample given and taken
    int channels = 1;
    int rate = 0;
    double speed = 1;
    // Set by tempoFinish; tempoPut refuses input until resetTempo clears it.
    bool ended = false;
    int64_t fed = 0;   // frames put, the pts of the next
    GraphPtr graph;
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    FramePtr in;
    FramePtr out;
    std::vector<uint8_t> pending;  // made, not yet taken, in the caller's width

    // For example, 3-byte stereo gives 6 bytes per frame.
    int frameBytes() const { return width * channels; }
    bool build();
    bool pull();
};

// The two factors of a speed: the first as near it as lies in 1/2 to 2.
static void factors(double speed, double* first, double* second)
{
    *first = std::clamp(speed, 0.5, 2.0);
    *second = speed / *first;
}

// Called by newTempo and by resetTempo. graph.reset frees any earlier graph before the chain
// source, t1, t2, sink is made and linked at the current speed.
bool Tempo::build()
{
    graph.reset(avfilter_graph_alloc());
    if (!graph)
        return false;
    graph->nb_threads = 1;  // no threads of its own: the audio process is a fork
    ChannelLayout layout;
    layout.setDefault(channels);
    char layoutName[64];
    if (av_channel_layout_describe(layout.get(), layoutName, sizeof layoutName) < 0)
        return false;
    // Widths 1 and 2 run as S16, widths 3 and 4 as S32.
    const AVSampleFormat format = innerWidth(width) == 2 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32;
    char args[256];
    // A time base of 1/rate makes a pts a count of frames, which is what `fed` holds.
    snprintf(args, sizeof args, "time_base=1/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s", rate, rate,
             av_get_sample_fmt_name(format), layoutName);
    double f1, f2;
    // For example, speed 3 gives 2 and 1.5, and speed 0.3 gives 0.5 and 0.6.
    factors(speed, &f1, &f2);
    char t1[32], t2[32];
    // %.17g writes enough digits for the double to read back unchanged.
    snprintf(t1, sizeof t1, "tempo=%.17g", f1);
    snprintf(t2, sizeof t2, "tempo=%.17g", f2);
    AVFilterContext *a1 = nullptr, *a2 = nullptr;
    // The names "t1" and "t2" are the targets of setTempoSpeed's commands.
    if (avfilter_graph_create_filter(&source, avfilter_get_by_name("abuffer"), "in", args, nullptr, graph.get()) < 0 ||
        avfilter_graph_create_filter(&a1, avfilter_get_by_name("atempo"), "t1", t1, nullptr, graph.get()) < 0 ||
        avfilter_graph_create_filter(&a2, avfilter_get_by_name("atempo"), "t2", t2, nullptr, graph.get()) < 0 ||
        avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                     graph.get()) < 0)
        return false;
    // The sink accepts only the inner format, so pull can copy or narrow data[0] without any
    // conversion.
    const AVSampleFormat formats[] = {format, AV_SAMPLE_FMT_NONE};
    if (av_opt_set_int_list(sink, "sample_fmts", formats, AV_SAMPLE_FMT_NONE, AV_OPT_SEARCH_CHILDREN) < 0)
        return false;
    if (avfilter_link(source, 0, a1, 0) < 0 || avfilter_link(a1, 0, a2, 0) < 0 || avfilter_link(a2, 0, sink, 0) < 0)
        return false;
    if (avfilter_graph_config(graph.get(), nullptr) < 0)
        return false;
    in.reset(av_frame_alloc());
    out.reset(av_frame_alloc());
    return in && out;
}

// Takes what the filters have made into `pending`.
bool Tempo::pull()
{
    // EAGAIN means the chain needs more input, and EOF comes after tempoFinish; both end the loop
    // as success.
    for (;;) {
        const int got = av_buffersink_get_frame(sink, out.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
            return true;
        if (got < 0)
            return false;
        // S16 and S32 are packed formats, so data[0] holds every channel interleaved.
        const int64_t samples = int64_t(out->nb_samples) * channels;
        const size_t at = pending.size();
        pending.resize(at + size_t(samples) * size_t(width));
        if (width == innerWidth(width))
            memcpy(pending.data() + at, out->data[0], size_t(samples) * size_t(width));
        else
            narrow(out->data[0], width, samples, pending.data() + at);
        av_frame_unref(out.get());
    }
}

}  // namespace moviefile

using moviefile::Tempo;

// Returns an opaque Tempo that the caller owns and frees with freeTempo, or null when an argument
// is out of range or setup fails.
void* newTempo(int bytesPerSample, int rate, int channels, double speed)
{
    if (bytesPerSample < 1 || bytesPerSample > 4 || rate < 1 || rate > 1000000 || channels < 1 || channels > 64 ||
        !std::isfinite(speed))
        return nullptr;
    moviefile::quietLogs();
    std::unique_ptr<Tempo> t(new (std::nothrow) Tempo);
    if (!t)
        return nullptr;
    t->width = bytesPerSample;
    t->rate = rate;
    t->channels = channels;
    t->speed = std::clamp(speed, MIN_SPEED, MAX_SPEED);
    // release happens only when build succeeds; otherwise the unique_ptr deletes the half-built
    // Tempo.
    return t->build() ? t.release() : nullptr;
}

void freeTempo(void* tempo) { delete static_cast<Tempo*>(tempo); }

// The new factors are sent to the running filters, so sound already buffered is not thrown away.
// t->speed changes only when both commands succeed.
int setTempoSpeed(void* tempo, double speed)
{
    Tempo* t = static_cast<Tempo*>(tempo);
    if (!t || !std::isfinite(speed))
        return -1;
    speed = std::clamp(speed, MIN_SPEED, MAX_SPEED);
    // The same speed after clamping sends no command.
    if (speed == t->speed)
        return 0;
    double f1, f2;
    moviefile::factors(speed, &f1, &f2);
    char v1[32], v2[32];
    snprintf(v1, sizeof v1, "%.17g", f1);
    snprintf(v2, sizeof v2, "%.17g", f2);
    if (avfilter_graph_send_command(t->graph.get(), "t1", "tempo", v1, nullptr, 0, 0) < 0 ||
        avfilter_graph_send_command(t->graph.get(), "t2", "tempo", v2, nullptr, 0, 0) < 0)
        return -1;
    t->speed = speed;
    return 0;
}

// `frames` counts frames of the caller's width. The output it makes goes to `pending` at once,
// though the filters may hold some back until later puts or tempoFinish.
int tempoPut(void* tempo, const void* samples, long frames)
{
    Tempo* t = static_cast<Tempo*>(tempo);
    if (!t || t->ended || frames < 0 || (frames > 0 && !samples))
        return -1;
    if (frames == 0)
        return 0;
    AVFrame* f = t->in.get();
    f->nb_samples = int(frames);
    f->format = moviefile::innerWidth(t->width) == 2 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32;
    f->sample_rate = t->rate;
    f->pts = t->fed;
    moviefile::ChannelLayout layout;
    layout.setDefault(t->channels);
    // On failure the frame is unreferenced so that `in` is empty again for the next call.
    if (av_channel_layout_copy(&f->ch_layout, layout.get()) < 0 || av_frame_get_buffer(f, 0) < 0) {
        av_frame_unref(f);
        return -1;
    }
    const int64_t count = int64_t(frames) * t->channels;
    if (t->width == moviefile::innerWidth(t->width))
        memcpy(f->data[0], samples, size_t(count) * size_t(t->width));
    else
        moviefile::widen(static_cast<const uint8_t*>(samples), t->width, count, f->data[0]);
    const int put = av_buffersrc_add_frame_flags(t->source, f, 0);  // takes the frame's reference
    // Leaves `in` empty whether or not the source took the frame.
    av_frame_unref(f);
    if (put < 0)
        return -1;
    // Advanced only for accepted frames, so the pts values stay continuous.
    t->fed += frames;
    return t->pull() ? 0 : -1;
}

int tempoFinish(void* tempo)
{
    Tempo* t = static_cast<Tempo*>(tempo);
    if (!t)
        return -1;
    if (t->ended)
        return 0;
    t->ended = true;
    // A null frame marks the end of input, so the filters flush their held tail into `pending`. A
    // second call does nothing and returns 0.
    return av_buffersrc_add_frame_flags(t->source, nullptr, 0) >= 0 && t->pull() ? 0 : -1;
}

long tempoAvailable(void* tempo)
{
    const Tempo* t = static_cast<const Tempo*>(tempo);
    // Counts whole frames only: 13 pending bytes at 6 bytes per frame gives 2.
    return t ? long(t->pending.size() / size_t(t->frameBytes())) : 0;
}

long tempoTake(void* tempo, void* out, long maxFrames)
{
    Tempo* t = static_cast<Tempo*>(tempo);
    if (!t || maxFrames < 0 || (maxFrames > 0 && !out))
        return -1;
    // Takes the oldest frames first; a request larger than what is held gives only what is held.
    const long frames = std::min(maxFrames, tempoAvailable(tempo));
    const size_t bytes = size_t(frames) * size_t(t->frameBytes());
    memcpy(out, t->pending.data(), bytes);
    // Removing the taken frames moves the rest to the front for the next take.
    t->pending.erase(t->pending.begin(), t->pending.begin() + ptrdiff_t(bytes));
    return frames;
}

int resetTempo(void* tempo)
{
    Tempo* t = static_cast<Tempo*>(tempo);
    if (!t)
        return -1;
    t->pending.clear();
    t->ended = false;
    t->fed = 0;
    // Rebuilding at the current speed throws away whatever the old filters still held, and pts
    // starts again from 0.
    return t->build() ? 0 : -1;
}

}  // namespace tqp
