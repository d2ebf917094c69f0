// What leaves the core for the application: the picture on view, and the
// device its sound goes to.

#include "TqPlayback.h"

#include "TqAudioPort.h"
#include "TqFrameQueue.h"
#include "TqMovieFile.h"

#include <cstring>
#include <vector>

void TqPlayback::setAudioDevice(const char* device)
{
    _audioDevice.reset(nullptr);
    if (device && *device) {
        // Kept as given, up to the longest name a device can have: a name
        // that cannot be one is found not to open, like any other.
        const size_t length = strnlen(device, tqp::MAX_DEVICE_NAME + 1);
        _audioDevice.reset(XtMalloc(Cardinal(length + 1)));
        memcpy(_audioDevice.get(), device, length);
        _audioDevice.get()[length] = '\0';
    }
}

// The movie's pictures are read by one thread at a time: the worker stops
// for this read (a seek on its way is posted again after it), and a tick
// that waited for it is run now, which starts it again.
Boolean TqPlayback::readOnView(unsigned char* rgb, size_t size)
{
    if (!_imageTrack)
        return False;
    const int sought = _seekTo;
    const Boolean waited = _waiting;
    stopWorker();
    const Boolean read = tqp::readFrameRGB(_imageTrack, _onView, size, rgb) == 0;
    if (sought >= 0)
        seekFrame(sought);
    else if (waited && _playing && !_paused)
        _hooks.playFrame(_component);
    return read;
}

int TqPlayback::saveFrame(const char* path)
{
    if (!path || !*path || !_imageTrack)
        return -1;
    std::vector<unsigned char> rgb(size_t(3) * size_t(_mvWidth) * size_t(_mvHeight));
    if (!readOnView(rgb.data(), rgb.size()))
        return -1;
    return tqp::writeRGBPNG(path, _mvWidth, _mvHeight, rgb.data());
}

unsigned char* TqPlayback::frameRGB(int* width, int* height)
{
    if (!_imageTrack)
        return nullptr;
    const size_t size = size_t(3) * size_t(_mvWidth) * size_t(_mvHeight);
    std::unique_ptr<char, FreeText> rgb(XtMalloc(Cardinal(size)));
    if (!readOnView(reinterpret_cast<unsigned char*>(rgb.get()), size))
        return nullptr;
    if (width)
        *width = _mvWidth;
    if (height)
        *height = _mvHeight;
    return reinterpret_cast<unsigned char*>(rgb.release());
}
