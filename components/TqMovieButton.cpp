#include "Tq/TqMovieButton.h"

#include "Tq/TqMovieScreen.h"
#include "TqApp.h"
#include "TqLook.h"

#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/Xm.h>

#include <cassert>
#include <cstring>
#include <memory>
#include <new>

#define ARG_LIST_MAX 30

const char* const TqMovieButton::activateCallback = "activateCallback";
const char* const TqMovieButton::movieFinishedCallback = "movieFinishedCallback";

namespace {

_TqMovieScreen* screenOf(void* screen) { return static_cast<_TqMovieScreen*>(screen); }

// The button whose widget an action fired on, through the widget's XmNuserData.
TqMovieButton* buttonOf(Widget w)
{
    XtPointer data = nullptr;
    if (w)
        XtVaGetValues(w, XmNuserData, &data, NULL);
    return static_cast<TqMovieButton*>(data);
}

// Xt calls actions with a plain event; ours take the button event they are
// bound to. The keys bound to the same actions give a key event, which the
// actions do not read.
template <void (*Action)(Widget, XButtonEvent*, String*, Cardinal*)>
void buttonAction(Widget w, XEvent* event, String* params, Cardinal* count)
{
    Action(w, event ? &event->xbutton : nullptr, params, count);
}

template <void (*Action)(Widget, XKeyEvent*, String*, Cardinal*)>
void keyAction(Widget w, XEvent* event, String* params, Cardinal* count)
{
    Action(w, event && (event->type == KeyPress || event->type == KeyRelease) ? &event->xkey : nullptr, params,
           count);
}

// A release that the server's autorepeat made is followed at once by a press
// of the same key at the same time: the key is still held.
bool autoRepeated(const XKeyEvent* release)
{
    Display* dpy = release->display;
    if (XEventsQueued(dpy, QueuedAfterReading) == 0)
        return false;
    XEvent next;
    XPeekEvent(dpy, &next);
    return next.type == KeyPress && next.xkey.keycode == release->keycode && next.xkey.time == release->time;
}

// The label of a movie button whose frame is `child`, when it can take the focus.
Widget traversableLabel(Widget child)
{
    Widget label = XtIsComposite(child) ? XtNameToWidget(child, "movieForm.mvLbl") : nullptr;
    return label && buttonOf(label) && XmIsTraversable(label) ? label : nullptr;
}

}  // namespace

XtTranslations TqMovieButton::_tt = nullptr;

XtActionsRec TqMovieButton::_actions[] = {
    {const_cast<String>("ActivateSingleClick"), &buttonAction<&TqMovieButton::ActivateSingleClick>},
    {const_cast<String>("ActivateDblClick"), &buttonAction<&TqMovieButton::ActivateDblClick>},
    {const_cast<String>("ButtonDown"), &buttonAction<&TqMovieButton::ButtonDown>},
};

char TqMovieButton::_ttDraw[] =
    "#override\n"
    " <Btn1Down>: ButtonDown() \n"
    " <Btn1Down>,<Btn1Up>: ActivateSingleClick() \n"
    " <Btn1Up>(2+):        ActivateDblClick()    \n";

XtTranslations TqMovieButton::_ttKeys = nullptr;

XtActionsRec TqMovieButton::_keyActions[] = {
    {const_cast<String>("ActivateKey"), &keyAction<&TqMovieButton::ActivateKey>},
    {const_cast<String>("TraverseButton"), &keyAction<&TqMovieButton::TraverseButton>},
};

// The keys of a push button, on the label, which holds the focus. Return and
// space are named beside the virtual keys, which the default bindings give
// only to KP_Enter and Select.
char TqMovieButton::_ttKeysText[] =
    "#override\n"
    " :<Key>osfActivate: ButtonDown() ActivateKey()\n"
    " ~s ~m ~a <Key>Return: ButtonDown() ActivateKey()\n"
    " :<Key>osfSelect: ButtonDown()\n"
    " ~s ~m ~a <Key>space: ButtonDown()\n"
    " :<KeyUp>osfSelect: ActivateKey()\n"
    " ~s ~m ~a <KeyUp>space: ActivateKey()\n"
    " :<Key>osfLeft: TraverseButton(previous)\n"
    " :<Key>osfUp: TraverseButton(previous)\n"
    " :<Key>osfRight: TraverseButton(next)\n"
    " :<Key>osfDown: TraverseButton(next)\n";

