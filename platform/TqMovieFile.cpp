// Movie-file and media-parameter services on FFmpeg's libraries.
//
// A movie is read through several demuxer contexts over one descriptor: one
// for the facts gathered at open (and dropped then), one for the image track
// and one for the sound track, each opened when first needed. Every context
// reads through an AVIOContext of our own that uses pread at a position kept
// in its memory, so contexts, and processes forked with a copy of them, never
// move each other's file position.
//
// Untrusted files: the name is only ever a local path opened here; FFmpeg
// sees the bytes, not the name's protocol. The demuxers allowed are the
// containers below; nested opens (playlists, references, concatenation,
// image sequences) are refused by the io_open callback; probing, stream
// counts, picture sizes and the time spent opening are bounded.

#include "TqMovieFile.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tqp {
namespace {

// Containers we test; no playlist, concatenation, reference or image-sequence
// demuxer is among them.
constexpr const char* FORMAT_WHITELIST = "mpeg,mpegts,mov,avi,matroska,ogg,flv,asf,gif";
constexpr int64_t PROBE_BYTES = 5 << 20;
constexpr int64_t ANALYZE_MICROSECONDS = 5 * AV_TIME_BASE;
constexpr int MAX_STREAMS = 32;
constexpr int64_t MAX_PIXELS = 7680LL * 4320;
constexpr int64_t OPEN_MICROSECONDS = 10 * AV_TIME_BASE;
// The demux-only pass at open reads the whole file.
constexpr int64_t INDEX_MICROSECONDS = 60 * AV_TIME_BASE;
constexpr int IO_BUFFER_BYTES = 32 * 1024;
constexpr double DEFAULT_IMAGE_RATE = 25.0;
constexpr int UNPLACED = INT_MIN;
// How far before a key frame a seek may land.
constexpr int MAX_SKIPPED_PACKETS = 1000;

void quietLogs()
{
    static const bool done = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)done;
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
struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

using IoContextPtr = std::unique_ptr<AVIOContext, IoContextDeleter>;
using FormatPtr = std::unique_ptr<AVFormatContext, FormatDeleter>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;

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

// Opens a regular, non-empty file without ever blocking: the type is checked
// before the open (which could block or have side effects on a device) and again
// on the descriptor, in case the name changed in between.
Descriptor openRegularFile(const char* path, int64_t* size)
{
    struct stat st;
    if (!path || !*path || stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return Descriptor();
    Descriptor fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat fst;
    if (fd.get() < 0 || fstat(fd.get(), &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_size <= 0)
        return Descriptor();
    *size = fst.st_size;
    return fd;
}

// ---- one demuxer context (and optionally one decoder) over the descriptor ----

struct IoState {
    int fd = -1;
    int64_t size = 0;
    int64_t pos = 0;
    int64_t deadline = INT64_MAX;  // av_gettime_relative() after which reads stop
};

int readIo(void* opaque, uint8_t* buf, int size)
{
    auto* io = static_cast<IoState*>(opaque);
    if (av_gettime_relative() > io->deadline)
        return AVERROR_EXIT;
    ssize_t n;
    do
        n = pread(io->fd, buf, size_t(size), io->pos);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return AVERROR(errno);
    if (n == 0)
        return AVERROR_EOF;
    io->pos += n;
    return int(n);
}

int64_t seekIo(void* opaque, int64_t offset, int whence)
{
    auto* io = static_cast<IoState*>(opaque);
    int64_t pos;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return io->size;
    case SEEK_SET: pos = offset; break;
    case SEEK_CUR: pos = io->pos + offset; break;
    case SEEK_END: pos = io->size + offset; break;
    default: return AVERROR(EINVAL);
    }
    if (pos < 0)
        return AVERROR(EINVAL);
    io->pos = pos;
    return pos;
}

int interrupted(void* opaque)
{
    return av_gettime_relative() > static_cast<IoState*>(opaque)->deadline;
}

int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**)
{
    return AVERROR(EPERM);
}

// A key frame of the image track as the demux-only pass met it.
struct KeyFrame {
    int64_t pts;
    int64_t dts;
    int64_t pos;  // file position of its packet; -1 when unknown
};

class Demux {
public:
    // The container of the file, probed and, with streamInfo, analysed; null
    // when FFmpeg does not recognise it among the allowed formats.
    static std::unique_ptr<Demux> open(int fd, int64_t size, const char* name, bool streamInfo)
    {
        std::unique_ptr<Demux> d(new Demux);
        d->_io.fd = fd;
        d->_io.size = size;
        d->_io.deadline = av_gettime_relative() + OPEN_MICROSECONDS;

        auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_BYTES));
        if (!buffer)
            return nullptr;
        AVIOContext* pb = avio_alloc_context(buffer, IO_BUFFER_BYTES, 0, &d->_io, readIo, nullptr, seekIo);
        if (!pb) {
            av_free(buffer);
            return nullptr;
        }
        d->_pb.reset(pb);

