// The core's life, its drawing area and loading a movie.

#include "TqPlayback.h"

#include "TqKeptPictures.h"

#include "TqDisplay.h"
#include "TqFrameQueue.h"
#include "TqGLw.h"
#include "TqKeptPictures.h"
#include "TqMovieDraw.h"
#include "TqMovieFile.h"
#include "TqPlaybackClock.h"
#include "TqSchedule.h"
#include "TqTransport.h"

#include <X11/StringDefs.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int DIMENSION_MAX = 65535;  // a widget's width or height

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
    glXDestroyContext(tqcore::display(), context);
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
      _kept(std::make_unique<tqdraw::KeptPictures>(KEPT_BYTES)),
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
      _speed(1),
      _seekSerial(0),
      _startFrame(0),
      _onView(0),
      _seekTo(-1),
      _lastPass(0),
      _stepped(False)
{
    _transport.store(tqtransport::VOLUME, _volume);
    _transport.store(tqtransport::SPEED, tqtransport::SPEED_UNIT);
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
    _kept->clear();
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
                                             ? _surface->makeFrame(tqcore::display(), drawWindow(), _glContext.get(),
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
        XClearArea(tqcore::display(), drawWindow(), 0, 0, 0, 0, False);  // no stale picture on view
    _hooks.drawFrame(_component, 0);
}
