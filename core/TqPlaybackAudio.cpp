// The audio process's life: started with play() or again after a seek
// whose sound it had ended, reaped from the event loop once it has ended,
// waited for with a bound, and killed past it.

#include "TqPlayback.h"

#include "TqApp.h"
#include "TqPlaybackClock.h"
#include "TqProcess.h"
#include "TqSchedule.h"

// An audio process whose sound had ended is not there to follow a seek: a
// new one starts, once the old one has closed its port.
void TqPlayback::startSoundAgain()
{
    if (_audioPid > 0) {
        double t = 0, at = 0;
        unsigned serial = 0;
        if (tqp::pollProcess(_audioPid, nullptr) != 0)
            _audioPid = -1;
        else if (_heard.read(&t, &at, &serial) == tqp::SharedTime::ENDED)
            endAudioProcess(closingMs());  // it plays out at most a pass
        else
            return;
    }
    stopReaper();
    _heard.clear();
    startAudioProcess();
}
// How long an audio process that has written its last pass may take to play
// it out and close: two pictures' time and a little, so that a device that
// holds it up cannot hold up the event loop for long.
long TqPlayback::closingMs() const { return long(2 * 1000.0 / _imageRate / _speed) + CLOSING_SLACK_MS; }
void TqPlayback::startAudioProcess()
{
    if (!_audioTrack || _muted)
        return;
    const pid_t pid = tqp::startSharedProcess(_audioEntry, tqp::SHARE_ALL, _component);
    _audioPid = pid > 0 ? pid : -1;  // without one the movie plays silently
}
// Waits for the audio process, our own child only, as long as the sound it
// still has to play needs and a margin; one that takes longer (a device that
// blocks) is killed. A signal handler of the application interrupts no wait.
void TqPlayback::awaitAudioProcess() { endAudioProcess(remainingSoundMs() + AUDIO_MARGIN_MS); }
void TqPlayback::endAudioProcess(long timeoutMs)
{
    stopReaper();
    if (_audioPid != -1 && _audioPid != 0)
        tqp::waitProcessFor(_audioPid, timeoutMs, nullptr);
    _audioPid = -1;
}
// While playing, the pictures still to come; a stopped process ends at its next pass.
long TqPlayback::remainingSoundMs() const
{
    if (!_playing || _currentFrame >= _totalFrames || _lastPass != 0)
        return 0;
    return long((_totalFrames - _currentFrame) * 1000.0 / _imageRate / _speed);
}
// An audio process left to end by itself, after a stop or at the end of the
// movie, is reaped from the event loop once it has, so no zombie waits for
// the next play; one that takes longer than the margin (a device that
// blocks) is killed then.
void TqPlayback::reapLater()
{
    if (_audioPid == -1 || _audioPid == 0 || _reaperId != 0)
        return;
    _reapDeadline = tqdraw::monotonicMs() + AUDIO_MARGIN_MS;
    pollLater();
}
void TqPlayback::pollLater()
{
    _reaperId = XtAppAddTimeOut(theApplication->appContext(), REAP_POLL_MS, &TqPlayback::reapCB, this);
}
void TqPlayback::stopReaper()
{
    if (_reaperId != 0) {
        XtRemoveTimeOut(_reaperId);
        _reaperId = 0;
    }
}
void TqPlayback::reapCB(XtPointer core, XtIntervalId*)
{
    TqPlayback* self = static_cast<TqPlayback*>(core);
    self->_reaperId = 0;
    if (tqp::pollProcess(self->_audioPid, nullptr) != 0)
        self->_audioPid = -1;  // reaped now, or no longer ours to reap
    else if (tqdraw::monotonicMs() >= self->_reapDeadline)
        self->killAudioProcess();
    else
        self->pollLater();
}
// The clock goes on without the sound, from where it is.
void TqPlayback::killAudioProcess()
{
    _clock->dropSound(tqdraw::monotonicMs());
    endAudioProcess(0);
}
