// Private to the movie-file service: what its files share.
//
// A movie is read through several demuxer contexts over one descriptor. The
// open's own analyses the file, reads the start of the frame index and is
// then kept for the image decoder, so that a load parses the container (a
// long QuickTime file's sample table, say) once; the index worker opens its
// own to read on from where the open stopped; the sound track has its own,
// each opened when first needed: one counts it, one renders it, and one finds
// how far it reaches beyond the count. Every context reads through an
// AVIOContext of our own that uses pread at a position kept in its memory, so
// contexts, and processes forked with a copy of them, never move each other's
// file position.
#ifndef TQ_MOVIE_FILE_PRIVATE_H
#define TQ_MOVIE_FILE_PRIVATE_H

#include "TqMovieFile.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <deque>
#include <mutex>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tqp {
namespace moviefile {

constexpr int64_t MAX_PIXELS = 7680LL * 4320;
constexpr double DEFAULT_IMAGE_RATE = 25.0;
constexpr int UNPLACED = INT_MIN;

// FFmpeg's own messages are never printed.
void quietLogs();

// Times from the file are untrusted: sums of them saturate instead of
// overflowing, and so does rounding a count of ticks.
inline int64_t saturatingAdd(int64_t a, int64_t b)
{
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b > 0 ? INT64_MAX : INT64_MIN;
}
inline int64_t roundTicks(double ticks)
{
    constexpr double LIMIT = 9.2e18;  // just inside the 64-bit range
    return ticks >= LIMIT ? INT64_MAX : ticks <= -LIMIT ? INT64_MIN : llround(ticks);
}

// ---- RAII for what FFmpeg hands out ----

struct IoContextDeleter {
    void operator()(AVIOContext* pb) const
    {
        av_freep(&pb->buffer);  // lavf may have replaced the buffer we gave it
        avio_context_free(&pb);
    }
};
struct FormatDeleter {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsDeleter {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct CodecParamsDeleter {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct AvFreeDeleter {
    void operator()(uint8_t* p) const { av_free(p); }
};

using IoContextPtr = std::unique_ptr<AVIOContext, IoContextDeleter>;
using FormatPtr = std::unique_ptr<AVFormatContext, FormatDeleter>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;
using CodecParamsPtr = std::unique_ptr<AVCodecParameters, CodecParamsDeleter>;
using AvBuffer = std::unique_ptr<uint8_t, AvFreeDeleter>;

class ChannelLayout {
public:
    ChannelLayout() = default;
    ~ChannelLayout() { av_channel_layout_uninit(&_layout); }
    ChannelLayout(const ChannelLayout&) = delete;
    ChannelLayout& operator=(const ChannelLayout&) = delete;

    // A layout of unspecified order becomes the default one of its channel count,
    // which the resampler can map.
    bool assign(const AVChannelLayout& from)
    {
        av_channel_layout_uninit(&_layout);
        if (from.order == AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_default(&_layout, from.nb_channels);
            return from.nb_channels > 0;
        }
        return av_channel_layout_copy(&_layout, &from) == 0;
    }
    void setDefault(int channels)
    {
        av_channel_layout_uninit(&_layout);
        av_channel_layout_default(&_layout, channels);
    }
    AVChannelLayout* get() { return &_layout; }
    int channels() const { return _layout.nb_channels; }

private:
    AVChannelLayout _layout{};
};

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : _fd(fd) {}
    ~Descriptor()
    {
        if (_fd >= 0)
            close(_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& o) noexcept : _fd(o._fd) { o._fd = -1; }
    Descriptor& operator=(Descriptor&& o) noexcept
    {
        std::swap(_fd, o._fd);
        return *this;
    }
    int get() const { return _fd; }

private:
    int _fd = -1;
};

// Opens a regular, non-empty file without ever blocking; an invalid
// descriptor when the path names anything else.
Descriptor openRegularFile(const char* path, struct stat* st);

// The container isMovieFile recognised in the file `st` describes, remembered
// so that opening the same file next does not probe it again; null when
// another file was checked last.
void rememberFormat(const struct stat& st, const AVInputFormat* format);
const AVInputFormat* recalledFormat(const struct stat& st);

struct IoState {
    int fd = -1;
    int64_t size = 0;
    int64_t pos = 0;
    int64_t deadline = INT64_MAX;  // av_gettime_relative() after which reads stop
    // Bytes read since the last packet, and how many may be read without one
    // before the rest of the file counts as unreadable.
    int64_t sincePacket = 0;
    int64_t gapBudget = INT64_MAX;
    // When set, reads stop: whoever waits for this context has given up on it.
    const std::atomic<bool>* cancel = nullptr;

