#include "Tq/TqMovieScreen.h"

#include "TqAudioPump.h"
#include "TqGLw.h"

#include <Xm/Xm.h>

#include <cassert>

#define ARG_LIST_MAX 30

const char* const _TqMovieScreen::movieFinishedCallback = "movieFinishedCallback";

namespace {

_TqMovieScreen* screen(void* c) { return static_cast<_TqMovieScreen*>(c); }

void placePicture(_TqMovieScreen* s)
{
    if (!s->fit())
        s->setSize(s->getMovieWidth(), s->getMovieHeight());
}

// What the screen's audio process reads of its screen.
struct ScreenAccess {
    static void* movie(void* c) { return screen(c)->getMovie(); }
    static void* imageTrack(void* c) { return screen(c)->getImageTrack(); }
    static void* audioTrack(void* c) { return screen(c)->getAudioTrack(); }
    static constexpr bool pollsPlaying = true;
    static Boolean playing(void* c) { return screen(c)->isPlaying(); }
    static tqp::SharedTime* soundPosition(void* c) { return screen(c)->getSoundPosition(); }
    static const tqp::SharedCells* transport(void* c) { return screen(c)->getTransport(); }
    static const char* audioDevice(void* c) { return screen(c)->getAudioDevice(); }
};

}  // namespace

// The audio process: plays the sound of the screen's movie while the screen plays.
static void _TqAudioPlay(void* screen) { TqAudioPump<ScreenAccess>::play(screen); }

const TqPlayback::Hooks _TqMovieScreen::playbackHooks = {
    [](void* s, int n) { screen(s)->drawFrame(n); },
    [](void* s) { screen(s)->playFrame(); },
    // The drawing area takes the picture's size, unless the picture is fitted to the area's.
    [](void* s) { placePicture(screen(s)); },
    [](void* s) { screen(s)->stop(); },
    nullptr,
    nullptr,
};

_TqMovieScreen::_TqMovieScreen(const char* name, Widget parent, char* fname)
    : TqComponent(name), _core(this, playbackHooks, &_TqAudioPlay, fname)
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

    Widget glDraw = TqPlayback::createDrawingArea(parent, "movieDraw", args, i);
    _baseWidget = glDraw;
    _core.setDrawingArea(glDraw);
    XtManageChild(glDraw);
    installDestroyHandler();

    XtAddCallback(glDraw, GLwNexposeCallback, &TqPlayback::exposedCB, &_core);
    XtAddCallback(glDraw, GLwNresizeCallback, &_TqMovieScreen::resizeCB, this);
    XtAddCallback(glDraw, GLwNginitCallback, &TqPlayback::glInitCB, &_core);
    // Managed under a parent already on screen, the drawing area was realized
    // at once, before its ginit callback was there to make the context.
    if (XtIsRealized(glDraw))
        _core.glInit(glDraw);

    _core.build();
}

// The core stops the clock and waits for the audio process before it
// releases the movie.
_TqMovieScreen::~_TqMovieScreen() {}

const char* _TqMovieScreen::className() { return "_TqMovieScreen"; }

void _TqMovieScreen::setMute(Boolean b) { _core.setMute(b); }

void _TqMovieScreen::setMovieFileName(const char* file) { _core.setMovieFileName(file); }

void _TqMovieScreen::setFit(Boolean b) { _core.setFit(b); }

void _TqMovieScreen::play() { _core.play(); }

void _TqMovieScreen::stop() { _core.halt(); }

void _TqMovieScreen::rewind() { _core.rewind(); }

void _TqMovieScreen::pause() { _core.pause(); }

void _TqMovieScreen::resume() { _core.resume(); }

void _TqMovieScreen::seekFrame(int n) { _core.seekFrame(n); }
void _TqMovieScreen::stepFrame(int n) { _core.stepFrame(n); }

void _TqMovieScreen::seekTime(double seconds) { _core.seekTime(seconds); }

void _TqMovieScreen::setLoop(Boolean on) { _core.setLoop(on); }

void _TqMovieScreen::setVolume(int percent) { _core.setVolume(percent); }
void _TqMovieScreen::setSpeed(double speed) { _core.setSpeed(speed); }
void _TqMovieScreen::setAudioDevice(const char* device) { _core.setAudioDevice(device); }
int _TqMovieScreen::saveFrame(const char* path) { return _core.saveFrame(path); }
unsigned char* _TqMovieScreen::frameRGB(int* width, int* height) { return _core.frameRGB(width, height); }

void _TqMovieScreen::drawFrame(int n) { _core.drawFrame(n); }

void _TqMovieScreen::playFrame() { _core.playFrame(); }

// The projection follows the picture, not the widget: redone for the new window size.
void _TqMovieScreen::resizeCB(Widget, XtPointer client_data, XtPointer)
{
    _TqMovieScreen* s = screen(client_data);
    s->_core.setProjection();
    s->_core.redrawIfIdle();
}
