// Picture decoding and conversion to the frame buffer's layout.

#include "TqMovieFilePrivate.h"

#include <algorithm>

namespace tqp {
namespace moviefile {

namespace {

// Blue, green, red, X to X (255), blue, green, red, in place.
void toXbgr(uint8_t* row, int width)
{
    for (int x = 0; x < width; ++x) {
        uint8_t* p = row + 4 * x;
        const uint8_t b = p[0], g = p[1], r = p[2];
        p[0] = 255;
        p[1] = b;
        p[2] = g;
        p[3] = r;
    }
}

}  // namespace

// Every layout is converted to blue, green, red, X first, which libswscale
// does fastest, so the layouts hold the same colours; X, B, G, R is that
// with its bytes turned in place.
bool Movie::convertFrame(const AVFrame* f, const Picture& dst)
{
    // The fast converters work on pairs of pixels and leave the last column
    // of an odd width unwritten; full chroma interpolation writes every pixel.
    const int flags = SWS_BICUBIC | (width % 2 ? SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND : 0);
    sws.reset(sws_getCachedContext(sws.release(), f->width, f->height, AVPixelFormat(f->format), width, height,
                                   AV_PIX_FMT_BGR0, flags, nullptr, nullptr, nullptr));
    if (!sws)
        return false;
    // Bottom row first: write the rows upwards from the end of the buffer.
    const bool bottomUp = dst.layout == XBGR_BOTTOM_UP;
    uint8_t* planes[4] = {bottomUp ? dst.data + size_t(height - 1) * size_t(dst.stride) : dst.data, nullptr, nullptr,
                          nullptr};
    int strides[4] = {bottomUp ? -dst.stride : dst.stride, 0, 0, 0};
    if (sws_scale(sws.get(), f->data, f->linesize, 0, f->height, planes, strides) != height)
        return false;
    if (bottomUp)
        for (int y = 0; y < height; ++y)
            toXbgr(dst.data + size_t(y) * size_t(dst.stride), width);
    return true;
}

// The index of a decoded frame: told by its presentation time, a frame
// without one being the one after the last; UNPLACED when it cannot be told.
int Movie::placeDecoded(const AVFrame* f)
{
    if (byCount || f->pts == AV_NOPTS_VALUE)
        return lastIndex != UNPLACED ? lastIndex + 1 : UNPLACED;
    std::lock_guard<std::mutex> lock(indexMutex());
    auto it = std::lower_bound(pts.begin(), pts.end(), f->pts);
    return it != pts.end() && *it == f->pts ? int(it - pts.begin()) : UNPLACED;
}

// Decodes forward to frame n. Frames are told by their presentation time, a
// frame without one being the one after the last; when a frame cannot be
// placed, or a seek landed past n, decoding starts again from the beginning
// and counts.
int Movie::decodeFrame(int n, const Picture& dst)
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
        const int index = placeDecoded(f);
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
