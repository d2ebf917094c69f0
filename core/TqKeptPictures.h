#ifndef TQ_KEPT_PICTURES_H
#define TQ_KEPT_PICTURES_H

// The pictures a component keeps while the user steps through a movie, so
// that a step back to one of them is a copy instead of a decode from the key
// frame before it. A copy of each picture kept, in the layout and at the size
// it was read in, under a budget of bytes: keeping one that does not fit
// drops the oldest kept first; one larger than the whole budget is not kept.
//
// Threads: the picture worker keeps pictures while the event loop looks them
// up and copies them out; every call takes the store's own lock, held only
// for the call (a copy of a picture at most).

#include "TqExport.h"
#include "TqMovieFile.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace tqdraw {

class TQ_EXPORT KeptPictures {
public:
    // How a picture's bytes lie: width x height pixels in `layout`, rows
    // `stride` bytes apart.
    struct Shape {
        tqp::PictureLayout layout = tqp::XBGR_BOTTOM_UP;
        int width = 0;
        int height = 0;
        size_t stride = 0;
        size_t bytes() const { return stride * size_t(height > 0 ? height : 0); }
        bool operator==(const Shape& o) const
        {
            return layout == o.layout && width == o.width && height == o.height && stride == o.stride;
        }
    };

    explicit KeptPictures(size_t budgetBytes) : _budget(budgetBytes) {}
    KeptPictures(const KeptPictures&) = delete;
    KeptPictures& operator=(const KeptPictures&) = delete;

    // Keeps a copy of picture n, replacing one of n kept before; false when
    // it is larger than the budget or memory runs out.
    bool keep(int n, const Shape& shape, const void* pixels);
    // Copies picture n into `pixels` when it is kept in that shape.
    bool copy(int n, const Shape& shape, void* pixels);
    bool has(int n, const Shape& shape);
    // How many pictures of that shape the budget holds.
    int capacity(const Shape& shape) const;
    void clear();

    size_t budget() const { return _budget; }
    // The bytes of pictures kept now, and the most they ever were.
    size_t bytes();
    size_t peakBytes();
    int count();

private:
    struct Picture {
        int index;
        Shape shape;
        std::unique_ptr<unsigned char[]> pixels;
    };
    void forget(int n);

    const size_t _budget;
    std::mutex _lock;
    std::deque<Picture> _pictures;  // oldest first
    size_t _bytes = 0;
    size_t _peak = 0;
};

}  // namespace tqdraw

#endif
