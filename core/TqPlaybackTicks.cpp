// play() and the ticks of the frame timer: which frame is due by the
// playback clock, taking it from the worker, and arming the timer for the next.

#include "TqPlayback.h"

#include "TqApp.h"
#include "TqFrameQueue.h"
#include "TqMovieDraw.h"
#include "TqMovieFile.h"
#include "TqPlaybackClock.h"
#include "TqSchedule.h"
#include "TqTransport.h"

#include <algorithm>
#include <climits>
#include <cmath>

void TqPlayback::play()
{
    if (_paused) {
        resume();
        return;
    }
    if (_playing)
        return;
    awaitAudioProcess();  // one that a stop left running: never two at once
    if (_hooks.starting)
        _hooks.starting(_component);
    _playing = true;
    if (!_audioTrack && _mvid && tqp::findTrack(_mvid.get(), tqp::AUDIO_MEDIUM, &_audioTrack) == -1)
        _audioTrack = nullptr;
    _currentFrame = _startFrame;
    _startFrame = 0;
    _startTick = True;
    _readFailed = False;
    _lastPass = _loop ? -1 : 0;
    setPasses();
    _transport.store(tqtransport::PAUSED, 0);
    if (_seekTo >= 0) {
        // The sound and the first tick come with the sought picture.
        _queue->goOn(schedule(), endFrame());
        return;
    }
    _transport.store(tqtransport::SEEK, tqtransport::seekValue(_seekSerial, _currentFrame));
    _heard.clear();
    startAudioProcess();
    _hooks.playFrame(_component);
}
// Tells the audio process how many passes there are and how long one is; a
// movie played again needs its whole frame count.
void TqPlayback::setPasses()
{
    if (_lastPass != 0)
        completeCount();
    _transport.store(tqtransport::LOOP_US, int64_t(std::llround(tqdraw::Schedule{_imageTrack, _imageRate}.due(_totalFrames) * 1000.0)));
    _transport.store(tqtransport::LAST_PASS, _lastPass);
}
void TqPlayback::playFrame()
{
    // A tick that waited for the worker shows the frame it chose, as a tick
    // that read the frame itself would have. A seek on its way starts the
    // clock again when its picture comes.
    if (_paused || _seekTo >= 0)
        return;
    const bool resumed = _waiting;
    _waiting = False;
    const bool first = _startTick;
    _startTick = False;
    if (!first) {
        const double now = tqdraw::monotonicMs();
        if (!resumed && notDueYet(now))
            return;
        _lastTick = now;
        if (!resumed)
            _currentFrame = tqdraw::frameToShow(schedule(), _currentFrame, endFrame(), _clock->at(_lastTick));
    }
    if (atEnd()) {
        endPlayback();
        return;
    }
    int n = _currentFrame;
    if (!first && !takeDue(&n)) {
        if (atEnd())
            endPlayback();  // the worker met the end of the track first
        else if (_queue && _queue->endedAt() >= 0)
            readOnPastEnd();
        return;
    }
    if (!first && soundEndedBeforePass(n)) {
        seekFrame(0);  // loop set on too late for the sound: both start again at frame 0
        return;
    }
    _currentFrame = n + 1;  // before the draw: a read failure there ends playback at the next tick
    _hooks.drawFrame(_component, schedule().frame(n));
    if (first) {
        // The first picture is on view: the movie's time starts, held until its sound is heard.
        _lastTick = tqdraw::monotonicMs();
        _clock->start(_lastTick, _audioPid > 0 ? &_heard : nullptr, dueTime(n), _seekSerial);
    }
    startTimer();
    readAhead();
}
// The worker stopped at an end that is no longer one (loop set on while a
// seek near the end was on its way): it reads on from there, frame 0 of the
// next pass, and the timer runs the ticks again.
void TqPlayback::readOnPastEnd()
{
    stopWorker();
    startWorker(_currentFrame);
    startTimer();
}

