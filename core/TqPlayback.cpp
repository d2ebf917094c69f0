#include "TqPlayback.h"

#include "TqApp.h"
#include "TqFrameQueue.h"
#include "TqGLw.h"
#include "TqMovieDraw.h"
#include "TqMovieFile.h"
#include "TqPictureRead.h"
#include "TqPlaybackClock.h"
#include "TqSchedule.h"
#include "TqProcess.h"
#include "TqTransport.h"

#include <X11/StringDefs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int DIMENSION_MAX = 65535;  // a widget's width or height

Display* display() { return theApplication ? theApplication->display() : nullptr; }

char* copyText(const char* text)
{
    if (!text)
        return nullptr;
    char* copy = XtMalloc(strlen(text) + 1);
    strcpy(copy, text);
    return copy;
}

}  // namespace

void TqPlayback::CloseMovie::operator()(void* movie) const { tqp::closeMovie(movie); }
void TqPlayback::FreeText::operator()(char* text) const { XtFree(text); }
void TqPlayback::DestroyContext::operator()(std::remove_pointer_t<GLXContext>* context) const
{
    glXDestroyContext(display(), context);
}

TqPlayback::TqPlayback(TqCallbackObject* owner, void* component, const Hooks& hooks, AudioEntry audioEntry,
                       const char* fname)
    : _owner(owner),
      _component(component),
      _hooks(hooks),
      _audioEntry(audioEntry),
      _alive(std::make_shared<bool>(true)),
      _initialized(False),
      _muted(False),
      _fit(False),
      _clock(std::make_unique<tqdraw::PlaybackClock>()),
      _mpeg(False),
      _glDraw(nullptr),
      _surface(std::make_unique<tqdraw::Surface>()),
      _pictureReadyId(0),
      _releaseId(0),
      _prepareId(0),
      _waiting(False),
      _movieFileName(copyText(fname)),
      _imageTrack(nullptr),
      _audioTrack(nullptr),
      _mvWidth(50),
      _mvHeight(50),
      _totalFrames(0),
      _countComplete(True),
      _readFailed(False),
      _frameRateMS(0),
      _frameSz(0),
      _frameIndex(-1),
      _currentFrame(0),
      _audioPid(-1),
      _intervalId(0),
      _reaperId(0),
      _reapDeadline(0),
      _imageRate(25.0),
      _lastTick(0),
      _transport(tqtransport::CELLS),
      _paused(False),
      _loop(False),
      _startTick(False),
      _ending(False),
      _volume(100),
      _seekSerial(0),
      _startFrame(0),
      _onView(0),
      _seekTo(-1),
      _lastPass(0)
{
    _transport.store(tqtransport::VOLUME, _volume);
}

TqPlayback::~TqPlayback()
{
    *_alive = false;
    // Nothing the audio process reads may go while it runs.
    halt();
    awaitAudioProcess();
    dropQueue();
    if (_prepareId)
        XtRemoveTimeOut(_prepareId);
    if (_glDraw) {
        XtRemoveCallback(_glDraw, XtNdestroyCallback, &TqPlayback::drawingAreaDestroyedCB, this);
        XtRemoveCallback(_glDraw, GLwNresizeCallback, &TqPlayback::areaResizedCB, this);
    }
}

namespace {
// The drawing area reads its visual for as long as it lives.
void freeVisualCB(Widget, XtPointer visual, XtPointer) { XFree(visual); }
}  // namespace

Widget TqPlayback::createDrawingArea(Widget parent, const char* name, ArgList args, Cardinal count)
{
    std::vector<Arg> all(args, args + count);
    tqdraw::VisualInfo own = tqdraw::visualWithoutGL(XtDisplay(parent), XScreenNumberOfScreen(XtScreen(parent)));
    if (own) {
        all.emplace_back();
        XtSetArg(all.back(), GLwNvisualInfo, own.get());
    }
    Widget glDraw = GLwCreateMDrawingArea(parent, const_cast<char*>(name), all.data(), Cardinal(all.size()));
    if (own)
        XtAddCallback(glDraw, XtNdestroyCallback, &freeVisualCB, own.release());
    return glDraw;
}

