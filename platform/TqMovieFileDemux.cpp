// The demuxer and the frame index: reading packets, seeking to key frames,
// and the demux-only pass that counts the image frames and notes their times
// and key frames. The pass starts at open and a worker thread completes it in
// the background, through a context of its own that reads on from where the
// open's stopped; whoever needs a frame the pass has not reached yet (a
// caller, or a forked process, where the worker does not exist) reads on
// itself under the same lock.

#include "TqMovieFilePrivate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace tqp {
namespace moviefile {
namespace {

// How far before a key frame a seek may land.
constexpr int MAX_SKIPPED_PACKETS = 1000;
// Bytes of junk after which the rest of a file is unreadable, at the least.
constexpr int64_t MIN_GAP_BYTES = 16 << 20;
// Packets of the image track indexed at open; the worker indexes the rest.
constexpr int OPEN_SCAN_PACKETS = 300;
// Packets the worker indexes each time it holds the lock.
constexpr int WORKER_STEP_PACKETS = 64;
// Pictures of more pixels than this are decoded with threads, at most so many.
constexpr int64_t THREADED_PIXELS = 1920LL * 1080;
constexpr int MAX_DECODER_THREADS = 4;
// A jump this many frames past its key frame or more is decoded with frame
// threads: a few pictures in flight repay starting them.
constexpr int JUMP_THREADED_FRAMES = 8;
// Packets over which a decoder may reorder frames, with a wide margin.
constexpr size_t REORDER_WINDOW = 32;

// Whether this thread is a movie's index worker.
thread_local bool onWorker = false;

bool isQuickTime(const AVInputFormat* format) { return strncmp(format->name, "mov,", 4) == 0; }

double usableRate(AVRational r)
{
    if (r.num <= 0 || r.den <= 0)
        return 0;
    double v = av_q2d(r);
    return std::isfinite(v) && v <= 1000 ? v : 0;
}

}  // namespace

bool StreamFacts::take(const AVStream* st)
{
    par.reset(avcodec_parameters_alloc());
    if (!par || avcodec_parameters_copy(par.get(), st->codecpar) < 0) {
        par.reset();
        return false;
    }
    id = st->id;
    type = st->codecpar->codec_type;
    timeBase = st->time_base;
    startTime = st->start_time;
    return true;
}

void Demux::select(int index)
{
    for (unsigned i = 0; i < _fmt->nb_streams; ++i)
        _fmt->streams[i]->discard = int(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    _stream = _fmt->streams[index];
}

// Some containers (program and transport streams, FLV) make a stream only when
// its first packet comes; that packet is kept for the next read.
bool Demux::follow(const StreamFacts& facts)
{
    auto matches = [&](const AVStream* st) { return st->id == facts.id && st->codecpar->codec_type == facts.type; };
    for (unsigned i = 0; i < _fmt->nb_streams; ++i) {
        if (matches(_fmt->streams[i])) {
            select(int(i));
            return true;
        }
    }
    AVPacket* pkt = _packet.get();
    while ((_readError = av_read_frame(_fmt.get(), pkt)) >= 0) {
        _io.sincePacket = 0;
        if (matches(_fmt->streams[pkt->stream_index])) {
            select(pkt->stream_index);
            _pending = true;
            return true;
        }
        av_packet_unref(pkt);
    }
    return false;
}

// Freeing a decoder joins its threads: in a forked process they do not
// exist, and what the decoder holds is left as it is.
Demux::~Demux()
{
    if (!decoderHere())
        (void)_dec.release();
}

bool Demux::openDecoder(const StreamFacts& facts, int threads)
{
    if (!facts.present() || !follow(facts))
        return false;
    const AVCodec* dec = avcodec_find_decoder(facts.par->codec_id);
    if (!dec)
        return false;
    _dec.reset(avcodec_alloc_context3(dec));
    if (!_dec || avcodec_parameters_to_context(_dec.get(), facts.par.get()) < 0)
        return false;
    _dec->pkt_timebase = facts.timeBase;
    _dec->thread_count = threads;
    _threads = threads;
    _dec->max_pixels = MAX_PIXELS;
    if (threads == 1)
        return avcodec_open2(_dec.get(), dec, nullptr) == 0;
    // The decoder's threads, made here, take no signal meant for the application.
    _threadsIn = getpid();
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int r = avcodec_open2(_dec.get(), dec, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return r == 0;
}

bool Demux::readPacket(AVPacket* pkt)
{
    if (_pending) {
        _pending = false;
        av_packet_move_ref(pkt, _packet.get());
        return true;
    }
    for (;;) {
        if ((_readError = av_read_frame(_fmt.get(), pkt)) < 0)
            return false;
        _io.sincePacket = 0;
        if (pkt->stream_index == _stream->index)
            return true;
        av_packet_unref(pkt);
    }
}

// Next decoded frame of the selected stream, feeding packets as the decoder
// asks for them (EAGAIN) and draining it at the end of the readable data. A
// packet cut short by the end of the file ends the data. False at the end or
// on a decoding error.
bool Demux::receive(AVFrame* frame)
{
    for (;;) {
        int r = avcodec_receive_frame(_dec.get(), frame);
        if (r == 0)
            return true;
        if (r != AVERROR(EAGAIN) || _draining)
            return false;
        AVPacket* pkt = _packet.get();
        const bool read = _pending || readPacket(pkt);
        _pending = false;
        if (!read || (pkt->flags & AV_PKT_FLAG_CORRUPT)) {
            av_packet_unref(pkt);
            _draining = true;
            if (avcodec_send_packet(_dec.get(), nullptr) < 0)
                return false;
            continue;
        }
        // Frame threads take the setting with each packet they are given.
        _dec->skip_frame = pkt->pts != AV_NOPTS_VALUE && pkt->pts < _discardBefore ? AVDISCARD_NONREF
                                                                                     : AVDISCARD_DEFAULT;
        r = avcodec_send_packet(_dec.get(), pkt);
        av_packet_unref(pkt);
        if (r < 0)
            return false;
    }
}

// Seeks the selected stream so that decoding starts at key frame k. Demuxers
// differ in what a seek's timestamp means (presentation or decoding time,
// shifted by edits or not) and in where they land (a program stream lands
// on any packet near the time), so the ways are tried in turn until one
// lands at or a little before k; the packets before k are skipped, and
// k's packet is kept for the decoder.
bool Demux::seek(const KeyFrame& k)
{
    const int index = _stream->index;
    std::vector<std::pair<int64_t, int>> ways;
    const int entries = avformat_index_get_entries_count(_stream);
    for (int i = 0; i < entries && k.pos >= 0; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(_stream, i);
        if (e->pos == k.pos) {
            ways.emplace_back(e->timestamp, AVSEEK_FLAG_BACKWARD);
            break;
        }
    }
    ways.emplace_back(k.pts, AVSEEK_FLAG_BACKWARD);
    if (k.dts != AV_NOPTS_VALUE && k.dts != k.pts)
        ways.emplace_back(k.dts, AVSEEK_FLAG_BACKWARD);
    if (k.pos >= 0 && !(_fmt->iformat->flags & AVFMT_NO_BYTE_SEEK))
        ways.emplace_back(k.pos, AVSEEK_FLAG_BYTE);
    ways.emplace_back(saturatingAdd(k.pts, -av_rescale_q(AV_TIME_BASE, AV_TIME_BASE_Q, _stream->time_base)),
                      AVSEEK_FLAG_BACKWARD);
    AVPacket* pkt = _packet.get();
    _pending = false;
    for (const auto& way : ways) {
        _io.sincePacket = 0;
        if (av_seek_frame(_fmt.get(), index, way.first, way.second) < 0)
            continue;
        for (int skipped = 0; skipped < MAX_SKIPPED_PACKETS && readPacket(pkt); ++skipped) {
            if ((pkt->pts != AV_NOPTS_VALUE && pkt->pts == k.pts) || (pkt->pos >= 0 && pkt->pos == k.pos)) {
                avcodec_flush_buffers(_dec.get());
                _draining = false;
                _pending = true;
                return true;
            }
            const bool past = pkt->pts != AV_NOPTS_VALUE && pkt->pts > k.pts;
            av_packet_unref(pkt);
            if (past)
                break;
        }
    }
    return false;
}

// ---- opening ----

// Pictures above 1080p are decoded with FFmpeg's own threads, one a core (a
// few are enough): decoding a 2160p H.264 frame on one core takes about as
// long as the frame is shown at 30 frames a second. Up to 1080p one core
// keeps up even at 60, and threads would only add CPU, memory and delay.
int Movie::imageThreads() const
{
    return int64_t(width) * height > THREADED_PIXELS ? std::clamp(av_cpu_count(), 1, MAX_DECODER_THREADS) : 1;
}

// Junk in a file (a stretch of zeros, say) ends what can be read of it: a
// stretch longer than any frame can be, uncompressed, with a wide margin.
int64_t Movie::gapBudget() const { return std::max<int64_t>(MIN_GAP_BYTES, int64_t(8) * width * height); }

std::unique_ptr<Demux> Movie::openAgain(bool analysed)
{
    ++(onWorker ? workerOpens : callerOpens);
    std::unique_ptr<Demux> d = Demux::open(fd.get(), fileSize, path.c_str(), container, analysed, &stopWorker);
    if (d)
        d->setGapBudget(gapBudget());
    return d;
}

// A context that reads the image track on from the index's packet `from`,
// the last one before it being `last`; null when the file cannot be read
// again. It is analysed as the open's was: some demuxers derive packet times
// from what the analysis learns (decoding times of H.264 in Matroska, the
// times a program stream leaves out), and the index takes times from both.
// Where the packet found there is not the index's after all, the context is
// one at the first packet and *fromStart says that the index is to be made
// again with it: an index is never cut short by a second reading.
std::unique_ptr<Demux> Movie::openScanner(int from, const PacketMark& last, bool* fromStart)
{
    *fromStart = false;
    std::unique_ptr<Demux> d = openAgain(true);
    PacketPtr p(av_packet_alloc());
    if (!d || !p || !d->follow(video))
        return nullptr;
    PacketMark seen;
    for (int i = 0; i < from; ++i) {
        if (!d->readPacket(p.get()))
            break;
        seen = PacketMark(p.get());
        av_packet_unref(p.get());
    }
    if (seen.samePlace(last))
        return d;
    *fromStart = true;
    d = openAgain(true);
    return d && d->follow(video) ? std::move(d) : nullptr;
}

bool Movie::open(const char* name, const AVInputFormat* known)
{
    ++callerOpens;
    std::unique_ptr<Demux> d = Demux::open(fd.get(), fileSize, name, known, true);
    if (!d && known) {
        ++callerOpens;
        d = Demux::open(fd.get(), fileSize, name, nullptr, true);
    }
    if (!d)
        return false;
    AVFormatContext* fmt = d->format();
    container = fmt->iformat;
    int videoIndex = -1;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* st = fmt->streams[i];
        const AVCodecParameters* par = st->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && videoIndex < 0 &&
            !(st->disposition & AV_DISPOSITION_ATTACHED_PIC) && avcodec_find_decoder(par->codec_id) &&
            par->width > 0 && par->height > 0 && int64_t(par->width) * par->height <= MAX_PIXELS) {
            if (!video.take(st))
                return false;
            videoIndex = int(i);
        }
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && !sound.present() && avcodec_find_decoder(par->codec_id) &&
            par->sample_rate > 0 && par->ch_layout.nb_channels > 0 && !sound.take(st))
            return false;
    }
    if (!video.present() && !sound.present())
        return false;
    indexDone = !video.present();
    if (video.present()) {
        takeImageFacts(fmt, fmt->streams[videoIndex]);
        d->select(videoIndex);
        d->setGapBudget(gapBudget());
        scanPacket.reset(av_packet_alloc());
        if (!scanPacket)
            return false;
        for (int i = 0; i < OPEN_SCAN_PACKETS && indexPacket(*d); ++i) {
        }
        spare = std::move(d);
    }
    image.movie = this;
    image.medium = IMAGE_MEDIUM;
    image.params.image = true;
    image.params.width = width;
    image.params.height = height;
    audio.movie = this;
    audio.medium = AUDIO_MEDIUM;
    if (!indexDone)
        startWorker();
    return true;
}