// When frame n is due, in ms of the movie's time; without a movie (closed
// after a read failure) at once.
double TqPlayback::dueTime(int n) const
{
    return _imageTrack ? schedule().due(n) : 0;
}
// The frames' times: passes of the whole movie while it loops.
tqdraw::Schedule TqPlayback::schedule() const
{
    tqdraw::Schedule s{_imageTrack, _imageRate};
    if (_lastPass != 0 && _totalFrames > 0) {
        s.passMs = s.due(_totalFrames);
        s.passFrames = _totalFrames;
    }
    return s;
}
// Where playback ends: the end of the last pass; while looping, never; while
// the frames are still being counted, where the reading finds the end.
int TqPlayback::endFrame() const
{
    if (_lastPass < 0 || !_countComplete)
        return INT_MAX;
    const int64_t end = int64_t(_lastPass + 1) * _totalFrames;
    return end < INT_MAX ? int(end) : INT_MAX;
}
int TqPlayback::passOf(int k) const { return _totalFrames > 0 ? k / _totalFrames : 0; }
// Whether the frame (or the end) this tick is for is not due yet at
// monotonic time now: the clock waits for the sound, or the sound ran slower
// than the timer was armed for. The timer is armed for it again.
Boolean TqPlayback::notDueYet(double now)
{
    if (dueTime(_currentFrame) <= _clock->at(now) + 1.0)
        return False;
    startTimer();
    return True;
}
// Takes the worker's pictures up to frame n: true with *n the one to show
// now; false when none is ready yet (the worker's next picture runs the tick
// again) or the next one is due later (the timer is armed for it). Without a
// worker, frame n itself, read by the draw.
Boolean TqPlayback::takeDue(int* n)
{
    if (!_queue || !_queue->running() || (_fit && !fitsPicture(_queue->frame()) && !renewQueue()))
        return True;
    for (;;) {
        const tqdraw::FrameQueue::Picture* p = _queue->peek();
        if (!p && _queue->endedAt() >= 0) {
            _currentFrame = std::max(_currentFrame, _queue->endedAt());
            return False;
        }
        if (!p) {
            releaseShown();  // the worker may be waiting for a buffer
            _waiting = True;
            return False;
        }
        if (p->index < *n && p->read) {
            _queue->next();  // passed while on its way
            releaseShown();
            continue;
        }
        if (p->index > *n) {
            // The worker skipped frames that were late: this one shows when due.
            _currentFrame = p->index;
            if (dueTime(p->index) > _clock->at(_lastTick) + 1.0) {
                startTimer();
                return False;
            }
        }
        *n = p->index;
        return True;
    }
}
void TqPlayback::halt()
{
    stopTimer();
    stopWorker();
    _playing = false;
    _paused = False;
    _stepped = False;
    _transport.store(tqtransport::PAUSED, 0);
    _startFrame = 0;
    reapLater();
}
void TqPlayback::rewind()
{
    stopTimer();
    stopWorker();
    _currentFrame = 0;
    _hooks.drawFrame(_component, 0);
}
void TqPlayback::startTimer()
{
    stopTimer();
    const double now = tqdraw::monotonicMs();
    const unsigned long delay =
        _clock->waiting() ? SOUND_POLL_MS
                          : tqdraw::tickDelay(_clock->monotonicFor(dueTime(_currentFrame), now), minimumGap(),
                                              _lastTick, now);
    _intervalId = XtAppAddTimeOut(theApplication->appContext(), delay, &TqPlayback::intervalCB, this);
}
// The least time between two ticks: the frame interval, or less before a
// picture that follows the one before it sooner than the average rate does.
unsigned long TqPlayback::minimumGap() const
{
    if (static_cast<long>(_frameRateMS) <= 0)
        return _frameRateMS;
    const unsigned long gap = _speed > 1 ? static_cast<unsigned long>(double(_frameRateMS) / _speed) : _frameRateMS;
    if (_currentFrame < 1)
        return gap;
    const double spacing = (dueTime(_currentFrame) - dueTime(_currentFrame - 1)) / _speed - 10.0;
    return spacing < double(gap) ? static_cast<unsigned long>(std::max(spacing, 0.0)) : gap;
}
void TqPlayback::stopTimer()
{
    if (_intervalId != 0) {
        XtRemoveTimeOut(_intervalId);
        _intervalId = 0;
    }
}
void TqPlayback::intervalCB(XtPointer core, XtIntervalId*)
{
    TqPlayback* self = static_cast<TqPlayback*>(core);
    self->_intervalId = 0;  // it has fired
    self->_hooks.playFrame(self->_component);
}
