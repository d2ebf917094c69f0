/*
 * Reads movie pictures, jumps to them and keeps or copies them back, each time describing the
 * frame by its pixel order, width, height and stride so the bytes land directly in its buffer.
 */
#include "TqPictureRead.h"

namespace tqcore {
namespace {

// The drawing's buffers are laid out so the service converts into them in place.
static_assert(tqdraw::ROW_ALIGN == tqp::ROOMY_ROW_BYTES, "picture rows are spaced as the service writes them");

// Any pixel order other than BGRX_TOP_DOWN is given to the service as XBGR_BOTTOM_UP.
tqp::PictureLayout layoutOf(const tqdraw::Frame& f)
{
    return f.layout() == tqdraw::PixelOrder::BGRX_TOP_DOWN ? tqp::BGRX_TOP_DOWN : tqp::XBGR_BOTTOM_UP;
}

}  // namespace

int readPicture(void* imageTrack, int n, tqdraw::Frame& f)
{
    // Every nonzero service result becomes -1.
    return tqp::readFrameScaled(imageTrack, n, layoutOf(f), f.width(), f.height(), f.stride(), f.size(),
                                f.pixels()) == 0
               ? 0
               : -1;
}

int jumpToPicture(void* imageTrack, int n, tqdraw::Frame& f, const tqp::ReadInterrupt* interrupt)
{
    // The service's result is passed on as is, so 1 for a stopped jump reaches the caller.
    return tqp::jumpToFrame(imageTrack, n, layoutOf(f), f.width(), f.height(), f.stride(), f.size(), f.pixels(),
                            interrupt);
}

tqdraw::KeptPictures::Shape shapeOf(const tqdraw::Frame& f)
{
    // Keeping and copying both describe the frame through this shape.
    return tqdraw::KeptPictures::Shape{layoutOf(f), f.width(), f.height(), f.stride()};
}

bool keepPicture(tqdraw::KeptPictures& kept, int n, const tqdraw::Frame& f)
{
    return kept.keep(n, shapeOf(f), f.pixels());
}

bool copyKept(tqdraw::KeptPictures& kept, int n, tqdraw::Frame& f)
{
    return kept.copy(n, shapeOf(f), f.pixels());
}

}  // namespace tqcore
