// Pictures into the drawing area: the rendering context and projection,
// the picture for a frame (the worker's, the one held, or read now), redraws,
// and fitting pictures to the area.

#include "TqPlayback.h"

#include "TqDisplay.h"
#include "TqFrameQueue.h"
#include "TqGLw.h"
#include "TqMovieDraw.h"
#include "TqMovieFile.h"
#include "TqPictureRead.h"

#include <X11/StringDefs.h>

#include <memory>

void TqPlayback::glInit(Widget w)
{
    if (_initialized)
        return;
    _initialized = True;
    XVisualInfo* vi = nullptr;
    XtVaGetValues(w, GLwNvisualInfo, &vi, NULL);
    // Without OpenGL on the visual there is no context: nothing is drawn.
    if (tqdraw::rendersRGBA(tqcore::display(), vi))
        _glContext.reset(glXCreateContext(tqcore::display(), vi, nullptr, True));
    setProjection();
    if (Window win = drawWindow()) {
        XMapWindow(tqcore::display(), win);
        XFlush(tqcore::display());
    }
}
// Fitted, the projection spans the whole drawing area, in which the picture is placed.
void TqPlayback::setProjection()
{
    Dimension width = Dimension(_mvWidth), height = Dimension(_mvHeight);
    if (_fit)
        areaSize(&width, &height);
    tqdraw::setProjection(tqcore::display(), drawWindow(), _glContext.get(), width, height);
}
// Frame n: the worker's next picture when that is n, else the one the event
// loop read last when that is n, else read now.
const tqdraw::Frame* TqPlayback::pictureFor(int n, bool* queued)
{
    *queued = false;
    const bool held = _frameIndex == n && _frame && fitsPicture(*_frame);
    if (_queue && _queue->running()) {
        const tqdraw::FrameQueue::Picture* p = _queue->peek();
        if (p && schedule().frame(p->index) == n) {
            *queued = true;
            return p->read ? p->frame : nullptr;
        }
        if (held)
            return _frame.get();
        if (const tqdraw::Frame* shown = heldPicture(n))
            return shown;
        stopWorker();  // a frame out of turn: the event loop reads it itself
    }
    return held ? _frame.get() : readStill(n);
}
// The worker's picture on view, when it is frame n (a seek's, say) and suits
// the window still; it is drawn again as it is.
const tqdraw::Frame* TqPlayback::heldPicture(int n)
{
    const tqdraw::FrameQueue::Picture* v = _queue->onView();
    return v && v->read && schedule().frame(v->index) == n && fitsPicture(*v->frame) ? v->frame : nullptr;
}
const tqdraw::Frame* TqPlayback::readStill(int n)
{
    _frameIndex = -1;
    if (!_imageTrack)
        return nullptr;
    if (!_frame || !fitsPicture(*_frame))
        _frame = makePicture();
    else
        _surface->finishPuts(tqcore::display());  // the server may still be reading its last picture
    tqdraw::Frame* f = _frame.get();
    if (!f || tqcore::readPicture(_imageTrack, n, *f) != 0)
        return nullptr;
    _frameIndex = n;
    return f;
}
void TqPlayback::drawFrame(int n)
{
    bool queued = false;
    const tqdraw::Frame* picture = pictureFor(n, &queued);
    if (!picture) {
        tqdraw::notifyDraw(_component, n, false);
        readFailed();
        return;
    }
    _surface->put(tqcore::display(), drawWindow(), _glContext.get(), *picture, drawHeight(), placeOf(*picture));
    _onView = n;
    if (queued) {
        _queue->next();
        releaseShown();
    } else if (!_playing) {
        prepareLater();
    }
    tqdraw::notifyDraw(_component, n, true);
}
// A frame could not be read: the audio process is ended before the movie it
// reads is closed, and playback ends at the next tick.
void TqPlayback::readFailed()
{
    killAudioProcess();
    closeMovie();
    _readFailed = True;
}
// Idle, frame 0 (or the frame a seek put on view; while a seek is on its
// way, the frame still on view); paused, the frame on view.
void TqPlayback::redrawIfIdle()
{
    if (!_playing)
        _hooks.drawFrame(_component, _seekTo >= 0 ? _onView : _startFrame);
    else if (_paused)
        _hooks.drawFrame(_component, _onView);
}
void TqPlayback::glInitCB(Widget w, XtPointer core, XtPointer) { static_cast<TqPlayback*>(core)->glInit(w); }
void TqPlayback::exposedCB(Widget, XtPointer core, XtPointer) { static_cast<TqPlayback*>(core)->redrawIfIdle(); }
void TqPlayback::setFit(Boolean fit)
{
    if (fit == _fit)
        return;
    _fit = fit;
    _hooks.placePicture(_component);
    setProjection();
    if (Window win = drawWindow())
        XClearArea(tqcore::display(), win, 0, 0, 0, 0, False);  // the picture on view was placed the other way
    redrawIfIdle();
}
void TqPlayback::areaResizedCB(Widget, XtPointer core, XtPointer)
{
    TqPlayback* self = static_cast<TqPlayback*>(core);
    if (self->_fit)
        self->setProjection();
}
// The size pictures are read at: the movie's own, or, fitted, the largest of
// its shape inside the drawing area.
void TqPlayback::pictureSize(int* width, int* height) const
{
    *width = _mvWidth;
    *height = _mvHeight;
    if (!_fit || !_imageTrack)
        return;
    Dimension areaWidth, areaHeight;
    areaSize(&areaWidth, &areaHeight);
    tqdraw::fitSize(areaWidth, areaHeight, tqp::imageAspect(_imageTrack), width, height);
}
std::unique_ptr<tqdraw::Frame> TqPlayback::makePicture()
{
    int width, height;
    pictureSize(&width, &height);
    return _surface->makeFrame(tqcore::display(), drawWindow(), _glContext.get(), width, height);
}
// Whether a picture buffer suits the window as it is and the size pictures are read at.
Boolean TqPlayback::fitsPicture(const tqdraw::Frame& f) const
{
    int width, height;
    pictureSize(&width, &height);
    return f.width() == width && f.height() == height && _surface->suits(tqcore::display(), drawWindow(), _glContext.get(), f);
}
// Where a picture goes: the lower left of the drawing area, or, fitted, its middle.
tqdraw::Placement TqPlayback::placeOf(const tqdraw::Frame& f) const
{
    if (!_fit || !_glDraw)
        return tqdraw::Placement();
    Dimension width = 0, height = 0;
    Pixel background = 0;
    XtVaGetValues(_glDraw, XtNwidth, &width, XtNheight, &height, XtNbackground, &background, NULL);
    return tqdraw::centred(width, height, f.width(), f.height(), background);
}
