// Safe input: the descriptor, our I/O context over it and the demuxer's
// limits.
//
// Untrusted files: the name is only ever a local path opened here; FFmpeg
// sees the bytes, not the name's protocol. The demuxers allowed are the
// containers below; nested opens (playlists, references, concatenation,
// image sequences) are refused by the io_open callback; probing, stream
// counts, picture sizes and the time spent opening are bounded.

#include "TqMovieFilePrivate.h"

extern "C" {
#include <libavutil/time.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tqp {
namespace moviefile {
namespace {

// Containers we test; no playlist, concatenation, reference or image-sequence
// demuxer is among them.
constexpr const char* FORMAT_WHITELIST = "mpeg,mpegts,mov,avi,matroska,ogg,flv,asf,gif";
constexpr int64_t PROBE_BYTES = 5 << 20;
constexpr int64_t ANALYZE_MICROSECONDS = 5 * AV_TIME_BASE;
constexpr int MAX_STREAMS = 32;
constexpr int64_t OPEN_MICROSECONDS = 10 * AV_TIME_BASE;
constexpr int IO_BUFFER_BYTES = 32 * 1024;
// Bytes an open may read without meeting a packet: a demuxer looking for the
// next packet through junk reads on within one call, past the probe size.
// Room for a 4K picture stored uncompressed.
constexpr int64_t OPEN_GAP_BYTES = 64 << 20;

int readIo(void* opaque, uint8_t* buf, int size)
{
    auto* io = static_cast<IoState*>(opaque);
    if (io->exhausted())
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
    io->sincePacket += n;
    return int(n);
}

int64_t seekIo(void* opaque, int64_t offset, int whence)
{
    auto* io = static_cast<IoState*>(opaque);
    int64_t pos;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return io->size;
    case SEEK_SET: pos = offset; break;
    case SEEK_CUR:
        if (__builtin_add_overflow(io->pos, offset, &pos))
            return AVERROR(EINVAL);
        break;
    case SEEK_END:
        if (__builtin_add_overflow(io->size, offset, &pos))
            return AVERROR(EINVAL);
        break;
    default: return AVERROR(EINVAL);
    }
    if (pos < 0)
        return AVERROR(EINVAL);
    io->pos = pos;
    return pos;
}

int interrupted(void* opaque)
{
    return static_cast<IoState*>(opaque)->exhausted();
}

int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**)
{
    return AVERROR(EPERM);
}

}  // namespace

bool IoState::exhausted() const
{
    return sincePacket > gapBudget || av_gettime_relative() > deadline || (cancel && cancel->load());
}

void quietLogs()
{
    static const bool done = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)done;
}

// The type is checked before the open (which could block or have side
// effects on a device) and again on the descriptor, in case the name changed
// in between.
Descriptor openRegularFile(const char* path, struct stat* st)
{
    if (!path || !*path || stat(path, st) != 0 || !S_ISREG(st->st_mode) || st->st_size <= 0)
        return Descriptor();
    Descriptor fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0 || fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode) || st->st_size <= 0)
        return Descriptor();
    return fd;
}

namespace {

struct RecognisedFile {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    const AVInputFormat* format = nullptr;

    bool is(const struct stat& st) const
    {
        return format && st.st_dev == dev && st.st_ino == ino && st.st_size == size &&
               st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec;
    }
};
RecognisedFile recognised;

}  // namespace

void rememberFormat(const struct stat& st, const AVInputFormat* format)
{
    recognised = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, format};
}

const AVInputFormat* recalledFormat(const struct stat& st)
{
    return recognised.is(st) ? recognised.format : nullptr;
}

std::unique_ptr<Demux> Demux::open(int fd, int64_t size, const char* name, const AVInputFormat* known,
                                   bool streamInfo, const std::atomic<bool>* cancel)
{
    std::unique_ptr<Demux> d(new Demux);
    d->_packet.reset(av_packet_alloc());
    if (!d->_packet)
        return nullptr;
    d->_io.cancel = cancel;
    d->_io.fd = fd;
    d->_io.size = size;
    d->_io.deadline = av_gettime_relative() + OPEN_MICROSECONDS;
    d->_io.gapBudget = OPEN_GAP_BYTES;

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
    if (avformat_open_input(&fmt, name, known, nullptr) < 0)
        return nullptr;
    d->_fmt.reset(fmt);
    // Containers that make their streams as packets come derive some packet
    // times from what the analysis learns; a context over a file already
    // analysed learns it again from the first packets only.
    if (!streamInfo && known && (fmt->ctx_flags & AVFMTCTX_NOHEADER)) {
        fmt->probesize = 32;
        fmt->max_analyze_duration = 0;
        streamInfo = true;
    }
    if (streamInfo && avformat_find_stream_info(fmt, nullptr) < 0)
        return nullptr;
    d->_io.deadline = INT64_MAX;
    d->_io.gapBudget = INT64_MAX;
    return d;
}


}  // namespace moviefile
}  // namespace tqp
