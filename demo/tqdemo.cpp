// The TqMovie demo: a row of movie buttons, a movie player that takes the
// movie of the last button clicked, the player's transport (pause and resume,
// a position scale, steps a picture on and back, Save picture, loop, fit,
// volume, speed), and a log of their callbacks.
//
//   tqdemo [MOVIE ...]              plays on $DISPLAY until the window is closed,
//                                   printing each callback as it arrives
//   tqdemo --auto PNG [MOVIE ...]   clicks the first button, then plays its movie
//                                   in the player and works its transport through
//                                   XTest (steps and saves a picture beside the
//                                   PNG), drags the position scale across a
//                                   long 1080p movie timing the event loop, saves
//                                   the window as PNG in mid-play, prints the log
//                                   and exits
//
// Without movies it plays the samples the build made. Save picture writes
// the picture on view to MOVIE-frame-N.png in the current directory (beside
// the screenshot in the automatic run).
#include "Tq/TqMovieButton.h"
#include "Tq/TqMoviePlayer.h"
#include "TqApp.h"
#include "TqAudioPort.h"

#include <X11/Shell.h>
#include <X11/extensions/XTest.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/Scale.h>
#include <Xm/Text.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Fails when ALSA's default device cannot be opened: the components then play
// their pictures without sound.
bool soundDeviceAvailable()
{
    tqp::AudioErrorHandler previous = tqp::setErrorHandler(nullptr);
    tqp::AudioConfig config = tqp::newConfig();
    tqp::AudioPort port = config ? tqp::openPort("tqdemo", "w", config) : nullptr;
    if (port)
        tqp::closePort(port);
    if (config)
        tqp::freeConfig(config);
    tqp::setErrorHandler(previous);
    return port != nullptr;
}