        AVFormatContext* fmt = avformat_alloc_context();
        if (!fmt)
            return nullptr;
        fmt->pb = pb;
        fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
        fmt->format_whitelist = av_strdup(FORMAT_WHITELIST);
        fmt->protocol_whitelist = av_strdup("file");
        fmt->io_open = refuseNestedOpen;
        fmt->probesize = PROBE_BYTES;
        fmt->max_analyze_duration = ANALYZE_MICROSECONDS;
        fmt->max_streams = MAX_STREAMS;
        fmt->interrupt_callback.callback = interrupted;
        fmt->interrupt_callback.opaque = &d->_io;
        if (!fmt->format_whitelist || !fmt->protocol_whitelist) {
            avformat_free_context(fmt);
            return nullptr;
        }
        // On failure avformat_open_input frees fmt (but not our pb).
        if (avformat_open_input(&fmt, name, nullptr, nullptr) < 0)
            return nullptr;
        d->_fmt.reset(fmt);
        if (streamInfo && avformat_find_stream_info(fmt, nullptr) < 0)
            return nullptr;
        d->_io.deadline = INT64_MAX;
        return d;
    }

    AVFormatContext* format() const { return _fmt.get(); }
    // Whether reading ended otherwise than at the end of the file.
    bool endedEarly() const { return _readError < 0 && _readError != AVERROR_EOF; }
    AVStream* stream() const { return _stream; }
    void setDeadline(int64_t microseconds) { _io.deadline = av_gettime_relative() + microseconds; }

    // Reads only stream `index` from now on.
    void select(int index)
    {
        for (unsigned i = 0; i < _fmt->nb_streams; ++i)
            _fmt->streams[i]->discard = int(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        _stream = _fmt->streams[index];
    }

    // Selects stream `index`, which must be of `codec`, and opens a
    // single-threaded decoder for it: FFmpeg's worker threads would not survive
    // into a forked process that goes on using the handle.
    bool openDecoder(int index, AVCodecID codec)
    {
        if (index < 0 || unsigned(index) >= _fmt->nb_streams || _fmt->streams[index]->codecpar->codec_id != codec)
            return false;
        select(index);
        const AVCodec* dec = avcodec_find_decoder(codec);
        if (!dec)
            return false;
        _dec.reset(avcodec_alloc_context3(dec));
        _packet.reset(av_packet_alloc());
        if (!_dec || !_packet || avcodec_parameters_to_context(_dec.get(), _stream->codecpar) < 0)
            return false;
        _dec->pkt_timebase = _stream->time_base;
        _dec->thread_count = 1;
        _dec->max_pixels = MAX_PIXELS;
        return avcodec_open2(_dec.get(), dec, nullptr) == 0;
    }

    // Next packet of the selected stream; false at the end of what can be read.
    bool readPacket(AVPacket* pkt)
    {
        for (;;) {
            if ((_readError = av_read_frame(_fmt.get(), pkt)) < 0)
                return false;
            if (pkt->stream_index == _stream->index)
                return true;
            av_packet_unref(pkt);
        }
    }

    // Next decoded frame of the selected stream, feeding packets as the decoder
    // asks for them (EAGAIN) and draining it at the end of the readable data. A
    // packet cut short by the end of the file ends the data. False at the end or
    // on a decoding error.
    bool receive(AVFrame* frame)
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
    bool seek(const KeyFrame& k)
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
        ways.emplace_back(k.pts - av_rescale_q(AV_TIME_BASE, AV_TIME_BASE_Q, _stream->time_base),
                          AVSEEK_FLAG_BACKWARD);
        AVPacket* pkt = _packet.get();
        _pending = false;
        for (const auto& way : ways) {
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

private:
    Demux() = default;

    // Destroyed bottom-up: the decoder, then the format context, then our I/O.
    IoState _io;
    IoContextPtr _pb;
    FormatPtr _fmt;
    AVStream* _stream = nullptr;
    CodecPtr _dec;
    PacketPtr _packet;
    bool _pending = false;  // _packet holds the next packet, read by a seek
    int _readError = 0;
    bool _draining = false;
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

bool sameAudioFormat(const Params& a, const Params& b)
{
    return a.audio == b.audio && a.bytesPerSample == b.bytesPerSample && a.rate == b.rate && a.channels == b.channels;
}

// ---- movies and tracks ----

struct Movie;

struct Track {
    Movie* movie = nullptr;
    Medium medium = IMAGE_MEDIUM;
    Params params;
};

// floor(a / b) for b > 0.
__int128 floorDiv(__int128 a, __int128 b)
{
    __int128 q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// Bits per sample for integer PCM, as stored; 0 for anything else.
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

double usableRate(AVRational r)
{
    if (r.num <= 0 || r.den <= 0)
        return 0;
    double v = av_q2d(r);
    return std::isfinite(v) && v <= 1000 ? v : 0;
}

struct Movie {
    Descriptor fd;
    int64_t fileSize = 0;
    std::string path;

    // Image track: facts from the demux-only pass at open.
    int videoStream = -1;
    AVCodecID videoCodec = AV_CODEC_ID_NONE;
    AVRational videoTimeBase{0, 1};
    int width = 0;
    int height = 0;
    int frameCount = 0;
    double rate = DEFAULT_IMAGE_RATE;
    std::string compression;
    // Presentation times of the frames read by the pass, ascending; complete
    // when every frame had its own distinct time.
    std::vector<int64_t> pts;
    bool ptsComplete = false;
    std::vector<KeyFrame> keys;  // ascending presentation times
    Track image;

    // Image reading state.
    std::unique_ptr<Demux> video;
    FramePtr videoFrame;
    SwsPtr sws;
    int nextFrame = -1;   // the frame that decoding on delivers; -1 when unknown
    bool byCount = false; // frames identified by counting from the start, not by time
    int lastIndex = -1;   // of the frame decoded last; -1 before the first, UNPLACED after a seek
    long imageOpens = 0;  // how the frames were reached, for tests
    long imageSeeks = 0;
    long imageDecoded = 0;

    // Sound track: facts from decoding it once, when first asked for.
    int audioStream = -1;
    AVCodecID audioCodec = AV_CODEC_ID_NONE;
    bool audioScanned = false;
    bool audioUsable = false;
    int64_t audioLength = 0;  // audio frames
    int sampleRate = 0;
    AVSampleFormat decodedFormat = AV_SAMPLE_FMT_NONE;
    ChannelLayout decodedLayout;
    AVRational audioTimeBase{0, 1};
    int64_t audioStartPts = 0;
    Track audio;

    // Rendering state: the sound converted to `renderFormat` from output frame
    // `renderPos` on is in `pending`, the rest still in the decoder.
    std::unique_ptr<Demux> sound;
    FramePtr soundFrame;
    SwrPtr swr;
    Params renderFormat;
    AVSampleFormat renderSampleFormat = AV_SAMPLE_FMT_NONE;
    int64_t renderPos = 0;
    std::vector<uint8_t> pending;
    bool swrDrained = false;

    bool open(const char* name);
    bool scanImage(Demux& d);
    int64_t framePts(int n) const;
    bool restartImage(bool countFrames);
    bool positionBefore(int n);
    int decodeFrame(int n, uint8_t* dst);
    bool convertFrame(const AVFrame* f, uint8_t* dst);

    bool ensureAudio();
    bool restartSound(const Params& format);
    bool convertMore();
    int render(int64_t start, int64_t count, int timeScale, size_t bufSize, size_t* bytesFilled,
               int64_t* framesFilled, uint8_t* buf, const Params& format);
};

bool Movie::open(const char* name)
{
    std::unique_ptr<Demux> d = Demux::open(fd.get(), fileSize, name, true);
    if (!d)
        return false;
    AVFormatContext* fmt = d->format();
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* st = fmt->streams[i];
        const AVCodecParameters* par = st->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && videoStream < 0 &&
            !(st->disposition & AV_DISPOSITION_ATTACHED_PIC) && avcodec_find_decoder(par->codec_id) &&
            par->width > 0 && par->height > 0 && int64_t(par->width) * par->height <= MAX_PIXELS)
            videoStream = int(i);
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && audioStream < 0 && avcodec_find_decoder(par->codec_id) &&
            par->sample_rate > 0 && par->ch_layout.nb_channels > 0)
            audioStream = int(i);
    }
    if (videoStream < 0 && audioStream < 0)
        return false;
    if (audioStream >= 0)
        audioCodec = fmt->streams[audioStream]->codecpar->codec_id;
    if (videoStream >= 0) {
        d->setDeadline(INDEX_MICROSECONDS);
        if (!scanImage(*d))
            return false;
    }
    image.movie = this;
    image.medium = IMAGE_MEDIUM;
    image.params.image = true;
    image.params.width = width;
    image.params.height = height;
    audio.movie = this;
    audio.medium = AUDIO_MEDIUM;
    return true;
}