void TqPlayback::setDrawingArea(Widget glDraw)
{
    _glDraw = glDraw;
    XtAddCallback(glDraw, XtNdestroyCallback, &TqPlayback::drawingAreaDestroyedCB, this);
    XtAddCallback(glDraw, GLwNresizeCallback, &TqPlayback::areaResizedCB, this);
}

void TqPlayback::drawingAreaDestroyedCB(Widget, XtPointer core, XtPointer)
{
    static_cast<TqPlayback*>(core)->_glDraw = nullptr;
}

// The drawing area's size as Xt last configured its window.
void TqPlayback::areaSize(Dimension* width, Dimension* height) const
{
    *width = *height = 0;
    if (_glDraw)
        XtVaGetValues(_glDraw, XtNwidth, width, XtNheight, height, NULL);
}

Dimension TqPlayback::drawHeight() const
{
    Dimension width, height;
    areaSize(&width, &height);
    return height;
}

// The drawing area's window; none before it is realized or after it is destroyed.
Window TqPlayback::drawWindow() const { return _glDraw && XtIsRealized(_glDraw) ? XtWindow(_glDraw) : 0; }

// ---- Loading ----

// Closes the current movie and frees its frame buffer. The caller has ended
// any audio process that reads them.
void TqPlayback::releaseMovie()
{
    closeMovie();
    _frame.reset();
    dropQueue();
    _frameSz = 0;
    _totalFrames = 0;
    _countComplete = True;
    _readFailed = False;
    _mpeg = False;
    _startFrame = 0;
    _onView = 0;
}

// The tracks belong to the movie and go with it; the worker reads them.
void TqPlayback::closeMovie()
{
    stopWorker();
    _frameIndex = -1;
    _mvid.reset();
    _imageTrack = nullptr;
    _audioTrack = nullptr;
}

Boolean TqPlayback::build()
{
    releaseMovie();
    const char* name = _movieFileName.get();
    if (!name || access(name, R_OK) == -1 || tqp::isMovieFile(name) == 0)
        return False;
    void* mvid = nullptr;
    if (tqp::openMovie(name, tqp::READ_ONLY, &mvid) != 0)
        return False;
    _mvid.reset(mvid);
    if (tqp::findTrack(mvid, tqp::IMAGE_MEDIUM, &_imageTrack) != 0) {
        releaseMovie();
        return False;
    }
    const int width = tqp::imageWidth(_imageTrack);
    const int height = tqp::imageHeight(_imageTrack);
    const size_t frameSz = tqp::imageFrameSize(tqp::trackParams(_imageTrack));
    // The drawing reads width x height pixels from the buffer; the drawing
    // area takes the picture's size, which a widget holds in 16 bits.
    const bool fits = width <= DIMENSION_MAX && height <= DIMENSION_MAX;
    std::unique_ptr<tqdraw::Frame> frame(fits && frameSz > 0 && frameSz >= tqdraw::frameBytes(width, height)
                                             ? _surface->makeFrame(display(), drawWindow(), _glContext.get(),
                                                                   width, height)
                                             : nullptr);
    if (!frame) {
        releaseMovie();
        return False;
    }
    _mvWidth = width;
    _mvHeight = height;
    // A stream whose frames only a scan can count is counted off the event
    // loop; until it is done, playback goes on to where the reading ends.
    _countComplete = False;
    followCount();
    _frameSz = frameSz;
    _frame = std::move(frame);
    _imageRate = tqdraw::playbackRate(tqp::imageRate(_imageTrack));
    _frameRateMS = tqdraw::frameIntervalMS(_imageRate, _totalFrames);
    _mpeg = strcmp(tqp::imageCompression(_imageTrack), "MPEG-1 Video") == 0;

    _hooks.placePicture(_component);
    setProjection();
    return True;
}