void Movie::takeImageFacts(AVFormatContext* fmt, AVStream* st)
{
    takeShape(fmt, st);
    if (video.par->codec_id == AV_CODEC_ID_MPEG1VIDEO) {
        compression = "MPEG-1 Video";
    } else {
        const AVCodecDescriptor* desc = avcodec_descriptor_get(video.par->codec_id);
        compression = desc ? (desc->long_name ? desc->long_name : desc->name) : "Unknown";
    }
    recordedFrames = int(std::clamp<int64_t>(st->nb_frames, 0, INT_MAX));
    exactCount = isQuickTime(container) && recordedFrames > 0;
    if (exactCount) {
        // QuickTime records every sample, those its edits leave out marked.
        const int entries = avformat_index_get_entries_count(st);
        int shown = 0;
        for (int i = 0; i < entries; ++i)
            shown += !(avformat_index_get_entry(st, i)->flags & AVINDEX_DISCARD_FRAME);
        recordedFrames = shown;
        frameCount = shown;
    }

    rate = usableRate(st->avg_frame_rate);
    if (rate == 0)
        rate = usableRate(st->r_frame_rate);
    if (rate == 0 && recordedFrames > 0 && st->duration > 0 && st->duration != AV_NOPTS_VALUE) {
        double r = recordedFrames / (double(st->duration) * av_q2d(st->time_base));
        rate = std::isfinite(r) && r > 0 && r <= 1000 ? r : 0;
    }
    if (rate == 0)
        rate = DEFAULT_IMAGE_RATE;
    frameTicks = std::max<int64_t>(1, roundTicks(1 / (rate * av_q2d(video.timeBase))));
}

