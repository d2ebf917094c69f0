// The TqMovie demo: a row of movie buttons, a movie player that takes the
// movie of the last button clicked, and a log of their callbacks.
//
//   tqdemo [MOVIE ...]              plays on $DISPLAY until the window is closed,
//                                   printing each callback as it arrives
//   tqdemo --auto PNG [MOVIE ...]   clicks the first button, then plays its movie
//                                   in the player, saves the window as PNG in
//                                   mid-play, prints the log and exits
//
// Without movies it plays the samples the build made.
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
#include <Xm/Text.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// A real click of mouse button 1 at the middle of a widget, through XTest.
void click(Widget w)
{
    Display* dpy = XtDisplay(w);
    Dimension width = 0, height = 0;
    XtVaGetValues(w, XmNwidth, &width, XmNheight, &height, NULL);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy, XtWindow(w), DefaultRootWindow(dpy), width / 2, height / 2, &x, &y, &child);
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, 50);
    XFlush(dpy);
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

    Widget controls(Widget parent);
    Widget log(Widget parent);
    void note(const std::string& who, const std::string& what);
    void arrived(const std::string& who, const char* callback);
    void after(unsigned long ms, XtTimerCallbackProc proc) { XtAppAddTimeOut(theApplication->appContext(), ms, proc, this); }

    void buttonActivated(TqCallbackObject*, void* clientData, void*);
    void buttonFinished(TqCallbackObject*, void* clientData, void*);
    void playerFinished(TqCallbackObject*, void*, void*);

    static void muteChanged(Widget, XtPointer demo, XtPointer callData);
    static void playPressed(Widget, XtPointer demo, XtPointer);
    static void stopPressed(Widget, XtPointer demo, XtPointer);

    // The automatic run: first button, then the player, a screenshot in between.
    static void clickFirstButton(XtPointer demo, XtIntervalId*);
    static void clickPlay(XtPointer demo, XtIntervalId*);
    static void takeScreenshot(XtPointer demo, XtIntervalId*);
    static void giveUp(XtPointer demo, XtIntervalId*);

    std::vector<Button> _buttons;
    TqMoviePlayer* _player = nullptr;
    Widget _log = nullptr;
    Widget _play = nullptr;
    const char* _screenshot;
    bool _shot = false;
    bool _failed = false;
    std::vector<std::string> _arrivals;  // callback names in the order they came
};

Demo::Demo(Widget parent, const std::vector<std::string>& movies, const char* screenshot)
    : _buttons(movies.size()), _screenshot(screenshot)
{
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

    Widget bar = controls(form);
    XtVaSetValues(bar, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, row, XmNleftAttachment, XmATTACH_FORM,
                  XmNtopOffset, 8, XmNleftOffset, 8, NULL);

    _player = new TqMoviePlayer("player", form, movies.empty() ? nullptr : const_cast<char*>(movies[0].c_str()));
    _player->addCallback(TqMoviePlayer::movieFinishedCallback, this,
                         static_cast<TqCallbackFunction>(&Demo::playerFinished), nullptr);
    XtVaSetValues(_player->baseWidget(), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, bar, XmNleftAttachment,
                  XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNtopOffset, 8, XmNleftOffset, 8,
                  XmNrightOffset, 8, XmNheight, 240, NULL);
    _player->show();

    Widget text = log(form);
    XtVaSetValues(XtParent(text), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, _player->baseWidget(),
                  XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment,
                  XmATTACH_FORM, XmNtopOffset, 8, XmNleftOffset, 8, XmNrightOffset, 8, XmNbottomOffset, 8, NULL);
}

Demo::~Demo()
{
    for (Button& b : _buttons)
        delete b.button;
    delete _player;
}

Widget Demo::controls(Widget parent)
{
    Widget bar = XtVaCreateManagedWidget("controls", xmRowColumnWidgetClass, parent, XmNorientation, XmHORIZONTAL,
                                         NULL);
    Widget mute = XtVaCreateManagedWidget("Mute", xmToggleButtonWidgetClass, bar, NULL);
    XtAddCallback(mute, XmNvalueChangedCallback, &Demo::muteChanged, this);
    _play = XtVaCreateManagedWidget("Play", xmPushButtonWidgetClass, bar, NULL);
    XtAddCallback(_play, XmNactivateCallback, &Demo::playPressed, this);
    Widget stop = XtVaCreateManagedWidget("Stop", xmPushButtonWidgetClass, bar, NULL);
    XtAddCallback(stop, XmNactivateCallback, &Demo::stopPressed, this);
    return bar;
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

// Interactive runs also print each callback as it arrives, for whoever
// drives the demo from outside (tests/demo-keys-check does, by keyboard).
void Demo::arrived(const std::string& who, const char* callback)
{
    _arrivals.push_back(who + " " + callback);
    note(who, callback);
    if (!_screenshot) {
        printf("callback: %s %s\n", who.c_str(), callback);
        fflush(stdout);
    }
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
    if (_screenshot) {
        after(800, &Demo::clickFirstButton);
        after(120000, &Demo::giveUp);
    }
}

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
    const Boolean on = static_cast<XmToggleButtonCallbackStruct*>(callData)->set ? True : False;
    for (Button& b : d->_buttons)
        b.button->setMute(on);
    d->_player->setMute(on);
    d->note("demo", on ? "muted" : "sound on");
}

void Demo::playPressed(Widget, XtPointer demo, XtPointer)
{
    Demo* d = static_cast<Demo*>(demo);
    d->_player->play();
    if (d->_screenshot && !d->_shot)
        d->after(1200, &Demo::takeScreenshot);
}

void Demo::stopPressed(Widget, XtPointer demo, XtPointer) { static_cast<Demo*>(demo)->_player->stop(); }

void Demo::clickFirstButton(XtPointer demo, XtIntervalId*)
{
    Demo* d = static_cast<Demo*>(demo);
    if (d->_buttons.empty())
        return;
    click(XtNameToWidget(d->_buttons.front().button->baseWidget(), "*movieDraw"));
}

void Demo::clickPlay(XtPointer demo, XtIntervalId*) { click(static_cast<Demo*>(demo)->_play); }

void Demo::takeScreenshot(XtPointer demo, XtIntervalId*)
{
    Demo* d = static_cast<Demo*>(demo);
    XSync(theApplication->display(), False);
    d->_shot = true;
    if (!saveWindow(XtWindow(theApplication->baseWidget()), d->_screenshot)) {
        fprintf(stderr, "tqdemo: could not save %s\n", d->_screenshot);
        d->_failed = true;
    }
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