    bool exhausted() const;
};

// What tells one packet of a stream from another, to check that two contexts
// over a file read the same packets.
struct PacketMark {
    int64_t pts = AV_NOPTS_VALUE;
    int64_t dts = AV_NOPTS_VALUE;
    int64_t pos = -1;
    int size = 0;

    PacketMark() = default;
    explicit PacketMark(const AVPacket* p) : pts(p->pts), dts(p->dts), pos(p->pos), size(p->size) {}
    bool operator==(const PacketMark& o) const
    {
        return pts == o.pts && dts == o.dts && pos == o.pos && size == o.size;
    }
    // The same packet of the file: told by where it lies where both know
    // that, since contexts opened otherwise may give it other times.
    bool samePlace(const PacketMark& o) const
    {
        return pos >= 0 && o.pos >= 0 ? pos == o.pos && size == o.size : *this == o;
    }
};

// A key frame of the image track as the demux-only pass met it.
struct KeyFrame {
    int64_t pts;
    int64_t dts;
    int64_t pos;  // file position of its packet; -1 when unknown
};

// A stream as the analysis at open found it; later contexts over the file
// find it again by its container id without analysing the file again.
struct StreamFacts {
    int id = -1;
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    CodecParamsPtr par;
    AVRational timeBase{0, 1};
    int64_t startTime = AV_NOPTS_VALUE;

    bool present() const { return par != nullptr; }
    bool take(const AVStream* st);
};

// One demuxer context (and optionally one decoder) over the descriptor.
class Demux {
public:
    ~Demux();
    Demux(const Demux&) = delete;
    Demux& operator=(const Demux&) = delete;

    // The container of the file, probed (or taken as `known`, which skips the
    // probe) and, with streamInfo, analysed; null when FFmpeg does not
    // recognise it among the allowed formats. Reads stop once *cancel is set.
    static std::unique_ptr<Demux> open(int fd, int64_t size, const char* name, const AVInputFormat* known,
                                       bool streamInfo, const std::atomic<bool>* cancel = nullptr);

    AVFormatContext* format() const { return _fmt.get(); }
    // Whether reading ended otherwise than at the end of the file.
    bool endedEarly() const { return _readError < 0 && _readError != AVERROR_EOF; }
    AVStream* stream() const { return _stream; }
    void setGapBudget(int64_t bytes)
    {
        _io.gapBudget = bytes;
        _io.sincePacket = 0;
    }