// The demux-only pass: counts the frames and notes their times and key frames.
bool Movie::scanImage(Demux& d)
{
    d.select(videoStream);
    const AVStream* st = d.stream();
    videoCodec = st->codecpar->codec_id;
    videoTimeBase = st->time_base;
    width = st->codecpar->width;
    height = st->codecpar->height;
    if (videoCodec == AV_CODEC_ID_MPEG1VIDEO) {
        compression = "MPEG-1 Video";
    } else {
        const AVCodecDescriptor* desc = avcodec_descriptor_get(videoCodec);
        compression = desc ? (desc->long_name ? desc->long_name : desc->name) : "Unknown";
    }

    struct Seen {
        int64_t pos;
        int64_t pts;
        int64_t dts;
        int64_t duration;
        bool key;
    };
    std::vector<Seen> seen;  // in decoding order
    bool cut = false;
    PacketPtr pkt(av_packet_alloc());
    if (!pkt)
        return false;
    while (d.readPacket(pkt.get())) {
        const AVPacket* p = pkt.get();
        cut = cut || (p->flags & AV_PKT_FLAG_CORRUPT);
        // Frames the container edits out are decoded for reference only.
        if (!(p->flags & AV_PKT_FLAG_DISCARD))
            seen.push_back({p->pos, p->pts, p->dts, p->duration, (p->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(pkt.get());
    }
    cut = cut || d.endedEarly();

    // The frames of a cut file still count where the container records them:
    // they exist, they just fail to read.
    frameCount = int(std::min<int64_t>(INT_MAX, cut ? std::max<int64_t>(int64_t(seen.size()), st->nb_frames)
                                                    : int64_t(seen.size())));

    rate = usableRate(st->avg_frame_rate);
    if (rate == 0)
        rate = usableRate(st->r_frame_rate);
    if (rate == 0 && frameCount > 0 && st->duration > 0 && st->duration != AV_NOPTS_VALUE) {
        double r = frameCount / (double(st->duration) * av_q2d(st->time_base));
        rate = std::isfinite(r) && r > 0 && r <= 1000 ? r : 0;
    }
    if (rate == 0)
        rate = DEFAULT_IMAGE_RATE;

    // Some frames may come without a time (MPEG program streams leave it out
    // where a frame starts in no packet header). Where the times known rise in
    // decoding order, there is no reordering, and a frame's time is the one
    // before it plus its duration.
    const auto untimed = [](const Seen& x) { return x.pts == AV_NOPTS_VALUE; };
    bool timed = !seen.empty();
    if (timed && std::any_of(seen.begin(), seen.end(), untimed)) {
        const int64_t frameTicks = std::max<int64_t>(1, llround(1 / (rate * av_q2d(videoTimeBase))));
        timed = !untimed(seen.front());
        int64_t last = AV_NOPTS_VALUE;
        for (const Seen& x : seen) {
            if (!untimed(x)) {
                timed = timed && (last == AV_NOPTS_VALUE || x.pts > last);
                last = x.pts;
            }
        }
        for (size_t i = 1; timed && i < seen.size(); ++i) {
            if (untimed(seen[i]))
                seen[i].pts = seen[i - 1].pts + (seen[i - 1].duration > 0 ? seen[i - 1].duration : frameTicks);
            timed = seen[i].pts > seen[i - 1].pts;
        }
    }
    if (timed) {
        for (const Seen& x : seen) {
            pts.push_back(x.pts);
            if (x.key)
                keys.push_back({x.pts, x.dts, x.pos});
        }
        std::sort(pts.begin(), pts.end());
        std::sort(keys.begin(), keys.end(), [](const KeyFrame& a, const KeyFrame& b) { return a.pts < b.pts; });
    }
    ptsComplete = timed && std::adjacent_find(pts.begin(), pts.end()) == pts.end();
    return true;
}

// Presentation time of frame n in the image track's time base; past what the
// pass could read (or without complete times) it is extrapolated at the rate.
int64_t Movie::framePts(int n) const
{
    const double ticksPerFrame = 1.0 / (rate * av_q2d(videoTimeBase));
    if (ptsComplete && !pts.empty()) {
        if (size_t(n) < pts.size())
            return pts[size_t(n)];
        return pts.back() + llround(double(int64_t(n) - int64_t(pts.size()) + 1) * ticksPerFrame);
    }
    int64_t first = pts.empty() ? 0 : pts.front();
    return first + llround(n * ticksPerFrame);
}

// Reopens the image track at the start of the file.
bool Movie::restartImage(bool countFrames)
{
    nextFrame = -1;
    video = Demux::open(fd.get(), fileSize, path.c_str(), true);
    if (!video || !video->openDecoder(videoStream, videoCodec)) {
        video.reset();
        return false;
    }
    byCount = countFrames;
    lastIndex = -1;
    ++imageOpens;
    return true;
}

// Puts decoding where frame n can be reached by decoding forward: at the last
// key frame not after it, else at the start.
bool Movie::positionBefore(int n)
{
    nextFrame = -1;
    if (!ptsComplete || size_t(n) >= pts.size())
        return restartImage(!ptsComplete);
    const int64_t target = pts[size_t(n)];
    auto key = std::upper_bound(keys.begin(), keys.end(), target,
                                [](int64_t t, const KeyFrame& k) { return t < k.pts; });
    if (key == keys.begin() || !video)
        return restartImage(false);
    --key;
    if (!video->seek(*key))
        return restartImage(false);
    byCount = false;
    lastIndex = UNPLACED;
    ++imageSeeks;
    return true;
}

bool Movie::convertFrame(const AVFrame* f, uint8_t* dst)
{
    sws.reset(sws_getCachedContext(sws.release(), f->width, f->height, AVPixelFormat(f->format), width, height,
                                   AV_PIX_FMT_0BGR, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!sws)
        return false;
    // Bottom row first: write the rows upwards from the end of the buffer.
    const int stride = 4 * width;
    uint8_t* planes[4] = {dst + size_t(height - 1) * size_t(stride), nullptr, nullptr, nullptr};
    int strides[4] = {-stride, 0, 0, 0};
    return sws_scale(sws.get(), f->data, f->linesize, 0, f->height, planes, strides) == height;
}

// Decodes forward to frame n. Frames are told by their presentation time, a
// frame without one being the one after the last; when a frame cannot be
// placed, or a seek landed past n, decoding starts again from the beginning
// and counts.
int Movie::decodeFrame(int n, uint8_t* dst)
{
    if (!videoFrame && !(videoFrame = FramePtr(av_frame_alloc())))
        return -1;
    AVFrame* f = videoFrame.get();
    bool restarted = false;
    for (;;) {
        if (!video->receive(f)) {
            nextFrame = -1;
            return -1;
        }
        ++imageDecoded;
        int index = UNPLACED;
        if (byCount || f->pts == AV_NOPTS_VALUE) {
            if (lastIndex != UNPLACED)
                index = lastIndex + 1;
        } else {
            auto it = std::lower_bound(pts.begin(), pts.end(), f->pts);
            if (it != pts.end() && *it == f->pts)
                index = int(it - pts.begin());
        }
        if (index == UNPLACED || index > n) {
            av_frame_unref(f);
            if (byCount || restarted || !restartImage(true)) {
                nextFrame = -1;
                return -1;
            }
            restarted = true;
            continue;
        }
        lastIndex = index;
        if (index < n) {
            av_frame_unref(f);
            continue;
        }
        const bool ok = convertFrame(f, dst);
        av_frame_unref(f);
        nextFrame = ok ? n + 1 : -1;
        return ok ? 0 : -1;
    }
}

// Decodes the whole sound once: its length in audio frames, the time of its
// first sample and the decoder's output format.
bool Movie::ensureAudio()
{
    if (audioScanned)
        return audioUsable;
    audioScanned = true;
    if (audioStream < 0)
        return false;
    std::unique_ptr<Demux> d = Demux::open(fd.get(), fileSize, path.c_str(), true);
    FramePtr frame(av_frame_alloc());
    if (!d || !frame || !d->openDecoder(audioStream, audioCodec))
        return false;
    audioTimeBase = d->stream()->time_base;
    int64_t length = 0;
    while (d->receive(frame.get())) {
        const AVFrame* f = frame.get();
        if (length == 0) {
            sampleRate = f->sample_rate;
            decodedFormat = AVSampleFormat(f->format);
            if (!decodedLayout.assign(f->ch_layout))
                return false;
            audioStartPts = f->pts != AV_NOPTS_VALUE ? f->pts
                            : d->stream()->start_time != AV_NOPTS_VALUE ? d->stream()->start_time
                                                                        : 0;
        }
        length += f->nb_samples;
        av_frame_unref(frame.get());
    }
    audioLength = std::min<int64_t>(length, INT_MAX);
    audioUsable = audioLength > 0 && sampleRate > 0 && decodedLayout.channels() > 0;
    if (audioUsable) {
        int bits = storedIntegerBits(audioCodec);
        audio.params.audio = true;
        audio.params.bytesPerSample = (bits ? bits : 16) / 8;
        audio.params.rate = sampleRate;
        audio.params.channels = decodedLayout.channels();
    }
    return audioUsable;
}

AVSampleFormat renderSampleFormatFor(int bytesPerSample)
{
    switch (bytesPerSample) {
    case 1: return AV_SAMPLE_FMT_U8;
    case 2: return AV_SAMPLE_FMT_S16;
    default: return AV_SAMPLE_FMT_S32;  // 3 bytes are the top three of 32-bit samples
    }
}

// Starts decoding the sound again from its first sample, converting to `format`.
bool Movie::restartSound(const Params& format)
{
    swr.reset();
    pending.clear();
    renderPos = 0;
    swrDrained = false;
    renderFormat = Params();
    sound = Demux::open(fd.get(), fileSize, path.c_str(), true);
    if (!sound || !sound->openDecoder(audioStream, audioCodec)) {
        sound.reset();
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
    if (sound->receive(f)) {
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
    if (!ensureAudio() || !format.audio || timeScale <= 0 || start < 0 || count < 0 || count > INT64_MAX - start ||
        !buf || bufSize == 0)
        return -1;
    // The span, in 1/timeScale s, must lie within the sound.
    if (__int128(start + count) * sampleRate > __int128(audioLength) * timeScale)
        return -1;
    const int outRate = int(lround(format.rate));
    const int64_t outStart = av_rescale_rnd(start, outRate, timeScale, AV_ROUND_NEAR_INF);
    const int64_t outEnd = av_rescale_rnd(start + count, outRate, timeScale, AV_ROUND_NEAR_INF);
    const int64_t frames = outEnd - outStart;
    const size_t frameBytes = size_t(format.bytesPerSample) * size_t(format.channels);
    if (frames < 0 || uint64_t(frames) > bufSize / frameBytes)
        return -1;

    if (!sound || !sameAudioFormat(format, renderFormat) || outStart < renderPos) {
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
            sound.reset();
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
    default: memcpy(buf, src, samples * size_t(format.bytesPerSample)); break;
    }
    pending.erase(pending.begin(), pending.begin() + ptrdiff_t(skip + size_t(frames) * pendingFrameBytes));
    renderPos = outEnd;
    if (bytesFilled)
        *bytesFilled = size_t(frames) * frameBytes;
    if (framesFilled)
        *framesFilled = frames;
    return 0;
}

Track* asTrack(void* t) { return static_cast<Track*>(t); }
Track* imageTrackOf(void* t)
{
    Track* track = asTrack(t);
    return track && track->medium == IMAGE_MEDIUM ? track : nullptr;
}
Movie* audioMovieOf(void* t)
{
    Track* track = asTrack(t);
    return track && track->medium == AUDIO_MEDIUM && track->movie->ensureAudio() ? track->movie : nullptr;
}

}  // namespace

int isMovieFile(const char* path)
{
    quietLogs();
    int64_t size = 0;
    Descriptor fd = openRegularFile(path, &size);
    return fd.get() >= 0 && Demux::open(fd.get(), size, path, false) ? 1 : 0;
}

int openMovie(const char* path, OpenMode mode, void** movie)
{
    quietLogs();
    if (mode != READ_ONLY || !movie)
        return -1;
    auto m = std::make_unique<Movie>();
    m->fd = openRegularFile(path, &m->fileSize);
    if (m->fd.get() < 0)
        return -1;
    m->path = path;
    if (!m->open(path))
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
    if (medium == IMAGE_MEDIUM && m->videoStream >= 0) {
        *track = &m->image;
        return 0;
    }
    // The sound is decoded once here, before any audio process is forked, so
    // that every copy of the handle knows its length.
    if (medium == AUDIO_MEDIUM && m->ensureAudio()) {
        *track = &m->audio;
        return 0;
    }
    return -1;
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
    if (Track* t = imageTrackOf(track))
        return t->movie->frameCount;
    Movie* m = audioMovieOf(track);
    return m ? int(m->audioLength) : -1;
}

double imageRate(void* imageTrack)
{
    Track* t = imageTrackOf(imageTrack);
    return t ? t->movie->rate : DEFAULT_IMAGE_RATE;
}

const char* imageCompression(void* imageTrack)
{
    Track* t = imageTrackOf(imageTrack);
    return t ? t->movie->compression.c_str() : "";
}

void* trackParams(void* track)
{
    Track* t = asTrack(track);
    if (!t || (t->medium == AUDIO_MEDIUM && !t->movie->ensureAudio()))
        return nullptr;
    return &t->params;
}

int readRGBXFrame(void* imageTrack, int n, size_t size, void* buf)
{
    Track* t = imageTrackOf(imageTrack);
    if (!t || !buf)
        return -1;
    Movie& m = *t->movie;
    if (n < 0 || n >= m.frameCount || size / 4 / size_t(m.width) < size_t(m.height))
        return -1;
    if (!(m.video && n == m.nextFrame) && !m.positionBefore(n))
        return -1;
    return m.decodeFrame(n, static_cast<uint8_t*>(buf));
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

int audioSampleWidth(void* audioTrack)
{
    Movie* m = audioMovieOf(audioTrack);
    if (!m)
        return -1;
    int bits = storedIntegerBits(m->audioCodec);
    return bits ? bits : 16;
}

double audioTrackRate(void* audioTrack)
{
    Movie* m = audioMovieOf(audioTrack);
    return m ? double(m->sampleRate) : 0.0;
}

int audioChannels(void* audioTrack)
{
    Movie* m = audioMovieOf(audioTrack);
    return m ? m->decodedLayout.channels() : -1;
}

int trackTimeScale(void* audioTrack)
{
    Movie* m = audioMovieOf(audioTrack);
    return m ? m->sampleRate : -1;
}

int mapFrame(void* fromTrack, void* toTrack, int frame, int* out)
{
    Track* from = imageTrackOf(fromTrack);
    Movie* m = audioMovieOf(toTrack);
    if (!from || !m || from->movie != m || !out || frame < 0 || frame >= m->frameCount)
        return -1;
    // (picture time - first sample time) x sample rate, rounded to nearest.
    const AVRational vt = m->videoTimeBase, at = m->audioTimeBase;
    const __int128 num = (__int128(m->framePts(frame)) * vt.num * at.den -
                          __int128(m->audioStartPts) * at.num * vt.den) *
                         m->sampleRate;
    const __int128 den = __int128(vt.den) * at.den;
    __int128 a = floorDiv(2 * num + den, 2 * den);
    // A picture shown before the sound starts maps to its first sample.
    if (a < 0)
        a = 0;
    if (a > m->audioLength)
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
