/*
 * Shows a movie's image track in a GL drawing area and, unless muted, plays its sound in a process
 * started with tqp::startSharedProcess that reads this object through ScreenAccess. build opens
 * the file named at construction or by setMovieFileName, then sizes the widget and the frame
 * buffer; play starts that process and the clock, then playFrame draws one frame per Xt timeout,
 * rescheduled by startTimer, until it passes the last frame and runs movieFinishedCallback. That
 * process reads the movie, its tracks and the playing flag, so each path that releases the movie
 * first clears playing and waits for it. Expose and resize redraw frame 0 while not playing.
 */
#include "Tq/TqMovieScreen.h"

#include "TqApp.h"
#include "TqAudioPump.h"
#include "TqGLw.h"
#include "TqMovieDraw.h"
#include "TqMovieFile.h"

#include <Xm/Xm.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

// Size of the constructor's Xt argument array; the assert after the last XtSetArg checks the count
// stays below it.
#define ARG_LIST_MAX 30

// Callback list name run by playFrame once the frame after the last is due.
const char* const _TqMovieScreen::movieFinishedCallback = "movieFinishedCallback";

namespace {

// What the screen's audio process reads of its screen.
struct ScreenAccess {
    static _TqMovieScreen* screen(void* c) { return static_cast<_TqMovieScreen*>(c); }
    static void* movie(void* c) { return screen(c)->getMovie(); }
    static void* imageTrack(void* c) { return screen(c)->getImageTrack(); }
    static void* audioTrack(void* c) { return screen(c)->getAudioTrack(); }
    static Boolean mpeg(void* c) { return screen(c)->getMpeg(); }
    static constexpr bool pollsPlaying = true;
    // Reads _playing, which stop, playFrame's end and the destructor clear; awaitAudioProcess
    // relies on the process ending once this is false.
    static Boolean playing(void* c) { return screen(c)->isPlaying(); }
};

// Copies into Xt memory, which is released with XtFree; null stays null, so a screen may have no
// file name.
char* copyText(const char* text)
{
    if (!text)
        return nullptr;
    char* copy = XtMalloc(strlen(text) + 1);
    strcpy(copy, text);
    return copy;
}

// Null when there is no application object; the result goes straight to X and GLX calls.
Display* display() { return theApplication ? theApplication->display() : nullptr; }

}  // namespace

// The audio process: plays the sound of the screen's movie while the screen plays.
static void _TqAudioPlay(void* screen) { TqAudioPump<ScreenAccess>::play(screen); }

// Until build succeeds the widget is 50 by 50, with no movie, no frames and a rate of 25.
_TqMovieScreen::_TqMovieScreen(const char* name, Widget parent, char* fname)
    : TqComponent(name),
      _initialized(False),
      _muted(False),
      _mpeg(False),
      _glDraw(nullptr),
      _glContext(nullptr),
      _movieFileName(copyText(fname)),
      _mvid(nullptr),
      _imageTrack(nullptr),
      _audioTrack(nullptr),
      _mvWidth(50),
      _mvHeight(50),
      _totalFrames(0),
      _frameRateMS(0),
      _frame(nullptr),
      _frameSz(0),
      _currentFrame(0),
      _audioPid(-1),
      _intervalId(0),
      _imageRate(25.0),
      _clockStart(0)
{
    Arg args[ARG_LIST_MAX];
    int i = 0;
    XtSetArg(args[i], GLwNallocateBackground, True); i++;
    XtSetArg(args[i], XmNtraversalOn, False); i++;  // a movie takes no keyboard focus
    XtSetArg(args[i], GLwNrgba, True); i++;
    XtSetArg(args[i], GLwNredSize, 1); i++;
    XtSetArg(args[i], GLwNgreenSize, 1); i++;
    XtSetArg(args[i], GLwNblueSize, 1); i++;
    assert(i < ARG_LIST_MAX);

    // The drawing area is the component's base widget, so TqComponent's destroy handling and show
    // apply to it.
    _glDraw = GLwCreateMDrawingArea(parent, const_cast<char*>("movieDraw"), args, i);
    _baseWidget = _glDraw;
    XtManageChild(_glDraw);
    installDestroyHandler();

    // Each callback gets this object as client data and casts it back, so the screen must outlive
    // the widget's callbacks.
    XtAddCallback(_glDraw, GLwNexposeCallback, &_TqMovieScreen::exposedCB, this);
    XtAddCallback(_glDraw, GLwNresizeCallback, &_TqMovieScreen::resizeCB, this);
    XtAddCallback(_glDraw, GLwNginitCallback, &_TqMovieScreen::glInitCB, this);

    // A failed build leaves the empty widget in place; drawFrame then finds no image track.
    build();
}

_TqMovieScreen::~_TqMovieScreen()
{
    // Nothing the audio process reads may go while it runs.
    stopTimer();
    // Must come before the wait: the process ends only once it reads not-playing, so waiting first
    // would block for good.
    _playing = false;
    awaitAudioProcess();
    releaseMovie();
    XtFree(_movieFileName);
    // Only glInit creates a context, and only when the widget reported visual info.
    if (_glContext)
        glXDestroyContext(display(), _glContext);
}