    // Reads only stream `index` from now on.
    void select(int index);
    // Selects the stream `facts` describe; false when the file has none.
    bool follow(const StreamFacts& facts);
    // Selects the stream `facts` describe and opens a decoder for it, with
    // `threads` of FFmpeg's own when that is above 1.
    bool openDecoder(const StreamFacts& facts, int threads);
    int decoderThreads() const { return _threads; }
    // Packets whose presentation time comes before `pts` are decoded only
    // where a later picture refers to them (FFmpeg's non-reference discard);
    // INT64_MIN decodes every packet.
    void discardBefore(int64_t pts) { _discardBefore = pts; }
    // Whether the decoder may be used in this process: one with threads is
    // only in the process that opened it, a fork having none of its threads.
    bool decoderHere() const { return _threadsIn == 0 || _threadsIn == getpid(); }
    // Next packet of the selected stream; false at the end of what can be read.
    bool readPacket(AVPacket* pkt);
    // Next decoded frame of the selected stream; false at the end or on a
    // decoding error.
    bool receive(AVFrame* frame);
    // Whether the decoder has been given the end of the data: a receive that
    // failed met the end, not a decoding error.
    bool drained() const { return _draining; }
    // Seeks the selected stream back to where reading can start at or before
    // `ts`, in its time base, and empties the decoder (the sound's seek; see
    // TqMovieFileSound.cpp).
    bool seekBack(int64_t ts);
    bool seekByPictures(int64_t ts);
    // Seeks the selected stream so that decoding starts at key frame k.
    bool seek(const KeyFrame& k);

private:
    Demux() = default;

    // Destroyed bottom-up: the decoder, then the format context, then our I/O.
    IoState _io;
    IoContextPtr _pb;
    FormatPtr _fmt;
    AVStream* _stream = nullptr;
    CodecPtr _dec;
    PacketPtr _packet;
    bool _pending = false;  // _packet holds the next packet of the stream, already read
    int _readError = 0;
    bool _draining = false;
    pid_t _threadsIn = 0;  // the process whose threads the decoder runs; 0 when it has none
    int _threads = 1;
    int64_t _discardBefore = INT64_MIN;
};

// ---- parameter lists ----

struct Params {
    bool audio = false;
    int bytesPerSample = 0;
    double rate = 0;
    int channels = 0;
    bool image = false;
    int width = 0;
    int height = 0;
};

inline bool sameAudioFormat(const Params& a, const Params& b)
{
    return a.audio == b.audio && a.bytesPerSample == b.bytesPerSample && a.rate == b.rate && a.channels == b.channels;
}

// ---- movies and tracks ----

struct Movie;

// Where a decoded picture goes: width x height pixels, rows `stride` bytes
// apart, in `layout`.
struct Picture {
    uint8_t* data;
    int stride;
    PictureLayout layout;
    int width;
    int height;
};

// A decoder of the sound that knows where what it delivers lies, in audio
// frames from the first sample: counted from there, or, after a seek, placed
// by the time of the first frame decoded and counted on from it.
struct SoundCursor {
    std::unique_ptr<Demux> demux;
    FramePtr frame;       // the frame taken last
    int64_t at = 0;       // where it starts
    int length = 0;       // and its audio frames
    int64_t slack = 0;    // how far a place found by time may be off
    bool placed = false;  // whether the places are known
    bool held = false;    // the frame is decoded, not yet taken
    bool ended = false;   // the sound ended with the frame taken last

    int64_t end() const { return at + length; }
};

// How a stored picture is turned to be shown: shown pixel (X, Y) is stored
// pixel (x0 + a X + b Y, y0 + c X + d Y), where x0 and y0 are the corner
// that keeps it inside the picture. Right angles and mirrors only.
struct Turn {
    int a = 1, b = 0, c = 0, d = 1;
    bool identity() const { return a == 1 && d == 1; }
    bool swapsAxes() const { return a == 0; }
};

// The turn of a display matrix (FFmpeg's: 16.16 fixed point, stored point
// (p, q) shown at (a p + c q, b p + d q) plus a translation, y down), when it
// turns by right angles, mirrored or not; the identity for any other.
Turn turnOf(const int32_t* matrix);

struct Track {
    Movie* movie = nullptr;
    Medium medium = IMAGE_MEDIUM;
    Params params;
};

// Bits per sample for integer PCM, as stored; 0 for anything else.
int storedIntegerBits(AVCodecID id);

// Guards every movie's frame index and sound count, which a worker thread
// completes in the background. Held across fork, so a forked process finds
// both as the worker left them between two packets.
std::mutex& indexMutex();
// A test seam: while set, the workers wait before their next step.
void holdWorkers(bool held);

struct Movie {
    Movie();
    ~Movie();
    Movie(const Movie&) = delete;
    Movie& operator=(const Movie&) = delete;