TqMovieButton::TqMovieButton(const char* name, Widget parent, char* fname, char* label)
    : TqComponent(name), _screen(nullptr), _locate(0), _bg(0), _form(nullptr), _lbl(nullptr), _holdsBusy(False)
{
    Arg args[ARG_LIST_MAX];
    int i = 0;
    XtSetArg(args[i], XmNmarginWidth, 0); i++;
    XtSetArg(args[i], XmNshadowThickness, 3); i++;
    XtSetArg(args[i], XmNshadowType, XmSHADOW_OUT); i++;
    assert(i <= ARG_LIST_MAX);
    _baseWidget = XmCreateFrame(parent, _name ? _name : const_cast<char*>("TqMovieButton"), args, i);

    XtVaGetValues(_baseWidget, XmNbackground, &_bg, NULL);
    _locate = tqp::locatePixel(_baseWidget, _bg);

    i = 0;
    XtSetArg(args[i], XmNbackground, _bg); i++;
    XtSetArg(args[i], XmNuserData, this); i++;
    assert(i <= ARG_LIST_MAX);
    _form = XmCreateForm(_baseWidget, const_cast<char*>("movieForm"), args, i);
    XtManageChild(_form);

    installDestroyHandler();
    XtAppAddActions(XtWidgetToApplicationContext(_baseWidget), _actions, XtNumber(_actions));
    XtAppAddActions(XtWidgetToApplicationContext(_baseWidget), _keyActions, XtNumber(_keyActions));

    i = 0;
    XtSetArg(args[i], XmNtopAttachment, XmATTACH_NONE); i++;
    XtSetArg(args[i], XmNleftAttachment, XmATTACH_FORM); i++;
    XtSetArg(args[i], XmNbottomAttachment, XmATTACH_FORM); i++;
    XtSetArg(args[i], XmNrightAttachment, XmATTACH_FORM); i++;
    XtSetArg(args[i], XmNbottomOffset, 4); i++;
    XtSetArg(args[i], XmNshadowThickness, 0); i++;
    XtSetArg(args[i], XmNalignment, XmALIGNMENT_CENTER); i++;
    XtSetArg(args[i], XmNbackground, _bg); i++;
    XtSetArg(args[i], XmNuserData, this); i++;
    // The label holds the button's keyboard focus; its colour is left to resource files.
    XtSetArg(args[i], XmNtraversalOn, True); i++;
    XtSetArg(args[i], XmNhighlightThickness, 2); i++;
    assert(i <= ARG_LIST_MAX);
    _lbl = XmCreateLabel(_form, const_cast<char*>("mvLbl"), args, i);
    XtManageChild(_lbl);

    if (label)
        setLabel(label);

    try {
        _screen = new _TqMovieScreen("screen", _form, fname);
    } catch (const std::bad_alloc&) {
        _screen = nullptr;  // a button without a movie face, still a working label
    }
    _TqMovieScreen* screen = screenOf(_screen);
    if (screen) {
        screen->addCallback(_TqMovieScreen::movieFinishedCallback, this,
                            static_cast<TqCallbackFunction>(&TqMovieButton::finished), nullptr);
        i = 0;
        XtSetArg(args[i], XmNbackground, _bg); i++;
        XtSetArg(args[i], XmNleftAttachment, XmATTACH_FORM); i++;
        XtSetArg(args[i], XmNtopAttachment, XmATTACH_FORM); i++;
        XtSetArg(args[i], XmNrightAttachment, XmATTACH_FORM); i++;
        XtSetArg(args[i], XmNbottomAttachment, XmATTACH_WIDGET); i++;
        XtSetArg(args[i], XmNbottomWidget, _lbl); i++;
        XtSetArg(args[i], XmNtopOffset, 4); i++;
        XtSetArg(args[i], XmNbottomOffset, 4); i++;
        XtSetArg(args[i], XmNuserData, this); i++;
        assert(i <= ARG_LIST_MAX);
        XtSetValues(screen->baseWidget(), args, i);
        screen->show();
    }

    if (!_tt)
        _tt = XtParseTranslationTable(_ttDraw);
    if (screen)
        XtOverrideTranslations(screen->baseWidget(), _tt);
    XtOverrideTranslations(_form, _tt);
    XtOverrideTranslations(_lbl, _tt);
    if (!_ttKeys)
        _ttKeys = XtParseTranslationTable(_ttKeysText);
    XtOverrideTranslations(_lbl, _ttKeys);

    XtAddEventHandler(_form, StructureNotifyMask, False, &TqMovieButton::resizeCB, this);
    if (screen)
        XtAddEventHandler(screen->baseWidget(), EnterWindowMask | LeaveWindowMask, False, &TqMovieButton::lhCB,
                          this);
    XtAddEventHandler(_lbl, EnterWindowMask | LeaveWindowMask, False, &TqMovieButton::lhCB, this);

    TqMovieButton::resize(_form, nullptr);
}

