#include "Tq/TqMoviePlayer.h"

#include "TqApp.h"
#include "TqAudioPump.h"
#include "TqGLw.h"

#include <X11/keysym.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Xm.h>

#include <cassert>

#define ARG_LIST_MAX 30

const char* const TqMoviePlayer::movieFinishedCallback = "movieFinishedCallback";

namespace {

TqMoviePlayer* player(void* c) { return static_cast<TqMoviePlayer*>(c); }

// What the player's audio process reads of its player. It plays the sound to
// its end whatever the player does meanwhile, as its transport steers it.
struct PlayerAccess {
    static void* movie(void* c) { return player(c)->movieId(); }
    static void* imageTrack(void* c) { return player(c)->imageTrack(); }
    static void* audioTrack(void* c) { return player(c)->audioTrack(); }
    static constexpr bool pollsPlaying = false;
    static tqp::SharedTime* soundPosition(void* c) { return player(c)->soundPosition(); }
    static const tqp::SharedCells* transport(void* c) { return player(c)->transport(); }
    static const char* audioDevice(void* c) { return player(c)->audioDevice(); }
};

// Offset on either side that centres `size` pixels in `room`, after setting
// `allowance` pixels aside; never negative.
int centredOffset(int room, int size, int allowance)
{
    const int offset = (room - size - allowance) / 2;
    return offset > 0 ? offset : 0;
}

// A fitted picture is scaled into the whole form: the drawing area's
// attachments make it the form's size.
void fillForm(Widget glDraw)
{
    XtVaSetValues(glDraw, XmNtopOffset, 0, XmNbottomOffset, 0, XmNleftOffset, 0, XmNrightOffset, 0, NULL);
}

}  // namespace

void _TqAudioPlay(void* player) { TqAudioPump<PlayerAccess>::play(player); }

const TqPlayback::Hooks TqMoviePlayer::playbackHooks = {
    [](void* p, int n) { player(p)->drawFrame(n); },
    [](void* p) { player(p)->playFrame(); },
    [](void* p) { player(p)->resize(player(p)->_form, nullptr); },
    // Not an override: the handles the audio process reads are about to change.
    [](void* p) { player(p)->TqMoviePlayer::stop(); },
    [](void* p) { player(p)->takeBusy(); },
    [](void* p) { player(p)->giveBackBusy(); },
};

TqMoviePlayer::TqMoviePlayer(const char* name, Widget parent, char* fname)
    : TqComponent(name), _form(nullptr), _busy(False), _core(this, playbackHooks, &_TqAudioPlay, fname)
{
    Arg args[ARG_LIST_MAX];
    int i = 0;
    XtSetArg(args[i], XmNshadowType, XmSHADOW_ETCHED_IN); i++;
    _baseWidget = XmCreateFrame(parent, const_cast<char*>("MoviePlayer"), args, i);
    Pixel bg = 0;
    XtVaGetValues(_baseWidget, XmNbackground, &bg, NULL);

    i = 0;
    XtSetArg(args[i], XmNbackground, bg); i++;
    XtSetArg(args[i], XmNuserData, this); i++;
    _form = XmCreateForm(_baseWidget, const_cast<char*>("movieForm"), args, i);
    XtManageChild(_form);
    installDestroyHandler();

    i = 0;
    XtSetArg(args[i], XmNbackground, bg); i++;
    XtSetArg(args[i], GLwNallocateBackground, True); i++;
    XtSetArg(args[i], XmNleftAttachment, XmATTACH_FORM); i++;
    XtSetArg(args[i], XmNtopAttachment, XmATTACH_FORM); i++;
    XtSetArg(args[i], XmNrightAttachment, XmATTACH_FORM); i++;
    XtSetArg(args[i], XmNbottomAttachment, XmATTACH_FORM); i++;
    XtSetArg(args[i], XmNtraversalOn, True); i++;  // the player's keys: see keyCB
    XtSetArg(args[i], XmNhighlightThickness, 0); i++;  // the picture fills the drawing area
    XtSetArg(args[i], GLwNrgba, True); i++;
    XtSetArg(args[i], GLwNredSize, 1); i++;
    XtSetArg(args[i], GLwNgreenSize, 1); i++;
    XtSetArg(args[i], GLwNblueSize, 1); i++;
    XtSetArg(args[i], XmNuserData, this); i++;
    assert(i < ARG_LIST_MAX);
    Widget glDraw = TqPlayback::createDrawingArea(_form, "movieDraw", args, i);
    _core.setDrawingArea(glDraw);
    XtManageChild(glDraw);

    XtAddCallback(glDraw, GLwNexposeCallback, &TqPlayback::exposedCB, &_core);
    XtAddEventHandler(_form, StructureNotifyMask, False, &TqMoviePlayer::resizeCB, this);
    XtAddCallback(glDraw, GLwNginitCallback, &TqMoviePlayer::glInitCB, this);
    // The drawing area's own translations know no traversal: Tab leaves it as
    // it leaves a push button; a click gives it the focus.
    XtOverrideTranslations(glDraw, XtParseTranslationTable(traversalKeys));
    XtAddEventHandler(glDraw, KeyPressMask | ButtonPressMask, False, &TqMoviePlayer::keyCB, this);

    _core.build();
}