    Descriptor fd;
    int64_t fileSize = 0;
    std::string path;
    const AVInputFormat* container = nullptr;

    // Image track: facts from the analysis at open.
    StreamFacts video;
    int width = 0;   // of the picture as shown: turned as the container says
    int height = 0;
    Turn turn;
    AVRational sampleAspect{1, 1};  // of the stored pixels
    double rate = DEFAULT_IMAGE_RATE;
    std::string compression;
    int recordedFrames = 0;  // the container's count, exact or not
    bool exactCount = false; // the container's count is exact
    Track image;

    // The frame index, made packet by packet (under indexMutex()): by the
    // open's context, then by `scan`, which reads on from where it stopped.
    // Presentation times of the frames in ascending order, while every frame
    // so far had a time of its own, and the key frames among them.
    std::unique_ptr<Demux> scan;
    PacketPtr scanPacket;
    int scanPackets = 0;      // of the image track read into the index
    KeyFrame firstPacket{AV_NOPTS_VALUE, AV_NOPTS_VALUE, -1};  // the first of them
    PacketMark lastScanned;   // and the last
    bool indexDone = false;
    int scannedFrames = 0;
    int frameCount = 0;  // final once indexDone, or from the start when exactCount
    bool cut = false;
    bool timed = true;   // every frame has a time, given or derived
    bool unique = true;  // and no two share one
    bool anyUntimed = false;
    bool rising = true;  // times rise in decoding order
    int64_t lastPts = AV_NOPTS_VALUE;
    int64_t lastDuration = 0;
    int64_t frameTicks = 1;
    std::deque<int64_t> recentPts;  // of the last packets, for what reordering may still move
    std::vector<int64_t> pts;
    std::vector<KeyFrame> keys;

    // Image reading state: the picture reader's own (see decodeFrame). The
    // open's context waits in `spare` for the decoder's first seek.
    std::unique_ptr<Demux> spare;
    std::unique_ptr<Demux> decoder;
    FramePtr videoFrame;
    SwsPtr sws;
    // A turned picture is converted into this first, upright, then copied
    // turned; it grows to the largest picture read and is kept.
    AvBuffer upright;
    size_t uprightSize = 0;
    int nextFrame = -1;   // the frame that decoding on delivers; -1 when unknown
    bool byCount = false; // frames identified by counting from the start, not by time
    int lastIndex = -1;   // of the frame decoded last; -1 before the first, UNPLACED after a seek
    int heldIndex = -1;   // of the picture videoFrame still holds, converted last; -1: none
    // Frames before this one may have been discarded on their way through the
    // decoder (a jump's); -1 when none were.
    int discardedBefore = -1;
    // How the frames were reached, for tests, which read them while the
    // picture worker decodes.
    std::atomic<long> imageOpens{0};
    std::atomic<long> imageSeeks{0};
    std::atomic<long> imageDecoded{0};
    // Demuxer contexts opened over the file, by the calls and by the worker,
    // for tests.
    std::atomic<long> callerOpens{0};
    std::atomic<long> workerOpens{0};

    // Sound track: its format from its first decoded frame; its length
    // counted by `soundCount` as far as asked (under indexMutex()).
    StreamFacts sound;
    bool soundStarted = false;
    bool soundUsable = false;
    bool soundDone = false;
    int64_t audioLength = 0;  // audio frames counted so far; all of them once soundDone
    int sampleRate = 0;
    AVSampleFormat decodedFormat = AV_SAMPLE_FMT_NONE;
    ChannelLayout decodedLayout;
    int64_t audioStartPts = 0;
    int firstFrameSamples = 0;  // of the first frame, which may be cut short
    std::unique_ptr<Demux> soundCount;
    FramePtr countFrame;
    Track audio;
    // How far the sound reaches where nothing has counted it yet, found by a
    // cursor of its own that seeks there.
    SoundCursor reach;

