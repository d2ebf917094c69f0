// Steps a picture at a time: through the picture worker as seeks go, the
// pictures it reads on the way kept so that stepping back among them is a
// copy rather than a decode from the key frame.

#include "TqPlayback.h"

#include "TqDisplay.h"
#include "TqFrameQueue.h"
#include "TqKeptPictures.h"
#include "TqMovieFile.h"
#include "TqPictureRead.h"

#include <algorithm>
#include <climits>
#include <cstdint>

void TqPlayback::stepFrame(int n)
{
    if (!_imageTrack || _ending)
        return;
    pause();
    const int64_t want = int64_t(targetFrame()) + n;
    const int count = countReaching(int(std::clamp<int64_t>(want, 0, INT_MAX)));
    if (count <= 0)
        return;
    const int to = int(std::clamp<int64_t>(want, 0, count - 1));
    if (to == targetFrame())
        return;
    if (_playing) {
        _stepped = True;
        _lastPass = std::min(_lastPass, 0);  // the sound goes on within one pass, as after a seek
    } else {
        _startFrame = to;
    }
    if (!showKept(to) && !postStep(to))
        showSought(to);  // no worker: the event loop reads it, as the ticks then do
}
// A step to a picture kept (none on its way): copied into the still buffer
// and on view at once. The worker, whose decoder stands elsewhere, is
// stopped (it waits, or reads at most one picture ahead); playing on starts
// it again after the picture.
Boolean TqPlayback::showKept(int n)
{
    if (_seekTo >= 0)
        return False;
    if (!_frame || !fitsPicture(*_frame)) {
        _frameIndex = -1;
        _frame = makePicture();
    }
    if (!_frame || !_kept->has(n, tqcore::shapeOf(*_frame)))
        return False;
    stopWorker();
    _surface->finishPuts(tqcore::display());  // the server may still be reading the buffer
    if (!tqcore::copyKept(*_kept, n, *_frame))
        return False;
    _frameIndex = n;
    showSought(n);
    return True;
}
// Hands a step to picture n to the worker, which reads and keeps the
// pictures from stepStart(n) to it. False when there is no worker to be had.
Boolean TqPlayback::postStep(int n)
{
    if (!makeQueue())
        return False;
    const int from = stepStart(n);
    _seekTo = n;
    if (!_queue->takesJumps())
        _surface->finishPuts(tqcore::display());  // a worker started afresh may write any buffer
    return _queue->step(tqdraw::Schedule{_imageTrack, _imageRate}, n, from, _kept.get());
}
// The first picture a step to n reads: on from where the worker's decoder
// stands when nothing lies between (a step on reads n alone), else the key
// frame before n; no further back than the budget holds.
int TqPlayback::stepStart(int n)
{
    const int key = tqp::keyFrameBefore(_imageTrack, n);
    const int at = _queue->readTo();
    const int from = at >= key && at <= n ? at : key;
    const int held = std::max(_kept->capacity(tqcore::shapeOf(_queue->frame())), 1);
    return std::max(from, n - held + 1);
}
size_t TqPlayback::keptBytes() const { return _kept->bytes(); }
size_t TqPlayback::keptPeakBytes() const { return _kept->peakBytes(); }
