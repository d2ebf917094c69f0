// Sound decoding and resampling into the caller's sample format, and the
// seeks that take decoding far from where it is.
//
// A sound is decoded from its first sample, or from a seek: the demuxer
// seeks back to a little before the place wanted, the first frame decoded
// there is placed by its time, and the frames after it are counted on. What
// a decoder delivers in its first moments after a seek is not used: codecs
// whose frames overlap or refer back (AAC, MP3's bit reservoir, Vorbis)
// deliver the same samples as from the first sample a frame or a few later,
// Opus about half a second later. Two never quite do: FFmpeg's fixed-point
// MP2 decoder carries the remainder of its rounding from sample to sample
// (its samples stay within one step of 16 bits), and AAC's noise
// substitution draws from a generator that runs through the whole stream.

#include "TqMovieFilePrivate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace tqp {
namespace moviefile {
namespace {

// Decoding on is cheaper than seeking for a place at most this far ahead.
constexpr int SEEK_AHEAD_MS = 2000;
// A render seeks this far before its start, for the decoder to settle and,
// when the rate is converted, for the resampler to start at a sample where an
// output frame falls, as it did at the first sample.
constexpr int SEEK_PREROLL_MS = 1000;
// What a decoder delivers this long after a seek is left out,
constexpr int DECODER_SETTLE_MS = 250;
// and so is what a new resampler makes this long after its first input,
// which it sees with silence before it.
constexpr int RESAMPLER_SETTLE_MS = 50;
static_assert(DECODER_SETTLE_MS + RESAMPLER_SETTLE_MS < SEEK_PREROLL_MS, "the preroll outlasts the settling");
// Frames after a seek that fail to decode (it may land inside one) or carry
// no time, before one that places the cursor.
constexpr int MAX_UNPLACED_FRAMES = 16;

// A seam for tests and benchmarks: while set, the sound cannot be seeked.
std::atomic<bool> soundSeeksRefused{false};

AVSampleFormat renderSampleFormatFor(int bytesPerSample)
{
    switch (bytesPerSample) {
    case 1: return AV_SAMPLE_FMT_U8;
    case 2: return AV_SAMPLE_FMT_S16;
    default: return AV_SAMPLE_FMT_S32;  // 3 bytes are the top three of 32-bit samples
    }
}

}  // namespace

int storedIntegerBits(AVCodecID id)
{
    switch (id) {
    case AV_CODEC_ID_PCM_S8:
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S8_PLANAR: return 8;
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_U16LE:
    case AV_CODEC_ID_PCM_U16BE:
    case AV_CODEC_ID_PCM_S16LE_PLANAR:
    case AV_CODEC_ID_PCM_S16BE_PLANAR: return 16;
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_U24LE:
    case AV_CODEC_ID_PCM_U24BE:
    case AV_CODEC_ID_PCM_S24DAUD:
    case AV_CODEC_ID_PCM_S24LE_PLANAR: return 24;
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_U32LE:
    case AV_CODEC_ID_PCM_U32BE:
    case AV_CODEC_ID_PCM_S32LE_PLANAR: return 32;
    default: return 0;
    }
}

// Decodes the sound's first frame: the decoder's output format and the time
// of the first sample. The length is counted later, only as far as asked.
bool Movie::startSound()
{
    if (soundStarted)
        return soundUsable;
    soundStarted = true;
    soundDone = true;
    soundCount = openAgain();
    countFrame.reset(av_frame_alloc());
    if (!soundCount || !countFrame || !soundCount->openDecoder(sound, 1)) {
        soundCount.reset();
        return false;
    }
    AVFrame* f = countFrame.get();
    while (decodeSound(*soundCount, f) && f->nb_samples <= 0)
        av_frame_unref(f);
    sampleRate = f->sample_rate;
    decodedFormat = AVSampleFormat(f->format);
    soundUsable = f->nb_samples > 0 && sampleRate > 0 && decodedLayout.assign(f->ch_layout) &&
                  decodedLayout.channels() > 0;
    if (!soundUsable) {
        soundCount.reset();
        return false;
    }
    audioStartPts = f->pts != AV_NOPTS_VALUE ? f->pts : sound.startTime != AV_NOPTS_VALUE ? sound.startTime : 0;
    audioLength = f->nb_samples;
    firstFrameSamples = f->nb_samples;
    av_frame_unref(f);
    soundDone = false;
    const int bits = storedIntegerBits(sound.par->codec_id);
    audio.params.audio = true;
    audio.params.bytesPerSample = (bits ? bits : 16) / 8;
    audio.params.rate = sampleRate;
    audio.params.channels = decodedLayout.channels();
    return true;
}

bool Movie::decodeSound(Demux& d, AVFrame* f)
{
    if (!d.receive(f))
        return false;
    soundDecoded += f->nb_samples;
    return true;
}

// Counts the next decoded frame of the sound; false at its end.
bool Movie::countStep()
{
    if (soundDone)
        return false;
    AVFrame* f = countFrame.get();
    if (!decodeSound(*soundCount, f)) {
        soundDone = true;
        soundCount.reset();
        countFrame.reset();
        return false;
    }
    audioLength = std::min<int64_t>(audioLength + f->nb_samples, INT_MAX);
    av_frame_unref(f);
    return true;
}

// Whether the sound lasts at least to audio frame `audioFrame` (its end
// included). Counting on from the first sample tells; far beyond the count, a
// cursor placed by time tells sooner.
bool Movie::soundReaches(int64_t audioFrame)
{
    if (audioFrame > audioLength && !soundDone && audioFrame - audioLength > framesOf(SEEK_AHEAD_MS)) {
        const int known = reachesByTime(audioFrame);
        if (known >= 0)
            return known;
    }
    while (audioLength < audioFrame && countStep()) {
    }
    return audioFrame <= audioLength;
}

// Whether the sound reaches audio frame `x`, found by the `reach` cursor
// (decoding on where it is just before x, seeking near x otherwise): 1 or 0,
// or -1 when it cannot tell, the file not being seekable there or x lying
// within what its places may be off from the end.
int Movie::reachesByTime(int64_t x)
{
    SoundCursor& c = reach;
    if (!c.placed || (!c.ended && x - c.end() > framesOf(SEEK_AHEAD_MS))) {
        if (!seekCursor(c, x - framesOf(DECODER_SETTLE_MS)))
            return -1;
    }
    while (c.end() < x + c.slack && nextSound(c)) {
    }
    if (x <= c.end() - c.slack)
        return 1;
    return c.ended && x > c.end() + c.slack ? 0 : -1;
}

int64_t Movie::soundLength()
{
    while (countStep()) {
    }
    return audioLength;
}

// Whether a frame is in the format the sound started with, which the
// resampler was set up for.
bool Movie::likeFirstFrame(const AVFrame* f) const
{
    return f->format == decodedFormat && f->sample_rate == sampleRate &&
           f->ch_layout.nb_channels == decodedLayout.channels();
}

// Where a frame decoded after a seek starts, in audio frames from the first
// sample: at its time and, for codecs whose frames all have one length, on
// the nearest frame boundary (a container whose clock ticks in milliseconds,
// as Matroska's does, puts frames several samples off). `slack` is how far
// the place may still be off: a tick of a clock coarser than a sample, where
// no boundary fixes it.
int64_t Movie::placeOf(const AVFrame* f, int64_t* slack) const
{
    const AVRational tb = sound.timeBase;
    const int64_t place = av_rescale_q_rnd(saturatingAdd(f->pts, -audioStartPts), tb, AVRational{1, sampleRate},
                                           AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    // Muxers round a time to their clock, or cut it.
    const int64_t tick = av_rescale_rnd(tb.num, sampleRate, tb.den, AV_ROUND_UP);
    *slack = int64_t(tb.num) * sampleRate > tb.den ? tick : 0;
    const int size = sound.par->frame_size;
    if (size <= 0 || f->nb_samples != size || place < 0 || place > INT_MAX)
        return place;
    // The first frame may be cut short; the boundaries after it are a frame
    // apart. A clock that ticks frames (AVI's) puts them on one exactly.
    const int64_t first = firstFrameSamples % size;
    const int64_t boundary = first + llround(double(place - first) / size) * size;
    if (boundary != place && (std::abs(boundary - place) > tick || tick >= (size + 1) / 2))
        return place;
    *slack = 0;
    return boundary;
}

// A cursor at the sound's first sample.
bool Movie::openCursor(SoundCursor& c)
{
    c.placed = c.held = c.ended = false;
    c.demux = openAgain();
    if (!c.frame)
        c.frame.reset(av_frame_alloc());
    if (!c.demux || !c.frame || !c.demux->openDecoder(sound, 1)) {
        c.demux.reset();
        return false;
    }
    c.at = 0;
    c.length = 0;
    c.slack = 0;
    c.placed = true;
    return true;
}

// Puts the cursor where a seek back to audio frame `target` lands (at or a
// little after it), on the first frame after the decoder has settled there,
// which it holds; or at the end of the sound, where that comes first. False
// when the file cannot be seeked there or no frame is placed.
bool Movie::seekCursor(SoundCursor& c, int64_t target)
{
    if (!soundSeeksRefused && !c.demux)
        openCursor(c);
    c.placed = c.held = c.ended = false;
    if (soundSeeksRefused || !c.demux)
        return false;
    const int64_t ts = av_rescale_q_rnd(target, AVRational{1, sampleRate}, sound.timeBase, AV_ROUND_DOWN);
    if (!c.demux->seekBack(saturatingAdd(audioStartPts, ts))) {
        c.demux.reset();
        return false;
    }
    ++soundSeeks;
    if (!placeAfterSeek(c))
        return false;
    settleAfterSeek(c);
    return true;
}

// Places the cursor at the first frame after a seek that decodes and has a
// time (the seek may land inside a frame).
bool Movie::placeAfterSeek(SoundCursor& c)
{
    AVFrame* f = c.frame.get();
    for (int unplaced = 0; unplaced < MAX_UNPLACED_FRAMES; ++unplaced) {
        av_frame_unref(f);
        if (!decodeSound(*c.demux, f)) {
            if (c.demux->drained())
                return false;
            continue;
        }
        if (f->pts != AV_NOPTS_VALUE && f->nb_samples > 0 && likeFirstFrame(f)) {
            c.at = placeOf(f, &c.slack);
            c.length = f->nb_samples;
            c.placed = c.at >= 0;
            return c.placed;
        }
    }
    return false;
}

// Decodes on while the decoder settles, and holds the frame that comes next.
// The first packets after a seek may carry the time of a packet before them:
// until then, a frame whose time disagrees with the count places the cursor
// again.
void Movie::settleAfterSeek(SoundCursor& c)
{
    for (int64_t decoded = 0; decoded < framesOf(DECODER_SETTLE_MS) && nextSound(c); decoded += c.length) {
        const AVFrame* f = c.frame.get();
        int64_t slack = 0;
        const int64_t place = f->pts != AV_NOPTS_VALUE ? placeOf(f, &slack) : c.at;
        if (place >= 0 && std::abs(place - c.at) > std::max(slack, c.slack) + 1) {
            c.at = place;
            c.slack = slack;
        }
    }
    c.held = nextSound(c);
}

// Takes the cursor's next frame; false at the end of the sound, where it stays.
bool Movie::nextSound(SoundCursor& c)
{
    if (c.held) {
        c.held = false;
        return true;
    }
    AVFrame* f = c.frame.get();
    av_frame_unref(f);
    if (c.ended || !decodeSound(*c.demux, f) || !likeFirstFrame(f)) {
        c.ended = true;
        return false;
    }
    c.at += c.length;
    c.length = f->nb_samples;
    return true;
}

// Puts rendering where output frame `outStart` in `format` is reached by
// decoding on: where the last render ended or a little before the start,
// else at a seek before the start, else at the first sample.
bool Movie::positionRender(const Params& format, int64_t outStart)
{
    const int64_t outRate = lround(format.rate);
    if (renderer.placed && sameAudioFormat(format, renderFormat) && outStart >= renderPos &&
        outStart - renderPos <= outRate * SEEK_AHEAD_MS / 1000)
        return true;
    return seekRender(format, outStart) || restartSound(format);
}

// Seeks the renderer to a little before output frame `outStart`. Output frames
// fall on input samples a whole number `step` apart; the resampler starts at
// one of them after the decoder has settled, as it started at the first
// sample, and so makes the same frames from there on.
bool Movie::seekRender(const Params& format, int64_t outStart)
{
    const int outRate = int(lround(format.rate));
    const int common = std::gcd(sampleRate, outRate);
    const int64_t step = sampleRate / common;
    const int64_t from = av_rescale_rnd(outStart, sampleRate, outRate, AV_ROUND_DOWN);
    const int64_t target = from - framesOf(SEEK_PREROLL_MS) - (step - 1);
    if (target <= 0 || !seekCursor(renderer, target))
        return false;
    feedFrom = (renderer.at + step - 1) / step * step;
    // A seek that lands later than the preroll allows for is of no use.
    if (feedFrom + framesOf(RESAMPLER_SETTLE_MS) > from || !newConverter(format)) {
        renderer.placed = false;
        return false;
    }
    renderPos = feedFrom / step * (outRate / common);
    return true;
}

// Starts decoding the sound again from its first sample, converting to `format`.
bool Movie::restartSound(const Params& format)
{
    feedFrom = 0;
    renderPos = 0;
    return openCursor(renderer) && newConverter(format);
}

// A new resampler from the decoded format to `format`, nothing pending.
bool Movie::newConverter(const Params& format)
{
    swr.reset();
    pending.clear();
    swrDrained = false;
    renderFormat = Params();
    ChannelLayout out;
    out.setDefault(format.channels);
    renderSampleFormat = renderSampleFormatFor(format.bytesPerSample);
    SwrContext* s = nullptr;
    if (swr_alloc_set_opts2(&s, out.get(), renderSampleFormat, int(lround(format.rate)), decodedLayout.get(),
                            decodedFormat, sampleRate, 0, nullptr) < 0)
        return false;
    swr.reset(s);
    if (swr_init(s) < 0) {
        swr.reset();
        return false;
    }
    renderFormat = format;
    return true;
}

// Converts the renderer's next frame, from `feedFrom` on, (or, at the end,
// what the resampler still holds) onto `pending`. False when nothing more
// comes.
bool Movie::convertMore()
{
    const int outFrameBytes = av_get_bytes_per_sample(renderSampleFormat) * renderFormat.channels;
    const uint8_t* const* in = nullptr;
    int inCount = 0;
    std::vector<const uint8_t*> planes;
    while (nextSound(renderer) && (renderer.end() <= feedFrom || renderer.length == 0)) {
    }
    if (!renderer.ended) {
        const AVFrame* f = renderer.frame.get();
        const int skip = int(std::max<int64_t>(0, feedFrom - renderer.at));
        in = f->extended_data;
        if (skip > 0) {
            // The frame is cut where the resampler starts.
            const bool planar = av_sample_fmt_is_planar(decodedFormat);
            const int bytes = av_get_bytes_per_sample(decodedFormat) * (planar ? 1 : decodedLayout.channels());
            for (int p = 0; p < (planar ? decodedLayout.channels() : 1); ++p)
                planes.push_back(f->extended_data[p] + ptrdiff_t(skip) * bytes);
            in = planes.data();
        }
        inCount = renderer.length - skip;
    } else if (swrDrained) {
        return false;
    } else {
        swrDrained = true;
    }
    const int room = swr_get_out_samples(swr.get(), inCount);
    if (room < 0)
        return false;
    const size_t old = pending.size();
    pending.resize(old + size_t(room) * size_t(outFrameBytes));
    uint8_t* out = pending.data() + old;
    const int made = swr_convert(swr.get(), &out, room, const_cast<const uint8_t**>(in), inCount);
    if (made < 0) {
        pending.resize(old);
        return false;
    }
    pending.resize(old + size_t(made) * size_t(outFrameBytes));
    return made > 0 || inCount > 0;
}

int Movie::render(int64_t start, int64_t count, int timeScale, size_t bufSize, size_t* bytesFilled,
                  int64_t* framesFilled, uint8_t* buf, const Params& format)
{
    if (!startSound() || !format.audio || timeScale <= 0 || start < 0 || count < 0 || count > INT64_MAX - start ||
        !buf || bufSize == 0)
        return -1;
    // The span, in 1/timeScale s, must lie within the sound.
    const __int128 end = (__int128(start + count) * sampleRate + timeScale - 1) / timeScale;
    if (end > INT_MAX || !soundReaches(int64_t(end)))
        return -1;
    const int outRate = int(lround(format.rate));
    const int64_t outStart = av_rescale_rnd(start, outRate, timeScale, AV_ROUND_NEAR_INF);
    const int64_t outEnd = av_rescale_rnd(start + count, outRate, timeScale, AV_ROUND_NEAR_INF);
    const int64_t frames = outEnd - outStart;
    const size_t frameBytes = size_t(format.bytesPerSample) * size_t(format.channels);
    if (frames < 0 || uint64_t(frames) > bufSize / frameBytes)
        return -1;

    if (!positionRender(format, outStart))
        return -1;
    const size_t pendingFrameBytes = size_t(av_get_bytes_per_sample(renderSampleFormat)) * size_t(format.channels);
    auto pendingFrames = [&] { return int64_t(pending.size() / pendingFrameBytes); };
    while (renderPos + pendingFrames() < outEnd) {
        if (renderPos + pendingFrames() <= outStart) {
            renderPos += pendingFrames();
            pending.clear();
        }
        if (!convertMore())
            break;
    }
    int64_t shortfall = outEnd - (renderPos + pendingFrames());
    if (shortfall > 0) {
        // Converting the rate may leave the last output frames a little short
        // of the computed span, and a place found by a coarse clock may be
        // off by its slack; those frames are silence. Anything else is a
        // failure.
        const int64_t resampling = outRate == sampleRate ? 0 : outRate / sampleRate + 2;
        if (shortfall > resampling + av_rescale_rnd(renderer.slack, outRate, sampleRate, AV_ROUND_UP)) {
            renderer.placed = false;
            return -1;
        }
        pending.resize(pending.size() + size_t(shortfall) * pendingFrameBytes,
                       renderSampleFormat == AV_SAMPLE_FMT_U8 ? 0x80 : 0);
    }
    const size_t skip = size_t(outStart - renderPos) * pendingFrameBytes;
    const uint8_t* src = pending.data() + skip;
    const size_t samples = size_t(frames) * size_t(format.channels);
    switch (format.bytesPerSample) {
    case 1:
        for (size_t i = 0; i < samples; ++i)
            buf[i] = uint8_t(src[i] ^ 0x80);
        break;
    case 3:
        for (size_t i = 0; i < samples; ++i) {
            int32_t v;
            memcpy(&v, src + 4 * i, 4);
            const int32_t top = v >> 8;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            memcpy(buf + 3 * i, reinterpret_cast<const uint8_t*>(&top), 3);
#else
            memcpy(buf + 3 * i, reinterpret_cast<const uint8_t*>(&top) + 1, 3);
#endif
        }
        break;
    default:
        if (samples > 0)  // an empty span may have no pending sound to point at
            memcpy(buf, src, samples * size_t(format.bytesPerSample));
        break;
    }
    pending.erase(pending.begin(), pending.begin() + ptrdiff_t(skip + size_t(frames) * pendingFrameBytes));
    renderPos = outEnd;
    if (bytesFilled)
        *bytesFilled = size_t(frames) * frameBytes;
    if (framesFilled)
        *framesFilled = frames;
    return 0;
}

// The sound's seek: the demuxer's own, to the last point it can start from at
// or before ts, which for a sound is a packet boundary.
// The sound of a Matroska file is seeked to through the index of its
// pictures, at the same time: the file's cues name the pictures only, and
// seeking the sound by its own time reads the file on from the last place
// known up to there (seconds, an hour into a movie).
bool Demux::seekByPictures(int64_t ts)
{
    if (strncmp(_fmt->iformat->name, "matroska", 8) != 0 || avformat_index_get_entries_count(_stream) > 0)
        return false;
    for (unsigned i = 0; i < _fmt->nb_streams; ++i) {
        const AVStream* st = _fmt->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return av_seek_frame(_fmt.get(), int(i), av_rescale_q_rnd(ts, _stream->time_base, st->time_base, AV_ROUND_DOWN),
                                 AVSEEK_FLAG_BACKWARD) >= 0;
    }
    return false;
}

bool Demux::seekBack(int64_t ts)
{
    _pending = false;
    av_packet_unref(_packet.get());
    _io.sincePacket = 0;
    if (!seekByPictures(ts) && av_seek_frame(_fmt.get(), _stream->index, ts, AVSEEK_FLAG_BACKWARD) < 0)
        return false;
    avcodec_flush_buffers(_dec.get());
    _draining = false;
    return true;
}

}  // namespace moviefile

// A seam for tests and benchmarks, declared where they use it: while set,
// seeking the sound fails, as in a file that cannot be seeked.
TQ_EXPORT void refuseSoundSeeks(bool refused) { moviefile::soundSeeksRefused = refused; }

// A seam for tests, declared where they use it: how often the sound's
// decoders were seeked, and how many audio frames they decoded, since the
// movie was opened.
TQ_EXPORT int soundDecodeCounts(void* movie, long* seeks, long* decoded)
{
    auto* m = static_cast<moviefile::Movie*>(movie);
    if (!m || !seeks || !decoded)
        return -1;
    std::lock_guard<std::mutex> lock(moviefile::indexMutex());
    *seeks = m->soundSeeks;
    *decoded = m->soundDecoded;
    return 0;
}

}  // namespace tqp