    // Rendering state: the sound converted to `renderFormat` from output frame
    // `renderPos` on is in `pending`, the rest still in `renderer`, whose
    // samples before `feedFrom` are not converted.
    SoundCursor renderer;
    int64_t feedFrom = 0;
    SwrPtr swr;
    Params renderFormat;
    AVSampleFormat renderSampleFormat = AV_SAMPLE_FMT_NONE;
    int64_t renderPos = 0;
    std::vector<uint8_t> pending;
    bool swrDrained = false;
    long soundSeeks = 0;    // for tests: seeks of the sound's cursors
    long soundDecoded = 0;  // and audio frames decoded by every sound decoder

    // The worker that completes the index and the sound count.
    pthread_t worker{};
    pid_t workerOwner = 0;  // the process it runs in; 0 when none was started
    std::atomic<bool> stopWorker{false};

    int64_t gapBudget() const;
    int imageThreads() const;
    // Another context over the file; analysed as the open's was, for the
    // image track, whose packet times must agree with the index.
    std::unique_ptr<Demux> openAgain(bool analysed = false);
    std::unique_ptr<Demux> openScanner(int from, const PacketMark& last, bool* fromStart);
    bool open(const char* name, const AVInputFormat* known);
    void takeImageFacts(AVFormatContext* fmt, AVStream* st);
    void takeShape(AVFormatContext* fmt, AVStream* st);
    void startWorker();
    void runWorker();

    // The index (callers hold indexMutex()).
    bool scanStep();
    bool resumeScan(std::unique_ptr<Demux> d, bool fromStart);
    void forgetIndex();
    bool indexPacket(Demux& d);
    void addFrame(const AVPacket* p);
    void finishIndex();
    int placedFrames() const;
    bool hasFrame(int n);
    int knownFrames() const;
    bool ptsUsable() const { return timed && unique && !pts.empty(); }
    int64_t framePts(int n) const;

    bool restartImage(bool countFrames);
    bool takeSpare();
    bool openImage();
    bool positionBefore(int n);
    bool decodesOnTo(int n) const;
    // Image reading state is the picture reader's own: these run without the
    // index lock and take it only to look frames up.
    int decodeFrame(int n, const Picture& dst, const ReadInterrupt* interrupt = nullptr);
    bool jumpTo(int n);
    int keyFrameBefore(int n) const;
    int placeDecoded(const AVFrame* f);
    bool convertFrame(const AVFrame* f, const Picture& dst);
    bool scaleInto(const AVFrame* f, const Picture& dst);
    bool uprightFor(const Picture& dst, Picture* out);
    bool pictureRGB(uint8_t* rgb);

    // The sound (callers hold indexMutex()).
    bool startSound();
    bool countStep();
    bool soundReaches(int64_t audioFrame);
    int reachesByTime(int64_t audioFrame);
    int64_t soundLength();
    bool decodeSound(Demux& d, AVFrame* f);
    bool likeFirstFrame(const AVFrame* f) const;
    int64_t placeOf(const AVFrame* f, int64_t* slack) const;
    int64_t framesOf(int milliseconds) const { return int64_t(sampleRate) * milliseconds / 1000; }
    bool openCursor(SoundCursor& c);
    bool seekCursor(SoundCursor& c, int64_t target);
    bool placeAfterSeek(SoundCursor& c);
    void settleAfterSeek(SoundCursor& c);
    bool nextSound(SoundCursor& c);
    bool positionRender(const Params& format, int64_t outStart);
    bool seekRender(const Params& format, int64_t outStart);
    bool restartSound(const Params& format);
    bool newConverter(const Params& format);
    bool convertMore();
    int render(int64_t start, int64_t count, int timeScale, size_t bufSize, size_t* bytesFilled,
               int64_t* framesFilled, uint8_t* buf, const Params& format);
};

}  // namespace moviefile
}  // namespace tqp

#endif
