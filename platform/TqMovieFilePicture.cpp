// Picture decoding, and conversion to the frame buffer's layout at the size
// asked for, turned as the container says.

#include "TqMovieFilePrivate.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>

namespace tqp {
namespace moviefile {

namespace {

// The display matrix the container gives the stream, or null.
const int32_t* displayMatrix(const AVStream* st)
{
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 30, 100)
    const AVPacketSideData* sd = av_packet_side_data_get(st->codecpar->coded_side_data,
                                                         st->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
    const uint8_t* data = sd ? sd->data : nullptr;
    const size_t size = sd ? sd->size : 0;
#else
    size_t size = 0;
    const uint8_t* data = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
#endif
    return data && size >= 9 * sizeof(int32_t) ? reinterpret_cast<const int32_t*>(data) : nullptr;
}

// v as -1, 0 or 1 when it is within a degree's sine of one of them.
bool unitOf(double v, int* unit)
{
    const long r = std::lround(v);
    *unit = int(r);
    return std::abs(v - double(r)) < 0.02;
}

// Blue, green, red, X to X (255), blue, green, red; `out` may be `in`.
inline void xbgrOf(const uint8_t* in, uint8_t* out)
{
    const uint8_t b = in[0], g = in[1], r = in[2];
    out[0] = 255;
    out[1] = b;
    out[2] = g;
    out[3] = r;
}

void toXbgr(uint8_t* row, int width)
{
    for (int x = 0; x < width; ++x)
        xbgrOf(row + 4 * x, row + 4 * x);
}

// Runs pixel(stored, shown) for every pixel of the shown picture `dst`, its
// stored one found in `src` by the turn. In tiles, so that a turn by a right
// angle, which reads down the stored picture's columns, reads each cache line
// of it while it is there.
template <class Pixel>
void copyTurned(const Picture& src, const Turn& t, const Picture& dst, Pixel pixel)
{
    constexpr int TILE = 32;
    const ptrdiff_t stepX = 4 * t.a + ptrdiff_t(src.stride) * t.c;  // per shown column
    const ptrdiff_t stepY = 4 * t.b + ptrdiff_t(src.stride) * t.d;  // per shown row
    const int x0 = t.a < 0 || t.b < 0 ? src.width - 1 : 0;
    const int y0 = t.c < 0 || t.d < 0 ? src.height - 1 : 0;
    const uint8_t* origin = src.data + ptrdiff_t(y0) * src.stride + 4 * x0;
    const bool bottomUp = dst.layout == XBGR_BOTTOM_UP;
    for (int ty = 0; ty < dst.height; ty += TILE)
        for (int tx = 0; tx < dst.width; tx += TILE)
            for (int y = ty; y < std::min(ty + TILE, dst.height); ++y) {
                const uint8_t* in = origin + y * stepY + tx * stepX;
                uint8_t* out = dst.data + ptrdiff_t(bottomUp ? dst.height - 1 - y : y) * dst.stride + 4 * tx;
                for (int x = tx; x < std::min(tx + TILE, dst.width); ++x, in += stepX, out += 4)
                    pixel(in, out);
            }
}

// Whether libswscale may write the picture's rows straight into `dst`.
bool roomy(const Picture& dst)
{
    return size_t(dst.stride) >= FFALIGN(size_t(4) * size_t(dst.width), ROOMY_ROW_BYTES);
}

// Copies the upright picture (blue, green, red, X, top row first) into
// `dst`, turned, in its layout.
void turnInto(const Picture& upright, const Turn& t, const Picture& dst)
{
    if (dst.layout == XBGR_BOTTOM_UP)
        copyTurned(upright, t, dst, xbgrOf);
    else
        copyTurned(upright, t, dst, [](const uint8_t* in, uint8_t* out) { memcpy(out, in, 4); });
}

}  // namespace

Turn turnOf(const int32_t* m)
{
    const double s0 = std::hypot(double(m[0]), double(m[3])), s1 = std::hypot(double(m[1]), double(m[4]));
    Turn t;
    if (s0 == 0 || s1 == 0 || !unitOf(m[0] / s0, &t.a) || !unitOf(m[1] / s1, &t.b) || !unitOf(m[3] / s0, &t.c) ||
        !unitOf(m[4] / s1, &t.d))
        return Turn();
    // Each stored axis goes to one shown axis, and the two to different ones.
    const bool straight = t.a != 0 && t.d != 0 && t.b == 0 && t.c == 0;
    const bool across = t.a == 0 && t.d == 0 && t.b != 0 && t.c != 0;
    return straight || across ? t : Turn();
}

// The picture's shape as shown: turned by the container's display matrix,
// the shape of its pixels from the container, else from the codec.
void Movie::takeShape(AVFormatContext* fmt, AVStream* st)
{
    if (const int32_t* matrix = displayMatrix(st))
        turn = turnOf(matrix);
    width = turn.swapsAxes() ? st->codecpar->height : st->codecpar->width;
    height = turn.swapsAxes() ? st->codecpar->width : st->codecpar->height;
    const AVRational sar = av_guess_sample_aspect_ratio(fmt, st, nullptr);
    if (sar.num > 0 && sar.den > 0)
        sampleAspect = sar;
}

// A roomy picture the size of `dst` before its turn, in blue, green, red,
// X, top row first: the upright buffer, grown if need be.
bool Movie::uprightFor(const Picture& dst, Picture* out)
{
    const int w = turn.swapsAxes() ? dst.height : dst.width;
    const int h = turn.swapsAxes() ? dst.width : dst.height;
    const int stride = int(FFALIGN(size_t(4) * size_t(w), ROOMY_ROW_BYTES));
    const size_t size = size_t(stride) * size_t(h);
    if (size > uprightSize) {
        upright.reset(static_cast<uint8_t*>(av_malloc(size)));
        uprightSize = upright ? size : 0;
    }
    *out = Picture{upright.get(), stride, BGRX_TOP_DOWN, w, h};
    return upright != nullptr;
}

// A picture the container turns, or one whose rows libswscale could
// overrun, is converted upright into a buffer of our own and copied from
// there, turned: the one copy also converts the layout.
bool Movie::convertFrame(const AVFrame* f, const Picture& dst)
{
    if (turn.identity() && roomy(dst))
        return scaleInto(f, dst);
    Picture up;
    if (!uprightFor(dst, &up) || !scaleInto(f, up))
        return false;
    turnInto(up, turn, dst);
    return true;
}

// Every layout is converted to blue, green, red, X first, which libswscale
// does fastest, so the layouts hold the same colours; X, B, G, R is that
// with its bytes turned in place. The context is kept from picture to
// picture, and made again only when the size asked for changes.
bool Movie::scaleInto(const AVFrame* f, const Picture& dst)
{
    // The fast converters work on pairs of pixels and leave the last column
    // of an odd width unwritten; full chroma interpolation writes every pixel.
    const int flags = SWS_BICUBIC | (dst.width % 2 ? SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND : 0);
    sws.reset(sws_getCachedContext(sws.release(), f->width, f->height, AVPixelFormat(f->format), dst.width,
                                   dst.height, AV_PIX_FMT_BGR0, flags, nullptr, nullptr, nullptr));
    if (!sws)
        return false;
    // Bottom row first: write the rows upwards from the end of the buffer.
    const bool bottomUp = dst.layout == XBGR_BOTTOM_UP;
    uint8_t* planes[4] = {bottomUp ? dst.data + size_t(dst.height - 1) * size_t(dst.stride) : dst.data, nullptr,
                          nullptr, nullptr};
    int strides[4] = {bottomUp ? -dst.stride : dst.stride, 0, 0, 0};
    if (sws_scale(sws.get(), f->data, f->linesize, 0, f->height, planes, strides) != dst.height)
        return false;
    if (bottomUp)
        for (int y = 0; y < dst.height; ++y)
            toXbgr(dst.data + size_t(y) * size_t(dst.stride), dst.width);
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
// and counts. 1 when `interrupt` stopped it between two frames.
int Movie::decodeFrame(int n, const Picture& dst, const ReadInterrupt* interrupt)
{
    if (!videoFrame && !(videoFrame = FramePtr(av_frame_alloc())))
        return -1;
    AVFrame* f = videoFrame.get();
    av_frame_unref(f);
    heldIndex = -1;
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
            if (interrupt && interrupt->stop(interrupt->arg)) {
                nextFrame = index + 1;  // decoding on goes on from here
                return 1;
            }
            continue;
        }
        // Kept until the next decode: the same picture in another layout
        // (pictureRGB) is a conversion, not a decode.
        const bool ok = convertFrame(f, dst);
        heldIndex = ok ? n : -1;
        nextFrame = ok ? n + 1 : -1;
        return ok ? 0 : -1;
    }
}

// A planar picture of 8-bit samples turned plane by plane, as the ffmpeg
// tool's transpose and flip filters turn it before any conversion; null for
// another format.
static FramePtr turnedPlanes(const AVFrame* f, const Turn& t)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(f->format));
    if (!d || !(d->flags & AV_PIX_FMT_FLAG_PLANAR) || (d->flags & AV_PIX_FMT_FLAG_BITSTREAM) ||
        d->comp[0].depth != 8)
        return nullptr;
    FramePtr out(av_frame_alloc());
    if (!out)
        return nullptr;
    out->format = f->format;
    out->width = t.swapsAxes() ? f->height : f->width;
    out->height = t.swapsAxes() ? f->width : f->height;
    out->color_range = f->color_range;
    out->colorspace = f->colorspace;
    if (av_frame_get_buffer(out.get(), 0) < 0)
        return nullptr;
    for (int p = 0; p < 4 && f->data[p]; ++p) {
        const bool chroma = p == 1 || p == 2;
        const int w = chroma ? AV_CEIL_RSHIFT(f->width, d->log2_chroma_w) : f->width;
        const int h = chroma ? AV_CEIL_RSHIFT(f->height, d->log2_chroma_h) : f->height;
        const int ow = t.swapsAxes() ? h : w, oh = t.swapsAxes() ? w : h;
        const int x0 = t.a < 0 || t.b < 0 ? w - 1 : 0;
        const int y0 = t.c < 0 || t.d < 0 ? h - 1 : 0;
        for (int y = 0; y < oh; ++y)
            for (int x = 0; x < ow; ++x)
                out->data[p][y * out->linesize[p] + x] =
                    f->data[p][(y0 + t.c * x + t.d * y) * f->linesize[p] + x0 + t.a * x + t.b * y];
    }
    return out;
}

