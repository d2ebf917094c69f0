/*
 * Implements the single application object on the X toolkit. initialize opens the display, creates
 * the context, a resizable top-level shell and the watch cursor; handleEvents then dispatches
 * until quit. Nested busy calls change the cursor only when the count moves between zero and one,
 * on every realized registered shell.
 */
#include "TqApp.h"

#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <X11/cursorfont.h>

#include <algorithm>
#include <cstring>

TqApp* theApplication = nullptr;

TqApp::TqApp(const char* appClassName)
    : _appClassName(nullptr), _appContext(nullptr), _display(nullptr), _shell(nullptr),
      _busyCursor(None), _busyLevel(0), _quit(false)
{
    // A null class name falls back to "TqApp"; the destructor frees the copy.
    const char* cls = appClassName ? appClassName : "TqApp";
    _appClassName = XtMalloc(strlen(cls) + 1);
    strcpy(_appClassName, cls);
    theApplication = this;
}

TqApp::~TqApp()
{
    if (_display && _busyCursor != None)
        XFreeCursor(_display, _busyCursor);
    if (_shell)
        XtDestroyWidget(_shell);
    if (_appContext)
        XtDestroyApplicationContext(_appContext);  // also closes the display
    XtFree(_appClassName);
    // A later instance may have replaced the global, so it is cleared only if it still points
    // here.
    if (theApplication == this)
        theApplication = nullptr;
}

Boolean TqApp::initialize(int* argc, char** argv)
{
    // Calling again after success does nothing.
    if (_display)
        return True;
    XtToolkitInitialize();
    _appContext = XtCreateApplicationContext();
    _display = XtOpenDisplay(_appContext, nullptr, nullptr, _appClassName, nullptr, 0, argc, argv);
    if (!_display) {
        // On failure the context is destroyed and the object keeps no display.
        XtDestroyApplicationContext(_appContext);
        _appContext = nullptr;
        return False;
    }
    Arg args[1];
    XtSetArg(args[0], XtNallowShellResize, True);
    _shell = XtAppCreateShell(nullptr, _appClassName, applicationShellWidgetClass, _display, args, 1);
    // Registering the main shell lets the busy cursor reach it and clears _shell when it is
    // destroyed.
    registerShell(_shell);
    _busyCursor = XCreateFontCursor(_display, XC_watch);
    return True;
}

void TqApp::handleEvents()
{
    // Reset so the loop can run again after an earlier quit.
    _quit = false;
    while (!_quit && _appContext)
        XtAppProcessEvent(_appContext, XtIMAll);
}

void TqApp::quit() { _quit = true; }

void TqApp::busy(const char*, Widget)
{
    if (++_busyLevel == 1)
        showBusyCursor(true);
}

void TqApp::notBusy()
{
    if (_busyLevel == 0)
        return;
    if (--_busyLevel == 0)
        showBusyCursor(false);
}

void TqApp::registerShell(Widget shell)
{
    // Duplicates are skipped so the destroy callback is added only once per shell.
    if (!shell || std::find(_shells.begin(), _shells.end(), shell) != _shells.end())
        return;
    _shells.push_back(shell);
    XtAddCallback(shell, XtNdestroyCallback, &TqApp::shellDestroyed, this);
}

void TqApp::shellDestroyed(Widget w, XtPointer clientData, XtPointer)
{
    TqApp* app = static_cast<TqApp*>(clientData);
    app->_shells.erase(std::remove(app->_shells.begin(), app->_shells.end(), w), app->_shells.end());
    if (w == app->_shell)
        app->_shell = nullptr;
}

void TqApp::showBusyCursor(bool on)
{
    if (!_display)
        return;
    for (Widget shell : _shells) {
        // An unrealized shell has no window yet; it gets the cursor only at a later change.
        if (!XtIsRealized(shell))
            continue;
        if (on)
            XDefineCursor(_display, XtWindow(shell), _busyCursor);
        else
            XUndefineCursor(_display, XtWindow(shell));
    }
    // Flushed so the cursor changes now, before the next event arrives.
    XFlush(_display);
}
