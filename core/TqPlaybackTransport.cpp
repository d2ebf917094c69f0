// The transport: pause and resume, seeks (decoded by the picture worker,
// the newest one winning), where the picture on view stands, loop and volume.

#include "TqPlayback.h"

#include "TqDisplay.h"
#include "TqFrameQueue.h"
#include "TqMovieFile.h"
#include "TqPlaybackClock.h"
#include "TqProcess.h"
#include "TqSchedule.h"
#include "TqTransport.h"

#include <algorithm>
#include <climits>
#include <cmath>

void TqPlayback::pause()
{
    if (!_playing || _paused || _ending)
        return;
    _paused = True;
    _transport.store(tqtransport::PAUSED, 1);
    stopTimer();
    _waiting = False;
    _clock->pause(tqdraw::monotonicMs());
}
// A tick now: the due picture, then the timer as before.
void TqPlayback::resume()
{
    if (!_paused)
        return;
    _paused = False;
    _transport.store(tqtransport::PAUSED, 0);
    if (_stepped) {
        // From the picture a step put on view, as from a seek's; one on its
        // way starts playback when it comes.
        _stepped = False;
        if (_seekTo < 0)
            showSought(_onView);
        return;
    }
    _clock->resume(tqdraw::monotonicMs());
    _hooks.playFrame(_component);
}
// The picture worker decodes the frame sought, never the event loop; the
// picture on view stays until it is ready. Without a worker (no thread, no
// memory) the event loop reads it itself, as the ticks then do.
void TqPlayback::seekFrame(int n)
{
    const int count = countReaching(n);
    if (count <= 0)
        return;
    n = std::clamp(n, 0, count - 1);
    const Boolean playing = _playing && !_ending;
    if (playing) {
        stopTimer();
        _waiting = False;
        _lastPass = std::min(_lastPass, 0);  // the sound goes on within one pass
    } else {
        _startFrame = n;
    }
    if (!postSeek(n, playing))
        showSought(n);
}
void TqPlayback::seekTime(double seconds)
{
    const double ms = std::isfinite(seconds) ? seconds * 1000.0 : (seconds > 0 ? 1e300 : 0);
    const tqdraw::Schedule once{_imageTrack, _imageRate};
    int count = frameCount();
    if (count > 0 && ms >= once.due(count))
        count = countReaching(count);
    if (count <= 0)
        return;
    seekFrame(std::min(tqdraw::frameToShow(once, 0, count, ms), count - 1));
}
// Hands frame n to the worker: it drops what an older seek left and, while
// playing, reads on after n. False when there is no worker to be had.
Boolean TqPlayback::postSeek(int n, Boolean playing)
{
    if (!_imageTrack || !makeQueue())
        return False;
    _seekTo = n;
    if (!_queue->takesJumps())
        _surface->finishPuts(tqcore::display());  // a worker started afresh may write any buffer
    const tqdraw::Schedule movie{_imageTrack, _imageRate};
    return _queue->seek(playing ? schedule() : movie, n, playing ? endFrame() : INT_MAX, playing);
}
// The worker has pushed a picture since the newest seek: the sought one.
void TqPlayback::seekReady()
{
    if (_queue->peek() || _queue->endedAt() >= 0)
        showSought(_seekTo);
}
// Frame n, sought, goes on view. Playing, the audio process goes on from it
// (a new one, if the old one had ended its sound), and the clock starts
// again at its time, held while paused.
void TqPlayback::showSought(int n)
{
    _seekTo = -1;
    if (!_playing || _ending || _stepped) {
        _hooks.drawFrame(_component, n);
        return;
    }
    ++_seekSerial;
    _transport.store(tqtransport::SEEK, tqtransport::seekValue(_seekSerial, n));
    _transport.store(tqtransport::LAST_PASS, _lastPass);
    startSoundAgain();
    _currentFrame = n;
    if (!_paused) {
        _startTick = True;
        _hooks.playFrame(_component);
        return;
    }
    _currentFrame = n + 1;
    _hooks.drawFrame(_component, n);
    const double now = tqdraw::monotonicMs();
    _clock->start(now, _audioPid > 0 ? &_heard : nullptr, dueTime(n), _seekSerial);
    _clock->pause(now);
    readAhead();
}
// The worker reads on after the frame on view, skipping by the clock: started
// afresh, or told to go on where it waits after a seek's picture.
void TqPlayback::readAhead()
{
    if (!_imageTrack)
        return;
    if (!_queue || !_queue->running()) {
        startWorker(_currentFrame);
        return;
    }
    _queue->setClock(_clock.get());
    _queue->goOn(schedule(), endFrame());
}
double TqPlayback::targetPosition() const
{
    return _imageTrack ? tqdraw::Schedule{_imageTrack, _imageRate}.due(targetFrame()) / 1000.0 : 0;
}
// Whether picture k starts a pass whose sound will not come: loop was set
// on after the audio process had written its last pass.
Boolean TqPlayback::soundEndedBeforePass(int k) const
{
    if (k == 0 || schedule().frame(k) != 0 || !_audioTrack || _muted || _audioPid <= 0)
        return False;
    double t = 0, at = 0;
    unsigned serial = 0;
    return _heard.read(&t, &at, &serial) == tqp::SharedTime::ENDED;
}
double TqPlayback::position() const
{
    return _imageTrack ? tqdraw::Schedule{_imageTrack, _imageRate}.due(_onView) / 1000.0 : 0;
}
void TqPlayback::setLoop(Boolean on)
{
    on = on ? True : False;
    if (_loop == on)
        return;
    _loop = on;
    if (!_playing || _ending)
        return;
    // Frames are counted across the passes; the one under way is the last when set off.
    const int shownPass = passOf(std::max(_currentFrame - 1, 0));
    _lastPass = on ? -1 : shownPass;
    setPasses();
    // A seek on its way tells the worker the passes when its picture comes.
    if (_queue && _queue->running() && !_startTick && _seekTo < 0) {
        stopWorker();  // a tick that waited for it is run again by the timer
        if (!atEnd())
            startWorker(_currentFrame);
        if (!_paused)
            startTimer();
    }
}
void TqPlayback::setVolume(int percent)
{
    _volume = std::clamp(percent, 0, 100);
    _transport.store(tqtransport::VOLUME, _volume);
}
void TqPlayback::setSpeed(double speed)
{
    if (std::isnan(speed))
        return;
    _speed = std::clamp(speed, tqp::MIN_SPEED, tqp::MAX_SPEED);
    _transport.store(tqtransport::SPEED, std::llround(_speed * double(tqtransport::SPEED_UNIT)));
    _clock->setSpeed(tqdraw::monotonicMs(), _speed);
    if (_playing && !_paused && _intervalId != 0)
        startTimer();  // the next picture is due sooner or later now
}
