// The picture worker's hand-over: its buffers, starting and stopping it,
// taking its pictures as it wakes the event loop, and handing back those the
// X server has read.

#include "TqPlayback.h"

#include "TqApp.h"
#include "TqDisplay.h"
#include "TqFrameQueue.h"
#include "TqMovieDraw.h"
#include "TqPlaybackClock.h"

#include <algorithm>
#include <memory>
#include <vector>

// A fitted picture's drawing area has a new size while playing: the worker's
// buffers are made again and it reads on from where it had got to. Going
// back to the frame on view would decode again from a key frame; the few
// pictures it had read ahead are skipped instead. False when it could not
// start again.
Boolean TqPlayback::renewQueue()
{
    const int from = std::max(_currentFrame, _queue->readTo());
    dropQueue();
    startWorker(from);
    return _queue && _queue->running();
}
// The worker reads the frames from `first` on into a few buffers in the
// window's layout; without it (no thread, no memory) the ticks read for
// themselves.
void TqPlayback::startWorker(int first)
{
    if (!makeQueue())
        return;
    _surface->finishPuts(tqcore::display());  // the buffers' last pictures are read
    _queue->setClock(_clock.get());
    _queue->start(schedule(), first, endFrame());
}
// The worker's buffers, for the window as it is now; false when they cannot
// be had.
Boolean TqPlayback::makeQueue()
{
    if (_queue && (_queue->running() || fitsPicture(_queue->frame())))
        return True;
    dropQueue();
    std::vector<std::unique_ptr<tqdraw::Frame>> frames;
    for (int i = 0; i < QUEUE_FRAMES; ++i) {
        frames.push_back(makePicture());
        if (!frames.back())
            return False;
    }
    _queue = std::make_unique<tqdraw::FrameQueue>(std::move(frames));
    _pictureReadyId = XtAppAddInput(theApplication->appContext(), _queue->wakeFd(), XtPointer(XtInputReadMask),
                                    &TqPlayback::pictureReadyCB, this);
    return True;
}
void TqPlayback::dropQueue()
{
    stopWorker();
    if (_pictureReadyId) {
        XtRemoveInput(_pictureReadyId);
        _pictureReadyId = 0;
    }
    _queue.reset();
}
// Once a still picture is on view, the worker's buffers are made while the
// application is idle, so that play() does not make them.
void TqPlayback::prepareLater()
{
    if (!_prepareId && !_queue && drawWindow())
        _prepareId = XtAppAddTimeOut(theApplication->appContext(), 0, &TqPlayback::prepareCB, this);
}
void TqPlayback::prepareCB(XtPointer core, XtIntervalId*)
{
    TqPlayback* self = static_cast<TqPlayback*>(core);
    self->_prepareId = 0;
    if (self->_imageTrack && !self->_playing)
        self->makeQueue();
}
// Hands the pictures shown before the one on view back to the worker once
// the server is known to have read them; while it is not, looks again
// shortly (the event loop reads the server's completion events meanwhile).
void TqPlayback::releaseShown()
{
    while (const tqdraw::Frame* f = _queue->behind()) {
        if (!_surface->serverDoneWith(*f)) {
            if (!_releaseId)
                _releaseId = XtAppAddTimeOut(theApplication->appContext(), RELEASE_POLL_MS, &TqPlayback::releaseCB, this);
            return;
        }
        _queue->releaseBehind();
    }
}
void TqPlayback::releaseCB(XtPointer core, XtIntervalId*)
{
    TqPlayback* self = static_cast<TqPlayback*>(core);
    self->_releaseId = 0;
    if (self->_queue && self->_queue->running())
        self->releaseShown();
}
void TqPlayback::stopWorker()
{
    _waiting = False;
    _seekTo = -1;
    if (_releaseId) {
        XtRemoveTimeOut(_releaseId);
        _releaseId = 0;
    }
    if (_queue)
        _queue->stop();
}
void TqPlayback::pictureReadyCB(XtPointer core, int*, XtInputId*)
{
    TqPlayback* self = static_cast<TqPlayback*>(core);
    if (self->_queue)
        self->_queue->drain();
    if (self->_seekTo >= 0)
        self->seekReady();
    else if (self->_waiting && self->_playing && !self->_paused)
        self->playFrame();  // the rest of the tick that waited, not another tick
}