void TqPlayback::setMovieFileName(const char* file)
{
    if (_playing)
        _hooks.stop(_component);
    awaitAudioProcess();  // it reads the movie about to be released
    _audioTrack = nullptr;
    _movieFileName.reset(copyText(file));
    if (!build() && drawWindow())
        XClearArea(display(), drawWindow(), 0, 0, 0, 0, False);  // no stale picture on view
    _hooks.drawFrame(_component, 0);
}

// ---- Drawing ----

void TqPlayback::glInit(Widget w)
{
    if (_initialized)
        return;
    _initialized = True;
    XVisualInfo* vi = nullptr;
    XtVaGetValues(w, GLwNvisualInfo, &vi, NULL);
    // Without OpenGL on the visual there is no context: nothing is drawn.
    if (tqdraw::rendersRGBA(display(), vi))
        _glContext.reset(glXCreateContext(display(), vi, nullptr, True));
    setProjection();
    if (Window win = drawWindow()) {
        XMapWindow(display(), win);
        XFlush(display());
    }
}

// Fitted, the projection spans the whole drawing area, in which the picture is placed.
void TqPlayback::setProjection()
{
    Dimension width = Dimension(_mvWidth), height = Dimension(_mvHeight);
    if (_fit)
        areaSize(&width, &height);
    tqdraw::setProjection(display(), drawWindow(), _glContext.get(), width, height);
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
        _surface->finishPuts(display());  // the server may still be reading its last picture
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
    _surface->put(display(), drawWindow(), _glContext.get(), *picture, drawHeight(), placeOf(*picture));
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

// ---- Fitting ----

void TqPlayback::setFit(Boolean fit)
{
    if (fit == _fit)
        return;
    _fit = fit;
    _hooks.placePicture(_component);
    setProjection();
    if (Window win = drawWindow())
        XClearArea(display(), win, 0, 0, 0, 0, False);  // the picture on view was placed the other way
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
    return _surface->makeFrame(display(), drawWindow(), _glContext.get(), width, height);
}

// Whether a picture buffer suits the window as it is and the size pictures are read at.
Boolean TqPlayback::fitsPicture(const tqdraw::Frame& f) const
{
    int width, height;
    pictureSize(&width, &height);
    return f.width() == width && f.height() == height && _surface->suits(display(), drawWindow(), _glContext.get(), f);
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

// ---- The clock ----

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

// The worker reads the frames from `first` on into a few buffers in the
// window's layout; without it (no thread, no memory) the ticks read for
// themselves.
void TqPlayback::startWorker(int first)
{
    if (!makeQueue())
        return;
    _surface->finishPuts(display());  // the buffers' last pictures are read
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

void TqPlayback::halt()
{
    stopTimer();
    stopWorker();
    _playing = false;
    _paused = False;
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
    if (static_cast<long>(_frameRateMS) <= 0 || _currentFrame < 1)
        return _frameRateMS;
    const double spacing = dueTime(_currentFrame) - dueTime(_currentFrame - 1) - 10.0;
    return spacing < double(_frameRateMS) ? static_cast<unsigned long>(std::max(spacing, 0.0)) : _frameRateMS;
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

// ---- Transport ----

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
    _clock->resume(tqdraw::monotonicMs());
    _hooks.playFrame(_component);
}

// ---- Seeking ----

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
        _surface->finishPuts(display());  // a worker started afresh may write any buffer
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
    if (!_playing || _ending) {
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
long TqPlayback::closingMs() const { return long(2 * 1000.0 / _imageRate) + CLOSING_SLACK_MS; }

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

// ---- The audio process ----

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
    return long((_totalFrames - _currentFrame) * 1000.0 / _imageRate);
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
