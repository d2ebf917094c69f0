// Pictures handed out of the library as PNG files, through FFmpeg's PNG encoder.

#include "TqMovieFilePrivate.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace tqp {

namespace {

// The whole packet into a new file at `path`; a file left half written is
// removed. Opened without waiting: a FIFO nobody reads fails at once.
int writeFile(const char* path, const AVPacket* pkt)
{
    moviefile::Descriptor fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    if (fd.get() < 0)
        return -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;  // a device or a FIFO is no picture file
    for (int done = 0; done < pkt->size;) {
        const ssize_t n = write(fd.get(), pkt->data + done, size_t(pkt->size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            unlink(path);
            return -1;
        }
        done += int(n);
    }
    return 0;
}

}  // namespace

int writeRGBPNG(const char* path, int width, int height, const void* rgb)
{
    if (!path || !*path || !rgb || width <= 0 || height <= 0 || int64_t(width) * height > moviefile::MAX_PIXELS)
        return -1;
    moviefile::quietLogs();
    const AVCodec* png = avcodec_find_encoder(AV_CODEC_ID_PNG);
    moviefile::CodecPtr enc(png ? avcodec_alloc_context3(png) : nullptr);
    moviefile::FramePtr frame(av_frame_alloc());
    moviefile::PacketPtr pkt(av_packet_alloc());
    if (!enc || !frame || !pkt)
        return -1;
    enc->width = width;
    enc->height = height;
    enc->pix_fmt = AV_PIX_FMT_RGB24;
    enc->time_base = AVRational{1, 1};
    frame->width = width;
    frame->height = height;
    frame->format = AV_PIX_FMT_RGB24;
    if (avcodec_open2(enc.get(), png, nullptr) < 0 || av_frame_get_buffer(frame.get(), 0) < 0)
        return -1;
    const size_t rowBytes = size_t(3) * size_t(width);
    for (int y = 0; y < height; ++y)
        memcpy(frame->data[0] + size_t(y) * size_t(frame->linesize[0]), static_cast<const uint8_t*>(rgb) + size_t(y) * rowBytes,
               rowBytes);
    if (avcodec_send_frame(enc.get(), frame.get()) < 0 || avcodec_receive_packet(enc.get(), pkt.get()) < 0)
        return -1;
    return writeFile(path, pkt.get());
}

}  // namespace tqp