// ---- the worker ----

namespace {

// A test seam: while set, workers wait before their next step.
std::atomic<bool> workersHeld{false};

void lockIndex() { indexMutex().lock(); }
void unlockIndex() { indexMutex().unlock(); }

void* workerEntry(void* movie)
{
    onWorker = true;
    static_cast<Movie*>(movie)->runWorker();
    return nullptr;
}

}  // namespace

void holdWorkers(bool held) { workersHeld = held; }

std::mutex& indexMutex()
{
    static std::mutex mutex;
    return mutex;
}

Movie::Movie()
{
    // A fork waits for the worker to finish its step and finds the index whole.
    static const bool parked = pthread_atfork(lockIndex, unlockIndex, unlockIndex) == 0;
    (void)parked;
}

Movie::~Movie()
{
    // In a forked copy the worker does not exist: there is nothing to join.
    if (workerOwner != getpid())
        return;
    {
        std::lock_guard<std::mutex> lock(indexMutex());
        stopWorker = true;
    }
    pthread_join(worker, nullptr);
}

// The worker takes no signal meant for the application.
void Movie::startWorker()
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    if (pthread_create(&worker, nullptr, workerEntry, this) == 0)
        workerOwner = getpid();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Movie::runWorker()
{
    for (bool more = true; more;) {
        while (workersHeld.load()) {
            if (stopWorker)
                return;
            usleep(1000);
        }
        std::unique_lock<std::mutex> lock(indexMutex());
        if (!scan && !indexDone) {
            // The open's context went to the image decoder. Opening one to
            // read on with (for a long QuickTime file, parsing its sample
            // table again) is done without the lock.
            const int from = scanPackets;
            const PacketMark last = lastScanned;
            lock.unlock();
            bool fromStart = false;
            std::unique_ptr<Demux> own = openScanner(from, last, &fromStart);
            lock.lock();
            if (stopWorker)
                return;
            if (!scan && !indexDone && !resumeScan(std::move(own), fromStart))
                return;
        }
        for (int i = 0; i < WORKER_STEP_PACKETS && more; ++i)
            more = !stopWorker && scanStep();
    }
}