TqMovieButton::~TqMovieButton()
{
    delete screenOf(_screen);  // stops its playback and its audio process first
    _screen = nullptr;
    releaseBusy();
}

const char* TqMovieButton::className() { return "TqMovieButton"; }

TqComponent* TqMovieButton::CreateTqMovieButton(const char* name, Widget parent)
{
    try {
        return new TqMovieButton(name, parent, nullptr, nullptr);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* TqMovieButton::RegisterTqMovieButtonInterface()
{
    static InterfaceMap map[] = {
        {"movieFile", "setMovieFileName", "Filename", nullptr, nullptr},
        {"label", "setLabel", XmRString, nullptr, nullptr},
        {"mute", "setMute", XmRBoolean, nullptr, nullptr},
        {"alignment", "setAlignment",
         "Enumeration:Global:None: XmALIGNMENT_BEGINNING, XmALIGNMENT_CENTER, XmALIGNMENT_END", nullptr, nullptr},
        {"activateCallback", nullptr, XmRCallback, nullptr, nullptr},
        {"movieFinishedCallback", nullptr, XmRCallback, nullptr, nullptr},
        {"volume", "setVolume", XmRInt, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return map;
}

void TqMovieButton::setLabel(char* label)
{
    if (!label || !_lbl)
        return;
    XmString text = XmStringCreateLtoR(label, const_cast<char*>(XmSTRING_DEFAULT_CHARSET));
    Arg args[ARG_LIST_MAX];
    int i = 0;
    XtSetArg(args[i], XmNlabelString, text); i++;
    assert(i <= ARG_LIST_MAX);
    XtSetValues(_lbl, args, i);
    XmUpdateDisplay(_lbl);
    XmStringFree(text);
}

void TqMovieButton::setAlignment(unsigned char align)
{
    if (_lbl)
        XtVaSetValues(_lbl, XmNalignment, align, NULL);
}

void TqMovieButton::setMute(Boolean b)
{
    if (_TqMovieScreen* screen = screenOf(_screen))
        screen->setMute(b);
}

void TqMovieButton::setVolume(int percent)
{
    if (_TqMovieScreen* screen = screenOf(_screen))
        screen->setVolume(percent);
}

char* TqMovieButton::getMovieFileName() const
{
    _TqMovieScreen* screen = screenOf(_screen);
    return screen ? screen->getMovieFileName() : nullptr;
}

// Loading stops a playing screen without its end callbacks: the busy state
// the click took would otherwise stay. The new movie may have another size.
void TqMovieButton::setMovieFileName(const char* file)
{
    _TqMovieScreen* screen = screenOf(_screen);
    if (!screen)
        return;
    screen->setMovieFileName(file);
    releaseBusy();
    if (_form)
        TqMovieButton::resize(_form, nullptr);
}

void TqMovieButton::play()
{
    _TqMovieScreen* screen = screenOf(_screen);
    std::shared_ptr<const bool> alive = aliveToken();
    if (screen)
        screen->play();  // a movie that ends at once runs finished() in here
    if (*alive)
        callCallbacks(activateCallback, nullptr);
}

void TqMovieButton::stop()
{
    if (_TqMovieScreen* screen = screenOf(_screen))
        screen->stop();
    releaseBusy();  // stopping ends the playback without its end callbacks
}

void TqMovieButton::rewind()
{
    if (_TqMovieScreen* screen = screenOf(_screen))
        screen->rewind();
}

void TqMovieButton::takeBusy()
{
    if (_holdsBusy || !theApplication)
        return;
    _holdsBusy = True;
    theApplication->busy(nullptr, nullptr);
}

void TqMovieButton::releaseBusy()
{
    if (!_holdsBusy)
        return;
    _holdsBusy = False;
    if (theApplication)
        theApplication->notBusy();
}

void TqMovieButton::finished(TqCallbackObject*, void*, void*)
{
    releaseBusy();
    callCallbacks(movieFinishedCallback, nullptr);
}

// Centres the screen left to right, and top to bottom between a 4-pixel top
// margin and the label (whose bottom offset is 4); the screen keeps the
// movie's own size and is never moved past the form's top left corner.
void TqMovieButton::resize(Widget w, XEvent*)
{
    _TqMovieScreen* screen = screenOf(_screen);
    if (!w || !screen || !screen->baseWidget())
        return;
    Dimension width = 0, height = 0, lheight = 0;
    Arg args[10];
    int i = 0;
    XtSetArg(args[i], XmNwidth, &width); i++;
    XtSetArg(args[i], XmNheight, &height); i++;
    XtGetValues(w, args, i);
    XtVaGetValues(_lbl, XmNheight, &lheight, NULL);

    const int movieWidth = screen->getMovieWidth();
    const int movieHeight = screen->getMovieHeight();
    int xpos = (int(width) - movieWidth) / 2;
    if (xpos < 0)
        xpos = 0;
    int ypos = (int(height) - int(lheight) - movieHeight - 8) / 2;
    if (ypos < 0)
        ypos = 0;

    i = 0;
    XtSetArg(args[i], XmNwidth, Dimension(movieWidth)); i++;
    XtSetArg(args[i], XmNheight, Dimension(movieHeight)); i++;
    XtSetArg(args[i], XmNtopOffset, ypos + 4); i++;
    XtSetArg(args[i], XmNbottomOffset, ypos); i++;
    XtSetArg(args[i], XmNleftOffset, xpos); i++;
    XtSetArg(args[i], XmNrightOffset, xpos); i++;
    assert(i <= 10);
    XtSetValues(screen->baseWidget(), args, i);
}

void TqMovieButton::lh(Boolean bOn)
{
    const Pixel pixel = bOn ? _locate : _bg;
    if (!_baseWidget)
        return;
    XtVaSetValues(_baseWidget, XmNbackground, pixel, NULL);
    XtVaSetValues(_lbl, XmNbackground, pixel, NULL);
    XtVaSetValues(_form, XmNbackground, pixel, NULL);
    XmUpdateDisplay(_baseWidget);
}

void TqMovieButton::setShadow(unsigned char type)
{
    if (_baseWidget)
        XtVaSetValues(_baseWidget, XmNshadowType, type, NULL);
}

void TqMovieButton::resizeCB(Widget w, XtPointer client_data, XEvent* ev, Boolean*)
{
    static_cast<TqMovieButton*>(client_data)->resize(w, ev);
}

void TqMovieButton::lhCB(Widget, XtPointer clientData, XEvent* event, Boolean*)
{
    TqMovieButton* button = static_cast<TqMovieButton*>(clientData);
    if (event->type == EnterNotify)
        button->lh(True);
    else if (event->type == LeaveNotify)
        button->lh(False);
}

// A press also gives the button the keyboard focus, as it does a push button,
// so that the keys then act on the button last clicked.
void TqMovieButton::ButtonDown(Widget w, XButtonEvent*, String*, Cardinal*)
{
    TqMovieButton* button = buttonOf(w);
    if (!button)
        return;
    button->setShadow(XmSHADOW_IN);
    if (button->_lbl)
        XmProcessTraversal(button->_lbl, XmTRAVERSE_CURRENT);
}

void TqMovieButton::ActivateSingleClick(Widget w, XButtonEvent*, String*, Cardinal*)
{
    TqMovieButton* button = buttonOf(w);
    if (!button)
        return;
    button->setShadow(XmSHADOW_OUT);
    button->takeBusy();
    button->play();
}

// The second click of a double click only raises the frame its press sank:
// the first click has already started the movie.
void TqMovieButton::ActivateDblClick(Widget w, XButtonEvent*, String*, Cardinal*)
{
    if (TqMovieButton* button = buttonOf(w))
        button->setShadow(XmSHADOW_OUT);
}

// The click's steps, for a key; a release that autorepeat made while the key
// is held does nothing.
void TqMovieButton::ActivateKey(Widget w, XKeyEvent* event, String* params, Cardinal* count)
{
    if (event && event->type == KeyRelease && autoRepeated(event))
        return;
    ActivateSingleClick(w, nullptr, params, count);
}

// Moves the focus to the movie button before or after this one among the
// frame's siblings, the first coming after the last.
void TqMovieButton::TraverseButton(Widget w, XKeyEvent*, String* params, Cardinal* count)
{
    TqMovieButton* button = buttonOf(w);
    if (!button || !button->_baseWidget)
        return;
    const bool forward = count && *count > 0 && strcmp(params[0], "next") == 0;
    const Widget frame = button->_baseWidget;
    WidgetList children = nullptr;
    Cardinal n = 0;
    XtVaGetValues(XtParent(frame), XtNchildren, &children, XtNnumChildren, &n, NULL);
    Cardinal at = 0;
    while (at < n && children[at] != frame)
        ++at;
    for (Cardinal step = 1; at < n && step < n; ++step) {
        if (Widget label = traversableLabel(children[(at + (forward ? step : n - step)) % n])) {
            XmProcessTraversal(label, XmTRAVERSE_CURRENT);
            return;
        }
    }
}
