// Picture decoding and conversion to the frame buffer's layout.

#include "TqMovieFilePrivate.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>

namespace tqp {
namespace moviefile {

bool Movie::convertFrame(const AVFrame* f, uint8_t* dst)
{
    // The fast converters work on pairs of pixels and leave the last column
    // of an odd width unwritten; full chroma interpolation writes every pixel.
    const int flags = SWS_BICUBIC | (width % 2 ? SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND : 0);
    sws.reset(sws_getCachedContext(sws.release(), f->width, f->height, AVPixelFormat(f->format), width, height,
                                   AV_PIX_FMT_0BGR, flags, nullptr, nullptr, nullptr));
    if (!sws)
        return false;
    // Bottom row first: write the rows upwards from the end of the buffer.
    const int stride = 4 * width;
    uint8_t* planes[4] = {dst + size_t(height - 1) * size_t(stride), nullptr, nullptr, nullptr};
    int strides[4] = {-stride, 0, 0, 0};
    if (sws_scale(sws.get(), f->data, f->linesize, 0, f->height, planes, strides) != height)
        return false;
    // A picture with transparency has its alpha copied into the X byte.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(f->format));
    if (desc && (desc->flags & AV_PIX_FMT_FLAG_ALPHA))
        for (size_t i = 0, n = size_t(width) * size_t(height); i < n; ++i)
            dst[4 * i] = 255;
    return true;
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
        if (!decoder->receive(f)) {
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

}  // namespace moviefile
}  // namespace tqp