// ---- the frame index ----

// Reads the next packet of the image track into the index, with `scan`
// (opened here when there is none yet); false once the index is done.
bool Movie::scanStep()
{
    if (indexDone)
        return false;
    if (!scan) {
        bool fromStart = false;
        std::unique_ptr<Demux> d = openScanner(scanPackets, lastScanned, &fromStart);
        if (!resumeScan(std::move(d), fromStart))
            return false;
    }
    if (indexPacket(*scan))
        return true;
    scan.reset();
    return false;
}

// Takes d to read on with, or to make the index again with from the first
// packet. Without one, the rest of the file cannot be read and the index
// ends where it is, as where a file is cut.
bool Movie::resumeScan(std::unique_ptr<Demux> d, bool fromStart)
{
    if (d) {
        if (fromStart)
            forgetIndex();
        scan = std::move(d);
        return true;
    }
    cut = true;
    finishIndex();
    return false;
}

void Movie::forgetIndex()
{
    scanPackets = 0;
    firstPacket = KeyFrame{AV_NOPTS_VALUE, AV_NOPTS_VALUE, -1};
    lastScanned = PacketMark();
    scannedFrames = 0;
    timed = unique = rising = true;
    anyUntimed = false;
    lastPts = AV_NOPTS_VALUE;
    lastDuration = 0;
    recentPts.clear();
    pts.clear();
    keys.clear();
}

