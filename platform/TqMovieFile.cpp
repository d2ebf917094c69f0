// Movie-file and media-parameter services on FFmpeg's libraries: the
// service's functions over the movie, its tracks and parameter lists.

#include "TqMovieFilePrivate.h"

#include <cmath>

namespace tqp {
namespace {

using namespace moviefile;

// (time - start) x rate, rounded to nearest, for times in their time bases;
// 0 for a time before the start, -1 past `limit`. Each time times the other's
// denominator fits in 126 bits (64 + 31 + 31), and so does their difference;
// the product with the rate is formed only once it is known to be small.
int64_t audioFrameAt(int64_t time, AVRational timeBase, int64_t start, AVRational startBase, int rate, int64_t limit)
{
    const __int128 diff = __int128(time) * timeBase.num * startBase.den - __int128(start) * startBase.num * timeBase.den;
    if (diff <= 0)
        return 0;
    const __int128 den = __int128(timeBase.den) * startBase.den;
    const __int128 whole = diff / den, rest = diff % den;
    if (whole > limit)
        return -1;
    const __int128 a = whole * rate + (2 * rest * rate + den) / (2 * den);
    return a > limit ? -1 : int64_t(a);
}

Track* asTrack(void* t) { return static_cast<Track*>(t); }
Track* imageTrackOf(void* t)
{
    Track* track = asTrack(t);
    return track && track->medium == IMAGE_MEDIUM ? track : nullptr;
}
// The movie of a usable sound track; the caller holds indexMutex().
Movie* audioMovieOf(void* t)
{
    Track* track = asTrack(t);
    return track && track->medium == AUDIO_MEDIUM && track->movie->startSound() ? track->movie : nullptr;
}

using IndexLock = std::lock_guard<std::mutex>;

}  // namespace

int isMovieFile(const char* path)
{
    quietLogs();
    struct stat st;
    Descriptor fd = openRegularFile(path, &st);
    std::unique_ptr<Demux> d = fd.get() >= 0 ? Demux::open(fd.get(), st.st_size, path, nullptr, false) : nullptr;
    if (!d)
        return 0;
    rememberFormat(st, d->format()->iformat);
    return 1;
}

int openMovie(const char* path, OpenMode mode, void** movie)
{
    quietLogs();
    if (mode != READ_ONLY || !movie)
        return -1;
    auto m = std::make_unique<Movie>();
    struct stat st;
    m->fd = openRegularFile(path, &st);
    if (m->fd.get() < 0)
        return -1;
    m->fileSize = st.st_size;
    m->path = path;
    if (!m->open(path, recalledFormat(st)))
        return -1;
    *movie = m.release();
    return 0;
}

int closeMovie(void* movie)
{
    if (!movie)
        return -1;
    delete static_cast<Movie*>(movie);
    return 0;
}

int findTrack(void* movie, Medium medium, void** track)
{
    auto* m = static_cast<Movie*>(movie);
    if (!m || !track)
        return -1;
    if (medium == IMAGE_MEDIUM && m->video.present()) {
        *track = &m->image;
        return 0;
    }
    IndexLock lock(indexMutex());
    if (medium == AUDIO_MEDIUM && m->startSound()) {
        *track = &m->audio;
        return 0;
    }
    return -1;
}

int keyFrameBefore(void* imageTrack, int n)
{
    Track* t = imageTrackOf(imageTrack);
    if (!t || n <= 0)
        return 0;
    IndexLock lock(indexMutex());
    return t->movie->keyFrameBefore(n);
}

int imageWidth(void* imageTrack)
{
    Track* t = imageTrackOf(imageTrack);
    return t ? t->movie->width : -1;
}

int imageHeight(void* imageTrack)
{
    Track* t = imageTrackOf(imageTrack);
    return t ? t->movie->height : -1;
}

int trackLength(void* track)
{
    IndexLock lock(indexMutex());
    if (Track* t = imageTrackOf(track)) {
        Movie& m = *t->movie;
        while (!m.exactCount && m.scanStep()) {
        }
        return m.frameCount;
    }
    Movie* m = audioMovieOf(track);
    return m ? int(m->soundLength()) : -1;
}

int soundReaches(void* audioTrack, int64_t frame)
{
    IndexLock lock(indexMutex());
    Movie* m = audioMovieOf(audioTrack);
    return m && frame >= 0 && m->soundReaches(frame) ? 1 : 0;
}

int trackLengthSoFar(void* track, int* complete)
{
    IndexLock lock(indexMutex());
    int n = -1;
    bool all = false;
    if (Track* t = imageTrackOf(track)) {
        n = t->movie->knownFrames();
        all = t->movie->indexDone || t->movie->exactCount;
    } else if (Movie* m = audioMovieOf(track)) {
        n = int(m->audioLength);
        all = m->soundDone;
    }
    if (complete)
        *complete = all;
    return n;
}

double imageRate(void* imageTrack)
{
    Track* t = imageTrackOf(imageTrack);
    return t ? t->movie->rate : DEFAULT_IMAGE_RATE;
}

double frameTime(void* imageTrack, int n)
{
    Track* t = imageTrackOf(imageTrack);
    if (!t || n <= 0)
        return 0;
    IndexLock lock(indexMutex());
    Movie* m = t->movie;
    if (!m->ptsUsable())
        return n * 1000.0 / m->rate;
    // One division of whole numbers: a constant rate's k / rate, rounded alike.
    const AVRational tb = m->video.timeBase;
    return double((m->framePts(n) - m->framePts(0)) * 1000 * tb.num) / tb.den;
}

const char* imageCompression(void* imageTrack)
{
    Track* t = imageTrackOf(imageTrack);
    return t ? t->movie->compression.c_str() : "";
}

void* trackParams(void* track)
{
    Track* t = asTrack(track);
    if (!t)
        return nullptr;
    IndexLock lock(indexMutex());
    return t->medium == AUDIO_MEDIUM && !t->movie->startSound() ? nullptr : &t->params;
}

int readRGBXFrame(void* imageTrack, int n, size_t size, void* buf)
{
    Track* t = imageTrackOf(imageTrack);
    return t ? readFrame(imageTrack, n, XBGR_BOTTOM_UP, size_t(4) * size_t(t->movie->width), size, buf) : -1;
}

int readFrame(void* imageTrack, int n, PictureLayout layout, size_t stride, size_t size, void* buf)
{
    Track* t = imageTrackOf(imageTrack);
    return t ? readFrameScaled(imageTrack, n, layout, t->movie->width, t->movie->height, stride, size, buf) : -1;
}

namespace {

// The movie whose picture a read of these arguments fills, placed to decode
// frame n (on, or from the key frame before it); null when it cannot be.
Movie* pictureReader(void* imageTrack, int n, PictureLayout layout, int width, int height, size_t stride,
                     size_t size, void* buf)
{
    Track* t = imageTrackOf(imageTrack);
    if (!t || !buf || (layout != XBGR_BOTTOM_UP && layout != BGRX_TOP_DOWN) || width < 1 || height < 1 ||
        int64_t(width) * height > MAX_PIXELS)
        return nullptr;
    if (stride / 4 < size_t(width) || stride > size_t(INT_MAX) || size / stride < size_t(height))
        return nullptr;
    Movie& m = *t->movie;
    IndexLock lock(indexMutex());
    if (!m.hasFrame(n))
        return nullptr;
    // A forked process decodes with a decoder of its own where the one it
    // inherited runs threads, which only the process that made it has.
    if (m.decoder && !m.decoder->decoderHere())
        m.decoder.reset();
    if (!m.decodesOnTo(n) && !m.positionBefore(n))
        return nullptr;
    return &m;
}

}  // namespace

int readFrameScaled(void* imageTrack, int n, PictureLayout layout, int width, int height, size_t stride, size_t size,
                    void* buf)
{
    Movie* m = pictureReader(imageTrack, n, layout, width, height, stride, size, buf);
    if (!m)
        return -1;
    m->decoder->discardBefore(INT64_MIN);
    return m->decodeFrame(n, Picture{static_cast<uint8_t*>(buf), int(stride), layout, width, height});
}

int jumpToFrame(void* imageTrack, int n, PictureLayout layout, int width, int height, size_t stride, size_t size,
                void* buf, const ReadInterrupt* interrupt)
{
    Movie* m = pictureReader(imageTrack, n, layout, width, height, stride, size, buf);
    if (!m || !m->jumpTo(n))
        return -1;
    const int r = m->decodeFrame(n, Picture{static_cast<uint8_t*>(buf), int(stride), layout, width, height}, interrupt);
    if (r <= 0 && m->decoder)
        m->decoder->discardBefore(INT64_MIN);
    return r;
}

int readFrameRGB(void* imageTrack, int n, size_t size, void* rgb)
{
    Track* t = imageTrackOf(imageTrack);
    if (!t || !rgb || size / 3 < size_t(t->movie->width) * size_t(t->movie->height))
        return -1;
    Movie& m = *t->movie;
    if (m.heldIndex != n || !m.decoder || !m.decoder->decoderHere()) {
        // Decoded through a buffer of its own: the picture kept is what counts.
        const size_t stride = size_t(4) * size_t(m.width);
        std::vector<uint8_t> scratch(stride * size_t(m.height));
        if (readFrameScaled(imageTrack, n, BGRX_TOP_DOWN, m.width, m.height, stride, scratch.size(), scratch.data()) != 0)
            return -1;
    }
    return m.heldIndex == n && m.pictureRGB(static_cast<uint8_t*>(rgb)) ? 0 : -1;
}

int writeFramePNG(void* imageTrack, int n, const char* path)
{
    const int width = imageWidth(imageTrack), height = imageHeight(imageTrack);
    if (!path || !*path || width <= 0 || height <= 0)
        return -1;
    std::vector<uint8_t> rgb(size_t(3) * size_t(width) * size_t(height));
    return readFrameRGB(imageTrack, n, rgb.size(), rgb.data()) == 0 ? writeRGBPNG(path, width, height, rgb.data())
                                                                     : -1;
}

double imageAspect(void* imageTrack)
{
    Track* t = imageTrackOf(imageTrack);
    if (!t)
        return 1.0;
    const Movie& m = *t->movie;
    // The pixels' shape is that of the stored picture, whose axes a turn may swap.
    const double stored = av_q2d(m.sampleAspect);
    return double(m.width) / double(m.height) * (m.turn.swapsAxes() ? 1.0 / stored : stored);
}

// A seam for tests, declared in tests/support/TqTestMovies.h: how often the
// image track was opened at its start and seeked, and how many frames were
// decoded, since the movie was opened.
TQ_EXPORT int imageDecodeCounts(void* imageTrack, long* opens, long* seeks, long* decoded)
{
    Track* t = imageTrackOf(imageTrack);
    if (!t || !opens || !seeks || !decoded)
        return -1;
    *opens = t->movie->imageOpens;
    *seeks = t->movie->imageSeeks;
    *decoded = t->movie->imageDecoded;
    return 0;
}

// A seam for tests, declared in tests/support/TqTestMovies.h: the demuxer
// contexts opened over the file since openMovie began, by the calls and by
// the index worker.
TQ_EXPORT int demuxerOpens(void* movie, long* byCalls, long* byWorker)
{
    auto* m = static_cast<Movie*>(movie);
    if (!m || !byCalls || !byWorker)
        return -1;
    *byCalls = m->callerOpens;
    *byWorker = m->workerOpens;
    return 0;
}

// A seam for tests, declared in tests/support/TqTestMovies.h.
TQ_EXPORT void holdIndexWorkers(bool held) { holdWorkers(held); }

int audioSampleWidth(void* audioTrack)
{
    IndexLock lock(indexMutex());
    Movie* m = audioMovieOf(audioTrack);
    if (!m)
        return -1;
    int bits = storedIntegerBits(m->sound.par->codec_id);
    return bits ? bits : 16;
}

double audioTrackRate(void* audioTrack)
{
    IndexLock lock(indexMutex());
    Movie* m = audioMovieOf(audioTrack);
    return m ? double(m->sampleRate) : 0.0;
}

int audioChannels(void* audioTrack)
{
    IndexLock lock(indexMutex());
    Movie* m = audioMovieOf(audioTrack);
    return m ? m->decodedLayout.channels() : -1;
}

int trackTimeScale(void* audioTrack)
{
    IndexLock lock(indexMutex());
    Movie* m = audioMovieOf(audioTrack);
    return m ? m->sampleRate : -1;
}

int mapFrame(void* fromTrack, void* toTrack, int frame, int* out)
{
    Track* from = imageTrackOf(fromTrack);
    if (!from || !out)
        return -1;
    IndexLock lock(indexMutex());
    Movie* m = audioMovieOf(toTrack);
    if (!m || from->movie != m || !m->hasFrame(frame))
        return -1;
    const int64_t a =
        audioFrameAt(m->framePts(frame), m->video.timeBase, m->audioStartPts, m->sound.timeBase, m->sampleRate, INT_MAX);
    if (a < 0 || !m->soundReaches(a))
        return -1;
    *out = int(a);
    return 0;
}

int renderAudio(void* movie, int64_t start, int64_t count, int timeScale, int flags, size_t bufSize,
                size_t* bytesFilled, int64_t* framesFilled, void* buf, void* params)
{
    auto* m = static_cast<Movie*>(movie);
    auto* p = static_cast<Params*>(params);
    if (!m || !p || flags != 0)
        return -1;
    IndexLock lock(indexMutex());
    return m->render(start, count, timeScale, bufSize, bytesFilled, framesFilled, static_cast<uint8_t*>(buf), *p);
}

int createParams(void** params)
{
    if (!params)
        return -1;
    *params = new Params;
    return 0;
}

int destroyParams(void* params)
{
    if (!params)
        return -1;
    delete static_cast<Params*>(params);
    return 0;
}

int setAudioDefaults(void* params, int bytesPerSample, double rate, int channels)
{
    auto* p = static_cast<Params*>(params);
    if (!p || bytesPerSample < 1 || bytesPerSample > 4 || !std::isfinite(rate) || rate < 1 || rate > 1e6 ||
        channels < 1 || channels > 64)
        return -1;
    p->audio = true;
    p->bytesPerSample = bytesPerSample;
    p->rate = rate;
    p->channels = channels;
    return 0;
}

unsigned audioFrameSize(void* params)
{
    auto* p = static_cast<Params*>(params);
    return p && p->audio ? unsigned(p->bytesPerSample * p->channels) : 0;
}

size_t imageFrameSize(void* params)
{
    auto* p = static_cast<Params*>(params);
    return p && p->image ? size_t(4) * size_t(p->width) * size_t(p->height) : 0;
}

}  // namespace tqp
