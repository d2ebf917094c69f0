#include "TqKeptPictures.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tqdraw {

void KeptPictures::forget(int n)
{
    auto it = std::find_if(_pictures.begin(), _pictures.end(), [n](const Picture& p) { return p.index == n; });
    if (it == _pictures.end())
        return;
    _bytes -= it->shape.bytes();
    _pictures.erase(it);
}

bool KeptPictures::keep(int n, const Shape& shape, const void* pixels)
{
    const size_t size = shape.bytes();
    if (!pixels || size == 0 || size > _budget)
        return false;
    std::lock_guard<std::mutex> l(_lock);
    forget(n);
    // The oldest picture's buffer serves again when it is of the size: a
    // run of steps at one size allocates only until the budget is full.
    std::unique_ptr<unsigned char[]> copy;
    while (_bytes + size > _budget) {
        const size_t dropped = _pictures.front().shape.bytes();
        if (dropped == size)
            copy = std::move(_pictures.front().pixels);
        _bytes -= dropped;
        _pictures.pop_front();
    }
    if (!copy)
        copy.reset(new (std::nothrow) unsigned char[size]);
    if (!copy)
        return false;
    memcpy(copy.get(), pixels, size);
    _pictures.push_back(Picture{n, shape, std::move(copy)});
    _bytes += size;
    _peak = std::max(_peak, _bytes);
    return true;
}

bool KeptPictures::copy(int n, const Shape& shape, void* pixels)
{
    std::lock_guard<std::mutex> l(_lock);
    for (const Picture& p : _pictures)
        if (p.index == n && p.shape == shape) {
            memcpy(pixels, p.pixels.get(), shape.bytes());
            return true;
        }
    return false;
}

bool KeptPictures::has(int n, const Shape& shape)
{
    std::lock_guard<std::mutex> l(_lock);
    return std::any_of(_pictures.begin(), _pictures.end(),
                       [&](const Picture& p) { return p.index == n && p.shape == shape; });
}

int KeptPictures::capacity(const Shape& shape) const
{
    const size_t size = shape.bytes();
    return size ? int(std::min<size_t>(_budget / size, INT32_MAX)) : 0;
}

void KeptPictures::clear()
{
    std::lock_guard<std::mutex> l(_lock);
    _pictures.clear();
    _bytes = 0;
}

size_t KeptPictures::bytes()
{
    std::lock_guard<std::mutex> l(_lock);
    return _bytes;
}

size_t KeptPictures::peakBytes()
{
    std::lock_guard<std::mutex> l(_lock);
    return _peak;
}

int KeptPictures::count()
{
    std::lock_guard<std::mutex> l(_lock);
    return int(_pictures.size());
}

}  // namespace tqdraw