// Reads the next packet of the image track from d into the index; false once
// the index is done.
bool Movie::indexPacket(Demux& d)
{
    AVPacket* p = scanPacket.get();
    if (!d.readPacket(p)) {
        cut = cut || d.endedEarly();
        finishIndex();
        return false;
    }
    if (scanPackets++ == 0)
        firstPacket = KeyFrame{p->pts, p->dts, p->pos};
    lastScanned = PacketMark(p);
    cut = cut || (p->flags & AV_PKT_FLAG_CORRUPT);
    // Frames the container edits out are decoded for reference only.
    if (!(p->flags & AV_PKT_FLAG_DISCARD))
        addFrame(p);
    av_packet_unref(p);
    return true;
}

// Some frames may come without a time (MPEG program streams leave it out
// where a frame starts in no packet header). Where the times known rise in
// decoding order, there is no reordering, and a frame's time is the one
// before it plus its duration; otherwise frames are told by their count.
void Movie::addFrame(const AVPacket* p)
{
    ++scannedFrames;
    int64_t t = p->pts;
    if (t == AV_NOPTS_VALUE) {
        anyUntimed = true;
        timed = timed && rising && lastPts != AV_NOPTS_VALUE;
        if (timed)
            t = saturatingAdd(lastPts, lastDuration > 0 ? lastDuration : frameTicks);
    }
    if (timed && lastPts != AV_NOPTS_VALUE && t <= lastPts) {
        rising = false;
        timed = !anyUntimed;
    }
    lastDuration = p->duration;
    if (!timed) {
        pts.clear();
        keys.clear();
        recentPts.clear();
        return;
    }
    lastPts = t;
    auto at = std::upper_bound(pts.begin(), pts.end(), t);
    unique = unique && (at == pts.begin() || at[-1] != t);
    pts.insert(at, t);
    if (p->flags & AV_PKT_FLAG_KEY) {
        const KeyFrame k{t, p->dts, p->pos};
        keys.insert(std::upper_bound(keys.begin(), keys.end(), k,
                                     [](const KeyFrame& a, const KeyFrame& b) { return a.pts < b.pts; }),
                    k);
    }
    recentPts.push_back(t);
    if (recentPts.size() > REORDER_WINDOW)
        recentPts.pop_front();
}

// The frames of a cut file still count where the container records them:
// they exist, they just fail to read.
void Movie::finishIndex()
{
    indexDone = true;
    scanPacket.reset();
    recentPts.clear();
    if (!exactCount)
        frameCount = cut ? std::max(scannedFrames, recordedFrames) : scannedFrames;
}

// Frames whose place and time are final: all once the index is done; while
// it is being made, those that come before any time that reordering could
// still bring (decoders reorder over far fewer frames than the window).
int Movie::placedFrames() const
{
    if (indexDone)
        return frameCount;
    if (!timed || !unique)
        return scannedFrames;
    if (recentPts.size() < REORDER_WINDOW)
        return 0;
    const int64_t settled = *std::min_element(recentPts.begin(), recentPts.end());
    return int(std::lower_bound(pts.begin(), pts.end(), settled) - pts.begin());
}

// Whether frame n exists, reading on as far as it takes to know it and to
// place it.
bool Movie::hasFrame(int n)
{
    while (!indexDone && placedFrames() <= n)
        scanStep();
    return n >= 0 && (!indexDone || n < frameCount);
}

int Movie::knownFrames() const
{
    return indexDone || exactCount ? frameCount : scannedFrames;
}

// Presentation time of frame n in the image track's time base; past what the
// pass could read (or without complete times) it is extrapolated at the rate.
int64_t Movie::framePts(int n) const
{
    const double ticksPerFrame = 1.0 / (rate * av_q2d(video.timeBase));
    if (ptsUsable()) {
        if (size_t(n) < pts.size())
            return pts[size_t(n)];
        // The end of the last picture: it lasts as long as the one before it,
        // so that a movie whose rate changes keeps its last rate to the end.
        if (indexDone && size_t(n) == pts.size() && pts.size() >= 2)
            return saturatingAdd(pts.back(), pts.back() - pts[pts.size() - 2]);
        return saturatingAdd(pts.back(), roundTicks(double(int64_t(n) - int64_t(pts.size()) + 1) * ticksPerFrame));
    }
    int64_t first = pts.empty() ? 0 : pts.front();
    return saturatingAdd(first, roundTicks(n * ticksPerFrame));
}