const char* _TqMovieScreen::className() { return "_TqMovieScreen"; }

void _TqMovieScreen::setMute(Boolean b) { _muted = b; }

// Closes the current movie and frees its frame buffer. The caller has ended
// any audio process that reads them.
void _TqMovieScreen::releaseMovie()
{
    // Also resets the MPEG flag and frame count, so a failed build leaves nothing of the last
    // movie.
    if (_mvid)
        tqp::closeMovie(_mvid);
    _mvid = nullptr;
    _imageTrack = nullptr;
    _audioTrack = nullptr;
    free(_frame);
    _frame = nullptr;
    _frameSz = 0;
    _totalFrames = 0;
    _mpeg = False;
}

// Waits for an audio process whose screen is no longer playing; it ends at
// its next pass. Only our own child is waited for.
void _TqMovieScreen::awaitAudioProcess()
{
    // Both -1 and 0 mean no process; waitpid blocks until the child exits, and the pid is cleared
    // either way.
    if (_audioPid != -1 && _audioPid != 0) {
        int stat;
        waitpid(_audioPid, &stat, 0);
    }
    _audioPid = -1;
}

Boolean _TqMovieScreen::build()
{
    // Every later failure returns False with the movie already released, so no partial state
    // remains.
    releaseMovie();
    if (!_movieFileName)
        return False;
    if (access(_movieFileName, R_OK) == -1)
        return False;
    if (tqp::isMovieFile(_movieFileName) == 0)
        return False;
    if (tqp::openMovie(_movieFileName, tqp::READ_ONLY, &_mvid) != 0)
        return False;
    if (tqp::findTrack(_mvid, tqp::IMAGE_MEDIUM, &_imageTrack) != 0) {
        releaseMovie();
        return False;
    }
    int width = tqp::imageWidth(_imageTrack);
    int height = tqp::imageHeight(_imageTrack);
    size_t frameSz = tqp::imageFrameSize(tqp::trackParams(_imageTrack));
    // The buffer is allocated only when the track's frame size is non-zero and at least what
    // drawing width by height needs, so drawPixels never reads past it.
    void* frame = frameSz >= tqdraw::frameBytes(width, height) && frameSz > 0 ? malloc(frameSz) : nullptr;
    if (!frame) {
        releaseMovie();
        return False;
    }
    _mvWidth = width;
    _mvHeight = height;
    _totalFrames = tqp::trackLength(_imageTrack);
    _frameSz = frameSz;
    _frame = frame;
    // The frame interval comes from the playback rate and the frame count; startTimer uses both.
    _imageRate = tqdraw::playbackRate(tqp::imageRate(_imageTrack));
    _frameRateMS = tqdraw::frameIntervalMS(_imageRate, _totalFrames);
    // MPEG-1 is recognised only by this exact compression name.
    _mpeg = strcmp(tqp::imageCompression(_imageTrack), "MPEG-1 Video") == 0;

    // The widget takes the movie's size; values above what Dimension holds are truncated by the
    // cast.
    if (_baseWidget)
        XtVaSetValues(_baseWidget, XmNwidth, (Dimension)_mvWidth, XmNheight, (Dimension)_mvHeight, NULL);
    setProjection();
    return True;
}

// The drawing area's window; none before it is realized or after it is destroyed.
Window _TqMovieScreen::drawWindow() const
{
    // Returns 0 when there is no window, which drawing and clearing calls receive.
    return _baseWidget && XtIsRealized(_baseWidget) ? XtWindow(_baseWidget) : 0;
}

void _TqMovieScreen::setProjection()
{
    tqdraw::setProjection(display(), drawWindow(), _glContext, _mvWidth, _mvHeight);
}

// Runs once however often the GL init callback fires; the projection is set before the window is
// mapped and flushed.
void _TqMovieScreen::glInit(Widget w)
{
    if (_initialized)
        return;
    _initialized = True;
    XVisualInfo* vi = nullptr;
    XtVaGetValues(w, GLwNvisualInfo, &vi, NULL);
    if (vi)
        _glContext = glXCreateContext(display(), vi, nullptr, True);
    Window win = drawWindow();
    setProjection();
    if (win) {
        XMapWindow(display(), win);
        XFlush(display());
    }
}

void _TqMovieScreen::drawFrame(int n)
{
    // Without an image track (a failed build or after readFailed) the read counts as failed; the
    // draw observer hears of every attempt, read or not.
    bool read = _imageTrack && tqp::readRGBXFrame(_imageTrack, n, _frameSz, _frame) != -1;
    tqdraw::notifyDraw(this, n, read);
    if (!read) {
        readFailed();
        return;
    }
    tqdraw::drawPixels(display(), drawWindow(), _glContext, _mvWidth, _mvHeight, _frame);
}