// Saves a window as PNG with ImageMagick's import, run without a shell.
bool saveWindow(Window win, const std::string& file)
{
    const std::string display = DisplayString(theApplication->display());
    const std::string id = std::to_string(win);
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("import", "import", "-display", display.c_str(), "-window", id.c_str(), file.c_str(), (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string timeOfDay()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm local;
    localtime_r(&tv.tv_sec, &local);
    char text[32];
    snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
             int(tv.tv_usec / 1000));
    return text;
}

// A point of a widget in root window coordinates.
struct RootPoint {
    int x;
    int y;
};

RootPoint onRoot(Widget w, int x, int y)
{
    Display* dpy = XtDisplay(w);
    RootPoint p{0, 0};
    Window child;
    XTranslateCoordinates(dpy, XtWindow(w), DefaultRootWindow(dpy), x, y, &p.x, &p.y, &child);
    return p;
}

// A connection of its own for the input the automatic run fakes: the server
// spaces faked events by holding up the connection that sent them, which
// must not be the application's.
Display* fakeInput(Widget w)
{
    static Display* own = XOpenDisplay(DisplayString(XtDisplay(w)));
    return own ? own : XtDisplay(w);
}

// A real click of mouse button 1 at the middle of a widget, through XTest.
void click(Widget w)
{
    Display* dpy = fakeInput(w);
    Dimension width = 0, height = 0;
    XtVaGetValues(w, XmNwidth, &width, XmNheight, &height, NULL);
    const RootPoint p = onRoot(w, width / 2, height / 2);
    XTestFakeMotionEvent(dpy, -1, p.x, p.y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, 50);
    XFlush(dpy);
}

// A horizontal scroll bar's slider, as its resources place it.
struct Slider {
    int minimum = 0, maximum = 0, size = 0, value = 0;
    Dimension width = 0, height = 0, highlight = 0, shadow = 0;

    explicit Slider(Widget scrollBar)
    {
        XtVaGetValues(scrollBar, XmNminimum, &minimum, XmNmaximum, &maximum, XmNsliderSize, &size, XmNvalue,
                      &value, XmNwidth, &width, XmNheight, &height, XmNhighlightThickness, &highlight,
                      XmNshadowThickness, &shadow, NULL);
    }
    // How far along its travel it is, 0 to 1.
    double fraction() const { return double(value - minimum) / std::max(maximum - size - minimum, 1); }
    // The x of its middle at that fraction of its travel.
    int middle(double at) const
    {
        const double trough = double(width) - 2.0 * (highlight + shadow);
        const double slider = trough * size / std::max(maximum - minimum, 1);
        return int(highlight + shadow + at * (trough - slider) + slider / 2);
    }
};

// Drags a horizontal scale's slider with mouse button 1, through XTest, from
// where it is to `fraction` of its travel, in `moves` moves 40 ms apart as a
// hand would.
void dragScale(Widget scale, double fraction, int moves = 6)
{
    Widget bar = XtNameToWidget(scale, "Scrollbar");
    const Slider slider(bar);
    const RootPoint from = onRoot(bar, slider.middle(slider.fraction()), slider.height / 2);
    const RootPoint to = onRoot(bar, slider.middle(fraction), slider.height / 2);
    Display* dpy = fakeInput(scale);
    XTestFakeMotionEvent(dpy, -1, from.x, from.y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    for (int i = 1; i <= moves; ++i)
        XTestFakeMotionEvent(dpy, -1, from.x + (to.x - from.x) * i / moves, to.y, 40);
    XTestFakeButtonEvent(dpy, 1, False, 80);
    XFlush(dpy);
}

Boolean toggleSet(XtPointer callData)
{
    return static_cast<XmToggleButtonCallbackStruct*>(callData)->set ? True : False;
}

int scaleValue(XtPointer callData) { return static_cast<XmScaleCallbackStruct*>(callData)->value; }

double monotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

const char* yesNo(Boolean b) { return b ? "yes" : "no"; }

std::string seconds(double s)
{
    char text[32];
    snprintf(text, sizeof text, "%.2f s", s);
    return text;
}

class Demo : public TqCallbackObject {
public:
    Demo(Widget parent, const std::vector<std::string>& movies, const char* screenshot);
    ~Demo();

    void start();
    bool failed() const { return _failed; }

private:
    struct Button {
        Demo* demo;
        TqMovieButton* button;
        std::string movie;
    };
    // What the demo last saw of the player's transport.
    struct Seen {
        Boolean playing = False;
        Boolean paused = False;
        int frame = 0;
        double at = 0;  // s
    };
    typedef bool (Demo::*Step)();

    Widget controls(Widget parent);
    Widget settings(Widget parent);
    Widget scale(Widget parent, const char* name, const char* title, XtCallbackProc dragged,
                 XtCallbackProc changed);
    Widget log(Widget parent);
    void note(const std::string& who, const std::string& what);
    void arrived(const std::string& who, const char* callback);
    void report(const std::string& what);
    void after(unsigned long ms, XtTimerCallbackProc proc) { XtAppAddTimeOut(theApplication->appContext(), ms, proc, this); }

    Seen seen() const;
    void follow();
    void followScale();
    void followPauseLabel();
    void reportChange(const Seen& now);

    void buttonActivated(TqCallbackObject*, void* clientData, void*);
    void buttonFinished(TqCallbackObject*, void* clientData, void*);
    void playerFinished(TqCallbackObject*, void*, void*);

    static void muteChanged(Widget, XtPointer demo, XtPointer callData);
    static void playPressed(Widget, XtPointer demo, XtPointer);
    static void pausePressed(Widget, XtPointer demo, XtPointer);
    static void stopPressed(Widget, XtPointer demo, XtPointer);
    void step(int n);
    static void stepBackPressed(Widget, XtPointer demo, XtPointer);
    static void stepOnPressed(Widget, XtPointer demo, XtPointer);
    static void savePressed(Widget, XtPointer demo, XtPointer);
    void toggled(void (TqMoviePlayer::*set)(Boolean), const std::string& setting, XtPointer toggleCallData);
    static void loopChanged(Widget, XtPointer demo, XtPointer callData);
    static void fitChanged(Widget, XtPointer demo, XtPointer callData);
    double seekTo(XtPointer scaleCallData);
    static void positionDragged(Widget, XtPointer demo, XtPointer callData);
    static void positionChanged(Widget, XtPointer demo, XtPointer callData);
    static void positionReleased(Widget, XtPointer demo, XEvent*, Boolean*);
    static void volumeDragged(Widget, XtPointer demo, XtPointer callData);
    static void volumeChanged(Widget, XtPointer demo, XtPointer callData);
    static void speedDragged(Widget, XtPointer demo, XtPointer callData);
    static void speedChanged(Widget, XtPointer demo, XtPointer callData);
    static void followCB(XtPointer demo, XtIntervalId*);

    // The automatic run: the first button, then the player and its transport,
    // step by step (each step returns true once done), a screenshot in mid-play.
    static void clickFirstButton(XtPointer demo, XtIntervalId*);
    static void clickPlay(XtPointer demo, XtIntervalId*);
    static void runSteps(XtPointer demo, XtIntervalId*);
    static void giveUp(XtPointer demo, XtIntervalId*);
    void printState();
    bool stateWhen(bool reached);
    bool awaitPlaying();
    bool pressLoop();
    bool awaitLoop();
    bool drag(Widget scale, double fraction);
    bool dragPosition();
    bool awaitRelease();
    bool awaitGoingRound();
    bool pressPause();
    bool awaitPause();
    bool holdPaused();
    bool press(Widget button);
    bool pressStepOn();
    bool pressStepBack();
    bool awaitStep();
    bool pressSave();
    bool awaitSaved();
    bool dragVolume();
    bool awaitResume();
    bool dragSpeed();
    bool pressFit();
    bool awaitFit();
    bool loadLongMovie();
    bool dragAcross();
    bool awaitAcross();
    static void heartbeatCB(XtPointer demo, XtIntervalId*);
    bool takeScreenshot();

    static constexpr unsigned long FOLLOW_MS = 50;  // 20 times a second
    static constexpr int SCALE_UNITS = 100;         // of the position scale in a second
    static constexpr int SPEED_UNITS = 100;         // of the speed scale in the movie's own speed
    static constexpr unsigned long HEARTBEAT_MS = 10;
    static const Step autoSteps[];

    std::vector<Button> _buttons;
    TqMoviePlayer* _player = nullptr;
    Widget _log = nullptr;
    Widget _play = nullptr;
    Widget _pause = nullptr;
    Widget _stepBack = nullptr;
    Widget _stepOn = nullptr;
    Widget _save = nullptr;
    Widget _loop = nullptr;
    Widget _fit = nullptr;
    Widget _volume = nullptr;
    Widget _speed = nullptr;
    Widget _position = nullptr;
    bool _dragging = false;  // the user holds the position scale: playback does not move it
    Seen _seen;
    const char* _screenshot;
    std::string _saveDir;   // where Save picture writes
    bool _shot = false;
    bool _failed = false;
    std::vector<std::string> _arrivals;  // callback names in the order they came
    size_t _step = 0;
    double _stepFrom = 0;   // monotonic ms at which the step under way began
    double _target = 0;     // s: the furthest the automatic run's seek got, then its pause
    int _releases = 0;      // scales let go since the automatic run's last drag
    int _presses = 0;       // buttons that reported since the automatic run's last click
    // A 10 ms timer's beats while the automatic run drags across a movie: the
    // longest the event loop kept it waiting beyond its time.
    XtIntervalId _heartbeat = 0;
    double _beatAt = 0;
    double _longestWait = 0;
};

// Loop on first, so that the movie cannot end before the run is through.
const Demo::Step Demo::autoSteps[] = {
    &Demo::awaitPlaying,
    &Demo::pressLoop, &Demo::awaitLoop,
    &Demo::dragPosition, &Demo::awaitRelease, &Demo::awaitGoingRound,
    &Demo::pressPause, &Demo::awaitPause, &Demo::holdPaused,
    &Demo::pressStepOn, &Demo::awaitStep, &Demo::pressStepOn, &Demo::awaitStep,
    &Demo::pressStepBack, &Demo::awaitStep,  // back to a picture kept by the steps on
    &Demo::pressSave, &Demo::awaitSaved,
    &Demo::dragVolume, &Demo::awaitRelease,
    &Demo::pressPause, &Demo::awaitResume,  // the same button, now Resume
    &Demo::dragSpeed, &Demo::awaitRelease,
    &Demo::pressFit, &Demo::awaitFit,
    &Demo::loadLongMovie, &Demo::awaitPlaying, &Demo::dragAcross, &Demo::awaitAcross,
    &Demo::takeScreenshot,
    &Demo::pressLoop,  // off: the movie ends, and the run with it
};

Demo::Demo(Widget parent, const std::vector<std::string>& movies, const char* screenshot)
    : _buttons(movies.size()), _screenshot(screenshot)
{
    const std::string shot = screenshot ? screenshot : "";
    _saveDir = shot.find('/') == std::string::npos ? "." : shot.substr(0, shot.rfind('/'));
    Widget form = XmCreateForm(parent, const_cast<char*>("demo"), nullptr, 0);
    XtManageChild(form);
    Widget row = XtVaCreateManagedWidget("buttons", xmRowColumnWidgetClass, form, XmNorientation, XmHORIZONTAL,
                                         XmNspacing, 8, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment,
                                         XmATTACH_FORM, XmNtopOffset, 8, XmNleftOffset, 8, NULL);
    for (size_t i = 0; i < movies.size(); ++i) {
        Button& b = _buttons[i];
        b.demo = this;
        b.movie = movies[i];
        // The first label shows that labels may have several lines.
        std::string label = baseName(movies[i]) + (i == 0 ? "\nclick to play" : "");
        b.button = new TqMovieButton("movieButton", row, const_cast<char*>(b.movie.c_str()),
                                     const_cast<char*>(label.c_str()));
        b.button->addCallback(TqMovieButton::activateCallback, this,
                              static_cast<TqCallbackFunction>(&Demo::buttonActivated), &b);
        b.button->addCallback(TqMovieButton::movieFinishedCallback, this,
                              static_cast<TqCallbackFunction>(&Demo::buttonFinished), &b);
        b.button->show();
    }

    // Made in the order Tab visits them.
    Widget bar = controls(form);
    XtVaSetValues(bar, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, row, XmNleftAttachment, XmATTACH_FORM,
                  XmNtopOffset, 8, XmNleftOffset, 8, NULL);
    Widget options = settings(form);
    XtVaSetValues(options, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, row, XmNleftAttachment,
                  XmATTACH_WIDGET, XmNleftWidget, bar, XmNtopOffset, 8, XmNleftOffset, 24, NULL);

    _player = new TqMoviePlayer("player", form, movies.empty() ? nullptr : const_cast<char*>(movies[0].c_str()));
    _player->addCallback(TqMoviePlayer::movieFinishedCallback, this,
                         static_cast<TqCallbackFunction>(&Demo::playerFinished), nullptr);
    XmToggleButtonSetState(_loop, _player->loop(), False);
    XmToggleButtonSetState(_fit, _player->fit(), False);
    XmScaleSetValue(_volume, _player->volume());
    _player->show();

    // Where the player is in its movie, in hundredths of a second; dragged, it seeks.
    _position = scale(form, "position", "Position (s)", &Demo::positionDragged, &Demo::positionChanged);
    XtVaSetValues(_position, XmNmaximum, 1, XmNdecimalPoints, 2, NULL);
    // A drag let go where it began calls no callback: the button's release ends it.
    XtAddEventHandler(XtNameToWidget(_position, "Scrollbar"), ButtonReleaseMask, False, &Demo::positionReleased,
                      this);
    Widget text = log(form);

    // The log keeps its rows at the bottom, the position scale sits on it, and
    // the player takes what the window has to spare (a fitted picture grows with it).
    XtVaSetValues(XtParent(text), XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                  XmNbottomAttachment, XmATTACH_FORM, XmNleftOffset, 8, XmNrightOffset, 8, XmNbottomOffset, 8, NULL);
    XtVaSetValues(_position, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                  XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, XtParent(text), XmNleftOffset, 8,
                  XmNrightOffset, 8, XmNbottomOffset, 8, NULL);
    XtVaSetValues(_player->baseWidget(), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, options,
                  XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, _position, XmNleftAttachment,
                  XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNtopOffset, 8, XmNbottomOffset, 4,
                  XmNleftOffset, 8, XmNrightOffset, 8, NULL);
}

Demo::~Demo()
{
    for (Button& b : _buttons)
        delete b.button;
    delete _player;
}

// A push button labelled `label`, named for resource files without spaces.
Widget pushButton(Widget parent, const char* name, const char* label, XtCallbackProc pressed, XtPointer data)
{
    XmString text = XmStringCreateLocalized(const_cast<char*>(label));
    Widget w = XtVaCreateManagedWidget(name, xmPushButtonWidgetClass, parent, XmNlabelString, text, NULL);
    XmStringFree(text);
    XtAddCallback(w, XmNactivateCallback, pressed, data);
    return w;
}

// Mute and the player's transport: Play, Pause (Resume while paused), Stop,
// a step a picture back and on (pausing first), and Save picture.
Widget Demo::controls(Widget parent)
{
    Widget bar = XtVaCreateManagedWidget("controls", xmRowColumnWidgetClass, parent, XmNorientation, XmHORIZONTAL,
                                         NULL);
    Widget mute = XtVaCreateManagedWidget("Mute", xmToggleButtonWidgetClass, bar, NULL);
    XtAddCallback(mute, XmNvalueChangedCallback, &Demo::muteChanged, this);
    _play = XtVaCreateManagedWidget("Play", xmPushButtonWidgetClass, bar, NULL);
    XtAddCallback(_play, XmNactivateCallback, &Demo::playPressed, this);
    // Its label follows the player, which its keys pause and resume too.
    _pause = XtVaCreateManagedWidget("Pause", xmPushButtonWidgetClass, bar, XmNsensitive, False,
                                     XmNrecomputeSize, False, NULL);
    XtAddCallback(_pause, XmNactivateCallback, &Demo::pausePressed, this);
    Widget stop = XtVaCreateManagedWidget("Stop", xmPushButtonWidgetClass, bar, NULL);
    XtAddCallback(stop, XmNactivateCallback, &Demo::stopPressed, this);
    _stepBack = pushButton(bar, "stepBack", "< Step", &Demo::stepBackPressed, this);
    _stepOn = pushButton(bar, "stepOn", "Step >", &Demo::stepOnPressed, this);
    _save = pushButton(bar, "savePicture", "Save picture", &Demo::savePressed, this);
    return bar;
}

// The player's settings, one control each, kept in this box: Loop, Fit (the
// picture fitted to the player), Volume and Speed (0.25 to 4 times the
// movie's own, the sound's pitch kept).
Widget Demo::settings(Widget parent)
{
    Widget box = XtVaCreateManagedWidget("settings", xmRowColumnWidgetClass, parent, XmNorientation, XmHORIZONTAL,
                                         NULL);
    _loop = XtVaCreateManagedWidget("Loop", xmToggleButtonWidgetClass, box, NULL);
    XtAddCallback(_loop, XmNvalueChangedCallback, &Demo::loopChanged, this);
    _fit = XtVaCreateManagedWidget("Fit", xmToggleButtonWidgetClass, box, NULL);
    XtAddCallback(_fit, XmNvalueChangedCallback, &Demo::fitChanged, this);
    _volume = scale(box, "volume", "Volume", &Demo::volumeDragged, &Demo::volumeChanged);
    XtVaSetValues(_volume, XmNmaximum, 100, XmNscaleWidth, 140, NULL);
    _speed = scale(box, "speed", "Speed", &Demo::speedDragged, &Demo::speedChanged);
    XtVaSetValues(_speed, XmNmaximum, 4 * SPEED_UNITS, XmNminimum, SPEED_UNITS / 4, XmNvalue, SPEED_UNITS,
                  XmNdecimalPoints, 2, XmNscaleWidth, 140, NULL);
    return box;
}

// A horizontal scale that shows its value, from 0; dragged, and let go (or
// moved by a click or a key), it calls these.
Widget Demo::scale(Widget parent, const char* name, const char* title, XtCallbackProc dragged,
                   XtCallbackProc changed)
{
    XmString text = XmStringCreateLocalized(const_cast<char*>(title));
    Widget w = XtVaCreateManagedWidget(name, xmScaleWidgetClass, parent, XmNorientation, XmHORIZONTAL, XmNminimum,
                                       0, XmNshowValue, XmNEAR_SLIDER, XmNtitleString, text, NULL);
    XmStringFree(text);
    XtAddCallback(w, XmNdragCallback, dragged, this);
    XtAddCallback(w, XmNvalueChangedCallback, changed, this);
    return w;
}

Widget Demo::log(Widget parent)
{
    Arg args[4];
    int n = 0;
    XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT); n++;
    XtSetArg(args[n], XmNeditable, False); n++;
    XtSetArg(args[n], XmNcursorPositionVisible, False); n++;
    _log = XmCreateScrolledText(parent, const_cast<char*>("log"), args, n);
    XtManageChild(_log);
    return _log;
}

// Each callback is printed as it arrives too, for whoever drives the demo
// from outside (tests/demo-keys-check does, by keyboard).
void Demo::arrived(const std::string& who, const char* callback)
{
    _arrivals.push_back(who + " " + callback);
    note(who, callback);
    printf("callback: %s %s\n", who.c_str(), callback);
    fflush(stdout);
}

// What the player's transport did, logged and printed as it happens.
void Demo::report(const std::string& what)
{
    note("player", what);
    printf("player: %s\n", what.c_str());
    fflush(stdout);
}

void Demo::note(const std::string& who, const std::string& what)
{
    const std::string line = timeOfDay() + "  " + who + "  " + what + "\n";
    XmTextPosition end = XmTextGetLastPosition(_log);
    XmTextInsert(_log, end, const_cast<char*>(line.c_str()));
    XmTextShowPosition(_log, XmTextGetLastPosition(_log));
}

void Demo::start()
{
    XrmDatabase db = XtDatabase(theApplication->display());
    char* type = nullptr;
    XrmValue value;
    const bool styled = XrmGetResource(db, "tqDemo.styledBy", "TqDemo.StyledBy", &type, &value) && value.addr;
    note("demo", styled ? std::string("styled by ") + value.addr : "no resource file found");
    if (!soundDeviceAvailable()) {
        printf("tqdemo: no sound device; the movies play silently\n");
        note("demo", "no sound device: playing silently");
    }
    follow();
    after(FOLLOW_MS, &Demo::followCB);
    if (_screenshot) {
        after(800, &Demo::clickFirstButton);
        after(120000, &Demo::giveUp);
    }
}

// ---- Following the player ----

Demo::Seen Demo::seen() const
{
    Seen now;
    now.playing = _player->isPlaying();
    now.paused = _player->isPaused();
    now.frame = _player->currentFrame();
    now.at = _player->position();
    return now;
}

// The controls show what the player does, whatever made it (its keys too).
void Demo::follow()
{
    followScale();
    followPauseLabel();
    reportChange(seen());
}

void Demo::followScale()
{
    const int maximum = std::max(int(std::lround(_player->duration() * SCALE_UNITS)), 1);
    // Where a seek goes, before its picture is on view: the slider stays there.
    const int value = std::clamp(int(std::lround(_player->targetPosition() * SCALE_UNITS)), 0, maximum);
    int shownMaximum = 0, shownValue = 0;
    XtVaGetValues(_position, XmNmaximum, &shownMaximum, XmNvalue, &shownValue, NULL);
    if (maximum != shownMaximum)
        XtVaSetValues(_position, XmNmaximum, maximum, XmNvalue, std::min(shownValue, maximum), XmNsensitive,
                      _player->frameCount() > 0, NULL);
    // Setting the value calls none of the scale's callbacks: it seeks nothing.
    if (!_dragging && value != shownValue)
        XmScaleSetValue(_position, value);
}

void Demo::followPauseLabel()
{
    const char* label = _player->isPaused() ? "Resume" : "Pause";
    XmString now = XmStringCreateLocalized(const_cast<char*>(label));
    XmString shown = nullptr;
    XtVaGetValues(_pause, XmNlabelString, &shown, NULL);
    if (!XmStringCompare(now, shown))
        XtVaSetValues(_pause, XmNlabelString, now, NULL);
    if (XtIsSensitive(_pause) != _player->isPlaying())
        XtSetSensitive(_pause, _player->isPlaying());
    XmStringFree(shown);
    XmStringFree(now);
}

// Pauses and resumes, and a frame changed while paused (a seek), that the
// demo sees since it last looked. A resume is told from where it was paused.
void Demo::reportChange(const Seen& now)
{
    if (now.paused && !_seen.paused)
        report("paused at " + seconds(now.at));
    else if (!now.paused && _seen.paused && now.playing)
        report("resumed at " + seconds(_seen.at));
    else if (now.paused && now.frame != _seen.frame)
        report("on view " + seconds(now.at) + " of " + seconds(_player->duration()) + " while paused");
    _seen = now;
}

void Demo::followCB(XtPointer demo, XtIntervalId*)
{
    Demo* d = static_cast<Demo*>(demo);
    d->follow();
    d->after(FOLLOW_MS, &Demo::followCB);
}

// ---- Callbacks ----

void Demo::buttonActivated(TqCallbackObject*, void* clientData, void*)
{
    const Button* b = static_cast<Button*>(clientData);
    arrived(baseName(b->movie), TqMovieButton::activateCallback);
    const char* current = _player->movieFileName();
    if (!current || b->movie != current)
        _player->setMovieFileName(b->movie.c_str());
}

void Demo::buttonFinished(TqCallbackObject*, void* clientData, void*)
{
    const Button* b = static_cast<Button*>(clientData);
    arrived(baseName(b->movie), TqMovieButton::movieFinishedCallback);
    if (_screenshot && b == &_buttons.front() && !_shot)
        after(300, &Demo::clickPlay);
}

void Demo::playerFinished(TqCallbackObject*, void*, void*)
{
    arrived("player", TqMoviePlayer::movieFinishedCallback);
    if (!_screenshot || !_shot)
        return;
    printf("screenshot: %s\ncallbacks, as they arrived:\n", _screenshot);
    for (const std::string& arrival : _arrivals)
        printf("  %s\n", arrival.c_str());
    fflush(stdout);
    theApplication->quit();
}

void Demo::muteChanged(Widget, XtPointer demo, XtPointer callData)
{
    Demo* d = static_cast<Demo*>(demo);
    const Boolean on = toggleSet(callData);
    for (Button& b : d->_buttons)
        b.button->setMute(on);
    d->_player->setMute(on);
    d->note("demo", on ? "muted" : "sound on");
}

void Demo::playPressed(Widget, XtPointer demo, XtPointer)
{
    Demo* d = static_cast<Demo*>(demo);
    d->_player->play();
    d->follow();
}

void Demo::pausePressed(Widget, XtPointer demo, XtPointer)
{
    Demo* d = static_cast<Demo*>(demo);
    if (d->_player->isPaused())
        d->_player->resume();
    else
        d->_player->pause();
    d->follow();
}

void Demo::stopPressed(Widget, XtPointer demo, XtPointer)
{
    Demo* d = static_cast<Demo*>(demo);
    d->_player->stop();
    d->follow();
}

// Where a step goes is known at once; the picture comes from the worker.
void Demo::step(int n)
{
    _player->stepFrame(n);
    ++_presses;
    report(std::string(n < 0 ? "step back" : "step on") + " to frame " + std::to_string(_player->targetFrame()));
    follow();
}

void Demo::stepBackPressed(Widget, XtPointer demo, XtPointer) { static_cast<Demo*>(demo)->step(-1); }

void Demo::stepOnPressed(Widget, XtPointer demo, XtPointer) { static_cast<Demo*>(demo)->step(1); }

// The picture on view, at the movie's size, named after its movie and frame.
void Demo::savePressed(Widget, XtPointer demo, XtPointer)
{
    Demo* d = static_cast<Demo*>(demo);
    ++d->_presses;
    const char* movie = d->_player->movieFileName();
    if (!movie || !*movie) {
        d->note("demo", "no movie: no picture to save");
        return;
    }
    std::string name = baseName(movie);
    name = name.substr(0, name.rfind('.'));
    const int frame = d->_player->currentFrame();
    const std::string path = d->_saveDir + "/" + name + "-frame-" + std::to_string(frame) + ".png";
    if (d->_player->saveFrame(path.c_str()) != 0)
        d->report("could not save " + path);
    else
        d->report("saved frame " + std::to_string(frame) + " of " + movie + " to " + path);
}

void Demo::toggled(void (TqMoviePlayer::*set)(Boolean), const std::string& setting, XtPointer toggleCallData)
{
    const Boolean on = toggleSet(toggleCallData);
    (_player->*set)(on);
    report(setting + (on ? " on" : " off"));
}

void Demo::loopChanged(Widget, XtPointer demo, XtPointer callData)
{
    static_cast<Demo*>(demo)->toggled(&TqMoviePlayer::setLoop, "loop", callData);
}

void Demo::fitChanged(Widget, XtPointer demo, XtPointer callData)
{
    static_cast<Demo*>(demo)->toggled(&TqMoviePlayer::setFit, "fit", callData);
}

// The demo's own seeks are not reported again as changes it sees.
double Demo::seekTo(XtPointer scaleCallData)
{
    const double to = double(scaleValue(scaleCallData)) / SCALE_UNITS;
    _player->seekTime(to);
    _seen = seen();
    return to;
}

// Dragging seeks as the slider moves; its release seeks once more and says where.
void Demo::positionDragged(Widget, XtPointer demo, XtPointer callData)
{
    Demo* d = static_cast<Demo*>(demo);
    d->_dragging = true;
    d->seekTo(callData);
}

void Demo::positionReleased(Widget, XtPointer demo, XEvent*, Boolean*) { static_cast<Demo*>(demo)->_dragging = false; }

void Demo::positionChanged(Widget, XtPointer demo, XtPointer callData)
{
    Demo* d = static_cast<Demo*>(demo);
    ++d->_releases;
    const double to = d->seekTo(callData);
    d->report("seek to " + seconds(to) + ": frame at " + seconds(d->_player->targetPosition()));
}

void Demo::volumeDragged(Widget, XtPointer demo, XtPointer callData)
{
    static_cast<Demo*>(demo)->_player->setVolume(scaleValue(callData));
}

void Demo::volumeChanged(Widget, XtPointer demo, XtPointer callData)
{
    Demo* d = static_cast<Demo*>(demo);
    d->_player->setVolume(scaleValue(callData));
    ++d->_releases;
    d->report("volume " + std::to_string(d->_player->volume()));
}

void Demo::speedDragged(Widget, XtPointer demo, XtPointer callData)
{
    static_cast<Demo*>(demo)->_player->setSpeed(double(scaleValue(callData)) / SPEED_UNITS);
}

void Demo::speedChanged(Widget, XtPointer demo, XtPointer callData)
{
    Demo* d = static_cast<Demo*>(demo);
    d->_player->setSpeed(double(scaleValue(callData)) / SPEED_UNITS);
    ++d->_releases;
    char speed[32];
    snprintf(speed, sizeof speed, "speed %.2f", d->_player->speed());
    d->report(speed);
}

// ---- The automatic run ----

void Demo::clickFirstButton(XtPointer demo, XtIntervalId*)
{
    Demo* d = static_cast<Demo*>(demo);
    if (d->_buttons.empty())
        return;
    click(XtNameToWidget(d->_buttons.front().button->baseWidget(), "*movieDraw"));
}

void Demo::clickPlay(XtPointer demo, XtIntervalId*)
{
    Demo* d = static_cast<Demo*>(demo);
    click(d->_play);
    d->_stepFrom = monotonicMs();
    d->after(FOLLOW_MS, &Demo::runSteps);
}

void Demo::runSteps(XtPointer demo, XtIntervalId*)
{
    Demo* d = static_cast<Demo*>(demo);
    if (d->_step >= std::size(autoSteps))
        return;
    const Step step = autoSteps[d->_step];
    if ((d->*step)()) {
        ++d->_step;
        d->_stepFrom = monotonicMs();
    }
    if (d->_step < std::size(autoSteps))
        d->after(FOLLOW_MS, &Demo::runSteps);
}

// The player's state as tests/demo-check reads it.
void Demo::printState()
{
    XmString label = nullptr;
    XtVaGetValues(_pause, XmNlabelString, &label, NULL);
    char* text = nullptr;
    XmStringGetLtoR(label, const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &text);
    int scale = 0;
    XmScaleGetValue(_position, &scale);
    Dimension width = 0, height = 0;
    XtVaGetValues(XtNameToWidget(_player->baseWidget(), "*movieDraw"), XmNwidth, &width, XmNheight, &height, NULL);
    printf("state: playing %s, paused %s, loop %s, fit %s, volume %d, speed %.2f, frame %d, at %s, scale %s, "
           "button %s, area %dx%d\n",
           yesNo(_player->isPlaying()), yesNo(_player->isPaused()), yesNo(_player->loop()), yesNo(_player->fit()),
           _player->volume(), _player->speed(), _player->currentFrame(), seconds(_player->position()).c_str(),
           seconds(double(scale) / SCALE_UNITS).c_str(), text ? text : "", width, height);
    fflush(stdout);
    XtFree(text);
    XmStringFree(label);
}

// Prints the state once a step has reached what it waits for.
bool Demo::stateWhen(bool reached)
{
    if (reached)
        printState();
    return reached;
}

bool Demo::awaitPlaying() { return _player->isPlaying() && _player->position() >= 0.5; }

bool Demo::pressLoop()
{
    click(_loop);
    return true;
}

bool Demo::awaitLoop() { return stateWhen(_player->loop()); }

bool Demo::drag(Widget scale, double fraction)
{
    _releases = 0;
    dragScale(scale, fraction);
    return true;
}

bool Demo::dragPosition()
{
    _target = 0;
    return drag(_position, 0.8);
}

// Once the scale is let go and the seek's picture is on view.
bool Demo::awaitRelease() { return stateWhen(_releases > 0 && _player->currentFrame() == _player->targetFrame()); }

// Past the end, with loop on, frame 0 comes again and the movie plays on: it
// is a second behind the furthest it got.
bool Demo::awaitGoingRound()
{
    const double at = _player->position();
    _target = std::max(_target, at);
    return stateWhen(_player->isPlaying() && at < _target - 1.0);
}

bool Demo::pressPause()
{
    click(_pause);
    return true;
}

bool Demo::awaitPause()
{
    _target = _player->position();
    return _player->isPaused();
}

bool Demo::holdPaused() { return stateWhen(monotonicMs() - _stepFrom >= 500); }

bool Demo::press(Widget button)
{
    _presses = 0;
    click(button);
    return true;
}

bool Demo::pressStepOn() { return press(_stepOn); }

bool Demo::pressStepBack() { return press(_stepBack); }

// Once the step's picture is on view; resuming goes on from there.
bool Demo::awaitStep()
{
    if (_presses == 0 || _player->currentFrame() != _player->targetFrame())
        return false;
    _target = _player->position();
    return stateWhen(true);
}

bool Demo::pressSave() { return press(_save); }

bool Demo::awaitSaved() { return _presses > 0; }

bool Demo::dragVolume() { return drag(_volume, 0.4); }

bool Demo::awaitResume() { return stateWhen(!_player->isPaused() && _player->position() > _target); }

bool Demo::dragSpeed() { return drag(_speed, 0.5); }

bool Demo::pressFit()
{
    _target = -1;
    click(_fit);
    return true;
}

// The pictures read ahead at the old size have gone by a third of a second later.
bool Demo::awaitFit()
{
    if (!_player->fit())
        return false;
    if (_target < 0)
        _target = _player->position();
    return stateWhen(_player->position() > _target + 0.3);
}

// A long 1080p movie with one key frame every 250 pictures, where every
// seek decodes for a long while.
bool Demo::loadLongMovie()
{
    _player->setMovieFileName(TQ_DEMO_SAMPLES "/long-gop.mp4");
    _player->play();
    report("drag across " + baseName(_player->movieFileName()));
    return true;
}

bool Demo::dragAcross()
{
    _longestWait = 0;
    _beatAt = monotonicMs();
    _heartbeat = XtAppAddTimeOut(theApplication->appContext(), HEARTBEAT_MS, &Demo::heartbeatCB, this);
    _releases = 0;
    dragScale(_position, 0.9, 30);
    return true;
}

void Demo::heartbeatCB(XtPointer demo, XtIntervalId*)
{
    Demo* d = static_cast<Demo*>(demo);
    const double now = monotonicMs();
    d->_longestWait = std::max(d->_longestWait, now - d->_beatAt - HEARTBEAT_MS);
    d->_beatAt = now;
    d->_heartbeat = XtAppAddTimeOut(theApplication->appContext(), HEARTBEAT_MS, &Demo::heartbeatCB, d);
}

// Let go, its last seek on view: how long the event loop was held meanwhile.
bool Demo::awaitAcross()
{
    if (_releases == 0 || _player->currentFrame() != _player->targetFrame())
        return false;
    XtRemoveTimeOut(_heartbeat);
    _heartbeat = 0;
    printf("responsive: longest wait %.1f ms of a %lu ms timer while dragging\n", _longestWait, HEARTBEAT_MS);
    return stateWhen(true);
}

bool Demo::takeScreenshot()
{
    XSync(theApplication->display(), False);
    _shot = true;
    if (!saveWindow(XtWindow(theApplication->baseWidget()), _screenshot)) {
        fprintf(stderr, "tqdemo: could not save %s\n", _screenshot);
        _failed = true;
    }
    return true;
}

void Demo::giveUp(XtPointer demo, XtIntervalId*)
{
    fprintf(stderr, "tqdemo: the automatic run did not finish\n");
    static_cast<Demo*>(demo)->_failed = true;
    theApplication->quit();
}

}  // namespace

int main(int argc, char** argv)
{
    // The demo's own resource file, unless the user points elsewhere.
    setenv("XAPPLRESDIR", TQ_DEMO_RESOURCES, 0);
    TqApp app("TqDemo");
    if (!app.initialize(&argc, argv)) {
        fprintf(stderr, "tqdemo: cannot open the display\n");
        return 1;
    }
    const char* screenshot = nullptr;
    std::vector<std::string> movies;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--auto") == 0 && i + 1 < argc)
            screenshot = argv[++i];
        else
            movies.push_back(argv[i]);
    }
    if (movies.empty())
        for (const char* sample : {"countdown.mp4", "bars.mpg", "life.webm"})
            movies.push_back(std::string(TQ_DEMO_SAMPLES) + "/" + sample);

    Demo demo(app.baseWidget(), movies, screenshot);
    XtRealizeWidget(app.baseWidget());
    demo.start();
    app.handleEvents();
    return demo.failed() ? 1 : 0;
}