// ---- positioning the image decoder ----

// Puts the image decoder at the first packet of the file: the open's context
// seeked back there, while it is to be had, else a new one.
bool Movie::restartImage(bool countFrames)
{
    nextFrame = -1;
    discardedBefore = -1;
    if (takeSpare() && decoder->seek(firstPacket))
        ++imageSeeks;
    else if (!openImage())
        return false;
    decoder->discardBefore(INT64_MIN);  // frames told by their count must all come out
    byCount = countFrames;
    lastIndex = -1;
    return true;
}

// The image decoder on a new context, at the start of the file.
bool Movie::openImage()
{
    decoder = openAgain(true);
    if (decoder && decoder->openDecoder(video, imageThreads())) {
        ++imageOpens;
        return true;
    }
    decoder.reset();
    return false;
}

// The image decoder on the open's context, where that is still to be had:
// its first use seeks it back rather than parse the file again.
bool Movie::takeSpare()
{
    if (!spare)
        return false;
    decoder = std::move(spare);
    if (decoder->openDecoder(video, imageThreads()))
        return true;
    decoder.reset();
    return false;
}

// Puts decoding where frame n can be reached by decoding forward: at the last
// key frame not after it, else at the start.
bool Movie::positionBefore(int n)
{
    nextFrame = -1;
    discardedBefore = -1;
    if (!ptsUsable() || size_t(n) >= pts.size())
        return restartImage(!ptsUsable());
    const int64_t target = pts[size_t(n)];
    auto key = std::upper_bound(keys.begin(), keys.end(), target,
                                [](int64_t t, const KeyFrame& k) { return t < k.pts; });
    if (key == keys.begin())
        return restartImage(false);
    --key;
    if (!decoder && !takeSpare() && !openImage())
        return false;
    if (!decoder->seek(*key))
        return restartImage(false);
    byCount = false;
    lastIndex = UNPLACED;
    ++imageSeeks;
    return true;
}

// Whether frame n is best reached by decoding on from where the decoder is:
// it lies ahead, and no key frame to seek to lies between (a player that
// skips a few late frames would otherwise decode the whole group again).
bool Movie::decodesOnTo(int n) const
{
    if (!decoder || nextFrame < 0 || n < nextFrame || n < discardedBefore)
        return false;
    if (!ptsUsable() || size_t(n) >= pts.size())
        return true;  // frames are counted from where decoding is
    const int64_t from = pts[size_t(nextFrame)];
    const int64_t to = pts[size_t(n)];
    auto key = std::upper_bound(keys.begin(), keys.end(), from,
                                [](int64_t t, const KeyFrame& k) { return t < k.pts; });
    return key == keys.end() || key->pts > to;
}

// The key frame at or before frame n, where decoding from a seek starts; 0
// where frames are counted from the start.
int Movie::keyFrameBefore(int n) const
{
    if (!ptsUsable() || size_t(n) >= pts.size())
        return 0;
    auto key = std::upper_bound(keys.begin(), keys.end(), pts[size_t(n)],
                                [](int64_t t, const KeyFrame& k) { return t < k.pts; });
    if (key == keys.begin())
        return 0;
    return int(std::lower_bound(pts.begin(), pts.end(), key[-1].pts) - pts.begin());
}

// Readies the decoder, placed for frame n, for a jump there: the frames
// before n that nothing refers to are discarded on the way (told by their
// times: frames counted from the start all come out), and a long way from a
// key frame just seeked to is decoded with frame threads, where there are
// cores for them.
bool Movie::jumpTo(int n)
{
    int64_t target = INT64_MIN;
    bool far = false;
    {
        std::lock_guard<std::mutex> lock(indexMutex());
        if (ptsUsable() && !byCount && size_t(n) < pts.size())
            target = pts[size_t(n)];
        far = n - keyFrameBefore(n) >= JUMP_THREADED_FRAMES;
    }
    const int threads = std::clamp(av_cpu_count(), 1, MAX_DECODER_THREADS);
    // Placed afresh (nothing in flight), the decoder may be made again.
    if (far && nextFrame < 0 && threads > decoder->decoderThreads() && !decoder->openDecoder(video, threads)) {
        decoder.reset();
        return false;
    }
    decoder->discardBefore(target);
    discardedBefore = n;
    return true;
}

}  // namespace moviefile
}  // namespace tqp
