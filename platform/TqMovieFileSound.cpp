// Sound decoding and resampling into the caller's sample format.

#include "TqMovieFilePrivate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tqp {
namespace moviefile {
namespace {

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
    while (soundCount->receive(f) && f->nb_samples <= 0)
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
    av_frame_unref(f);
    soundDone = false;
    const int bits = storedIntegerBits(sound.par->codec_id);
    audio.params.audio = true;
    audio.params.bytesPerSample = (bits ? bits : 16) / 8;
    audio.params.rate = sampleRate;
    audio.params.channels = decodedLayout.channels();
    return true;
}

// Counts the next decoded frame of the sound; false at its end.
bool Movie::countStep()
{
    if (soundDone)
        return false;
    AVFrame* f = countFrame.get();
    if (!soundCount->receive(f)) {
        soundDone = true;
        soundCount.reset();
        countFrame.reset();
        return false;
    }
    audioLength = std::min<int64_t>(audioLength + f->nb_samples, INT_MAX);
    av_frame_unref(f);
    return true;
}

// Whether the sound lasts at least to audio frame `audioFrame` (its end included).
bool Movie::soundReaches(int64_t audioFrame)
{
    while (audioLength < audioFrame && countStep()) {
    }
    return audioFrame <= audioLength;
}

int64_t Movie::soundLength()
{
    while (countStep()) {
    }
    return audioLength;
}

// Starts decoding the sound again from its first sample, converting to `format`.
bool Movie::restartSound(const Params& format)
{
    swr.reset();
    pending.clear();
    renderPos = 0;
    swrDrained = false;
    renderFormat = Params();
    renderer = openAgain();
    if (!renderer || !renderer->openDecoder(sound, 1)) {
        renderer.reset();
        return false;
    }
    if (!soundFrame && !(soundFrame = FramePtr(av_frame_alloc())))
        return false;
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

// Converts the next decoded audio frame (or, at the end, what the resampler
// still holds) onto `pending`. False when nothing more comes.
bool Movie::convertMore()
{
    const int outFrameBytes = av_get_bytes_per_sample(renderSampleFormat) * renderFormat.channels;
    AVFrame* f = soundFrame.get();
    const uint8_t* const* in = nullptr;
    int inCount = 0;
    if (renderer->receive(f)) {
        // The resampler was set up for the format the sound started with.
        if (f->format != decodedFormat || f->sample_rate != sampleRate ||
            f->ch_layout.nb_channels != decodedLayout.channels()) {
            av_frame_unref(f);
            return false;
        }
        in = f->extended_data;
        inCount = f->nb_samples;
    } else if (swrDrained) {
        return false;
    } else {
        swrDrained = true;
    }
    const int room = swr_get_out_samples(swr.get(), inCount);
    if (room < 0) {
        av_frame_unref(f);
        return false;
    }
    const size_t old = pending.size();
    pending.resize(old + size_t(room) * size_t(outFrameBytes));
    uint8_t* out = pending.data() + old;
    const int made = swr_convert(swr.get(), &out, room, const_cast<const uint8_t**>(in), inCount);
    av_frame_unref(f);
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

    if (!renderer || !sameAudioFormat(format, renderFormat) || outStart < renderPos) {
        if (!restartSound(format))
            return -1;
    }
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
        // of the computed span; they are silence. Anything else is a failure.
        if (outRate == sampleRate || shortfall > outRate / sampleRate + 2) {
            renderer.reset();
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

}  // namespace moviefile
}  // namespace tqp