// A frame could not be read: the audio process is ended before the movie it
// reads is closed, and playback ends at the next tick.
void _TqMovieScreen::readFailed()
{
    // The process is killed, not asked to stop, and reaped before the close, so it never reads a
    // closed movie; the frame buffer stays allocated.
    if (_audioPid != -1 && _audioPid != 0) {
        kill(_audioPid, SIGKILL);
        awaitAudioProcess();
    }
    if (_mvid) {
        tqp::closeMovie(_mvid);
        _mvid = nullptr;
        _imageTrack = nullptr;
        _audioTrack = nullptr;
    }
    // Makes the next playFrame take its end branch.
    _currentFrame = _totalFrames;
}

void _TqMovieScreen::resize(Widget, XtPointer) { setProjection(); }

void _TqMovieScreen::glInitCB(Widget w, XtPointer client_data, XtPointer)
{
    static_cast<_TqMovieScreen*>(client_data)->glInit(w);
}

void _TqMovieScreen::exposedCB(Widget, XtPointer client_data, XtPointer)
{
    _TqMovieScreen* screen = static_cast<_TqMovieScreen*>(client_data);
    // While playing the timer redraws, so exposure only shows frame 0 at rest.
    if (!screen->_playing)
        screen->drawFrame(0);
}

void _TqMovieScreen::resizeCB(Widget w, XtPointer client_data, XtPointer callData)
{
    _TqMovieScreen* screen = static_cast<_TqMovieScreen*>(client_data);
    screen->resize(w, callData);
    if (!screen->_playing)
        screen->drawFrame(0);
}

void _TqMovieScreen::play()
{
    if (_playing)
        return;
    // Only one audio process may read the movie at a time.
    awaitAudioProcess();  // one that stop() left running: never two at once
    _playing = true;
    // The sound track is looked up at the first play of each movie and kept; a lookup returning -1
    // leaves none, so the movie plays silently.
    if (!_audioTrack && _mvid && tqp::findTrack(_mvid, tqp::AUDIO_MEDIUM, &_audioTrack) == -1)
        _audioTrack = nullptr;
    _currentFrame = 0;
    if (_audioTrack && !_muted) {
        pid_t pid = tqp::startSharedProcess(&_TqAudioPlay, tqp::SHARE_ALL, this);
        // A failed start is stored as -1, meaning no process to wait for.
        _audioPid = pid > 0 ? pid : -1;
    }
    // Tick delays are measured from this start time.
    _clockStart = tqdraw::monotonicMs();
    // Frame 0 is drawn at once; later frames come from timeouts.
    playFrame();
}

void _TqMovieScreen::playFrame()
{
    // With 3 frames the calls draw frames 0, 1 and 2, and the fourth finds _currentFrame at 3 and
    // ends playback.
    if (_currentFrame >= _totalFrames) {
        stopTimer();
        drawFrame(0);
        // Taken before the callbacks because one may delete this screen; the token reads false
        // once the screen is gone.
        std::shared_ptr<const bool> alive = aliveToken();
        callCallbacks(movieFinishedCallback, nullptr);
        if (!*alive)
            return;  // a callback deleted the screen, which ended its audio process
        _playing = false;
        // The process sees _playing false and ends; waiting here keeps play from starting a second
        // one.
        awaitAudioProcess();
        return;
    }
    int n = _currentFrame;
    _currentFrame = n + 1;
    drawFrame(n);
    startTimer();
}

// Removes any pending timeout so at most one is ever scheduled; the delay comes from the play
// start, the next frame's index, the rate, the interval and the current time.
void _TqMovieScreen::startTimer()
{
    stopTimer();
    unsigned long delay = tqdraw::nextTickDelay(_clockStart, _currentFrame, _imageRate, _frameRateMS,
                                                tqdraw::monotonicMs());
    _intervalId = XtAppAddTimeOut(theApplication->appContext(), delay, &_TqMovieScreen::intervalCB, this);
}

void _TqMovieScreen::stopTimer()
{
    if (_intervalId != 0) {
        XtRemoveTimeOut(_intervalId);
        _intervalId = 0;
    }
}

void _TqMovieScreen::intervalCB(XtPointer clientData, XtIntervalId*)
{
    _TqMovieScreen* screen = static_cast<_TqMovieScreen*>(clientData);
    // Xt drops a fired timeout itself, so the id is cleared to keep stopTimer from removing it
    // again.
    screen->_intervalId = 0;  // it has fired
    screen->playFrame();
}

// Does not wait for the audio process; play, setMovieFileName and the destructor do.
void _TqMovieScreen::stop()
{
    stopTimer();
    _playing = false;
}

// play itself always restarts from frame 0.
void _TqMovieScreen::rewind()
{
    stopTimer();
    _currentFrame = 0;
    drawFrame(0);
}

void _TqMovieScreen::setMovieFileName(const char* file)
{
    if (_playing)
        stop();
    // Called even when not playing, because stop leaves the process to end on its own.
    awaitAudioProcess();  // it reads the movie about to be released
    // Cleared so the next play looks up the new movie's sound track.
    _audioTrack = nullptr;
    XtFree(_movieFileName);
    _movieFileName = copyText(file);
    if (!build() && drawWindow())
        XClearArea(display(), drawWindow(), 0, 0, 0, 0, False);  // no stale picture on view
    drawFrame(0);
}