// The picture decoded last as the ffmpeg tool's rgb24 conversion makes it
// (libswscale's bicubic defaults, no other flags), turned as shown before it
// is converted: rows of 3 x width bytes, top row first. libswscale's fast
// converters write whole blocks of pixels, past the end of a row of some
// widths (24 bytes at 200): it writes roomy rows, copied out from there.
bool Movie::pictureRGB(uint8_t* rgb)
{
    const AVFrame* held = videoFrame.get();
    if (heldIndex < 0 || !held)
        return false;
    FramePtr turned = turn.identity() ? nullptr : turnedPlanes(held, turn);
    const AVFrame* f = turned ? turned.get() : held;
    if (f->width != width || f->height != height)
        return false;  // a turned picture of a format the tool converts first
    SwsPtr toRGB(sws_getContext(f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                                AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr));
    const size_t row = size_t(3) * size_t(width);
    const size_t stride = FFALIGN(row, ROOMY_ROW_BYTES);
    AvBuffer roomyRows(static_cast<uint8_t*>(av_malloc(stride * size_t(height))));
    uint8_t* planes[4] = {roomyRows.get(), nullptr, nullptr, nullptr};
    int strides[4] = {int(stride), 0, 0, 0};
    if (!toRGB || !roomyRows || sws_scale(toRGB.get(), f->data, f->linesize, 0, f->height, planes, strides) != f->height)
        return false;
    for (int y = 0; y < height; ++y)
        memcpy(rgb + size_t(y) * row, roomyRows.get() + size_t(y) * stride, row);
    return true;
}

}  // namespace moviefile
}  // namespace tqp