// A playing player is stopped first: its audio process would play on to the
// end of the sound, and the busy state is given back.
TqMoviePlayer::~TqMoviePlayer() { TqMoviePlayer::stop(); }

const char* TqMoviePlayer::className() { return "TqMoviePlayer"; }

TqComponent* TqMoviePlayer::CreateTqMoviePlayer(const char* name, Widget parent)
{
    return new TqMoviePlayer(name, parent, nullptr);
}

void* TqMoviePlayer::RegisterTqMoviePlayerInterface()
{
    static TqCallbackObject::InterfaceMap map[] = {
        {"movieFile", "setMovieFileName", "Filename", nullptr, nullptr},
        {"mute", "setMute", XmRBoolean, nullptr, nullptr},
        {"movieFinishedCallback", nullptr, XmRCallback, nullptr, nullptr},
        {"loop", "setLoop", XmRBoolean, nullptr, nullptr},
        {"volume", "setVolume", XmRInt, nullptr, nullptr},
        {"fit", "setFit", XmRBoolean, nullptr, nullptr},
        {"audioDevice", "setAudioDevice", XmRString, nullptr, nullptr},
        {"speed", "setSpeed", XmRFloat, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return map;
}

void TqMoviePlayer::setMute(Boolean b) { _core.setMute(b); }

void TqMoviePlayer::setMovieFileName(const char* file) { _core.setMovieFileName(file); }

void TqMoviePlayer::setFit(Boolean b) { _core.setFit(b); }

void TqMoviePlayer::play() { _core.play(); }

void TqMoviePlayer::play(Boolean flag)
{
    if (flag)
        play();
    else
        stop();
}

// The audio process does not watch the player: it is ended here, at once.
void TqMoviePlayer::stop()
{
    if (!_core.isPlaying())
        return;
    _core.halt();
    _core.killAudioProcess();
    giveBackBusy();
}

void TqMoviePlayer::rewind() { _core.rewind(); }

void TqMoviePlayer::pause() { _core.pause(); }

void TqMoviePlayer::resume() { _core.resume(); }

void TqMoviePlayer::seekFrame(int n) { _core.seekFrame(n); }
void TqMoviePlayer::stepFrame(int n) { _core.stepFrame(n); }

void TqMoviePlayer::seekTime(double seconds) { _core.seekTime(seconds); }

void TqMoviePlayer::setLoop(Boolean on) { _core.setLoop(on); }

void TqMoviePlayer::setVolume(int percent) { _core.setVolume(percent); }
void TqMoviePlayer::setSpeed(double speed) { _core.setSpeed(speed); }
void TqMoviePlayer::setAudioDevice(const char* device) { _core.setAudioDevice(device); }
int TqMoviePlayer::saveFrame(const char* path) { return _core.saveFrame(path); }
unsigned char* TqMoviePlayer::frameRGB(int* width, int* height) { return _core.frameRGB(width, height); }

// The form's attachments and offsets do the placing; four pixels of its
// height are set aside.
void TqMoviePlayer::resize(Widget w, XEvent*)
{
    Widget glDraw = _core.drawingArea();
    if (!glDraw)
        return;
    if (_core.fit()) {
        fillForm(glDraw);
        return;
    }
    Dimension width = 0, height = 0;
    XtVaGetValues(w, XmNwidth, &width, XmNheight, &height, NULL);
    const int xpos = centredOffset(width, _core.movieWidth(), 0);
    const int ypos = centredOffset(height, _core.movieHeight(), 4);
    Arg args[6];
    int i = 0;
    XtSetArg(args[i], XmNwidth, _core.movieWidth()); i++;
    XtSetArg(args[i], XmNheight, _core.movieHeight()); i++;
    XtSetArg(args[i], XmNtopOffset, ypos); i++;
    XtSetArg(args[i], XmNbottomOffset, ypos); i++;
    XtSetArg(args[i], XmNleftOffset, xpos); i++;
    XtSetArg(args[i], XmNrightOffset, xpos); i++;
    XtSetValues(glDraw, args, i);
}

void TqMoviePlayer::drawFrame(int n) { _core.drawFrame(n); }

void TqMoviePlayer::playFrame() { _core.playFrame(); }

void TqMoviePlayer::glInit(Widget w) { _core.glInit(w); }

void TqMoviePlayer::takeBusy()
{
    if (theApplication)
        theApplication->busy(nullptr, nullptr);
    _busy = True;
}

void TqMoviePlayer::giveBackBusy()
{
    if (!_busy)
        return;
    _busy = False;
    if (theApplication)
        theApplication->notBusy();
}

void TqMoviePlayer::glInitCB(Widget w, XtPointer client_data, XtPointer) { player(client_data)->glInit(w); }

const char* const TqMoviePlayer::traversalKeys =
    "s ~m ~a <Key>Tab: PrimitivePrevTabGroup()\n"
    "~m ~a <Key>Tab: PrimitiveNextTabGroup()\n"
    "<FocusIn>: PrimitiveFocusIn()\n"
    "<FocusOut>: PrimitiveFocusOut()\n";

// With the focus: space plays, pauses and resumes; Left and Right seek 5 s
// back and on from where the last seek goes (held keys add up); Home goes to
// frame 0; period and comma step a picture on and back. The operations are
// called through the virtual table, as the application's own calls are.
void TqMoviePlayer::key(KeySym sym)
{
    switch (sym) {
    case XK_space:
    case XK_KP_Space:
        if (!_core.isPlaying() || isPaused())
            play();
        else
            pause();
        break;
    case XK_Left:
    case XK_KP_Left:
        seekTime(targetPosition() - SEEK_STEP_S);
        break;
    case XK_Right:
    case XK_KP_Right:
        seekTime(targetPosition() + SEEK_STEP_S);
        break;
    case XK_Home:
    case XK_KP_Home:
        seekFrame(0);
        break;
    case XK_period:
        stepFrame(1);
        break;
    case XK_comma:
        stepFrame(-1);
        break;
    default:
        break;
    }
}

void TqMoviePlayer::keyCB(Widget w, XtPointer client_data, XEvent* ev, Boolean*)
{
    if (ev->type == ButtonPress) {
        XmProcessTraversal(w, XmTRAVERSE_CURRENT);
        return;
    }
    player(client_data)->key(XLookupKeysym(&ev->xkey, 0));
}

// Every structure event of the form re-centres; an idle player shows frame 0 again.
void TqMoviePlayer::resizeCB(Widget w, XtPointer client_data, XEvent* ev, Boolean*)
{
    TqMoviePlayer* p = player(client_data);
    p->resize(w, ev);
    p->_core.redrawIfIdle();
}
