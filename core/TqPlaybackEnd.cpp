// The end of playback, and the frame count it is measured by: taken up as
// the index completes it in the background, waited for only where nothing
// else can tell.

#include "TqPlayback.h"

#include "TqFrameQueue.h"
#include "TqMovieFile.h"
#include "TqSchedule.h"

#include <algorithm>
#include <memory>

// Whether the frames have run out (or one could not be read). Until the
// count is complete, the worker finds the end as it reads; a tick that reads
// for itself completes the count once it gets as far as counted.
Boolean TqPlayback::atEnd()
{
    if (_readFailed)
        return True;
    followCount();
    if (!_countComplete && _currentFrame >= _totalFrames && !(_queue && _queue->running()))
        completeCount();
    return _currentFrame >= endFrame();
}
// Takes up the count as far as the index has it, without waiting for it.
void TqPlayback::followCount()
{
    if (_countComplete || !_imageTrack)
        return;
    int complete = 0;
    _totalFrames = std::max(_totalFrames, tqp::trackLengthSoFar(_imageTrack, &complete));
    _countComplete = complete ? True : False;
}
// The whole count, waiting for the index if need be.
void TqPlayback::completeCount()
{
    if (_countComplete || !_imageTrack)
        return;
    _totalFrames = tqp::trackLength(_imageTrack);
    _countComplete = True;
}
// Frame 0 again and the end callbacks, which run while still playing (so a
// play() of theirs does nothing); then the audio process is reaped later.
void TqPlayback::endPlayback()
{
    if (_hooks.ending)
        _hooks.ending(_component);
    stopTimer();
    stopWorker();
    _hooks.drawFrame(_component, 0);
    _startFrame = 0;
    std::shared_ptr<const bool> alive = _alive;
    _ending = True;  // the callbacks' seeks are those of an idle core
    _owner->callCallbacks(movieFinishedCallback, nullptr);
    if (!*alive)
        return;  // a callback deleted the component, which ended its audio process
    _ending = False;
    _playing = false;
    reapLater();  // the end never waits for the sound device
}
int TqPlayback::frameCount()
{
    if (!_imageTrack)
        return 0;
    followCount();
    return _totalFrames;
}
// The count a seek to frame n is clamped to: waited for only when n lies
// beyond the frames counted so far.
int TqPlayback::countReaching(int n)
{
    if (n >= frameCount())
        completeCount();
    return _imageTrack ? _totalFrames : 0;
}
double TqPlayback::duration()
{
    const int count = frameCount();
    return count > 0 ? tqdraw::Schedule{_imageTrack, _imageRate}.due(count) / 1000.0 : 0;
}
