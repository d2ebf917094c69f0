#ifndef TQ_APP_H
#define TQ_APP_H

#include "TqExport.h"

#include <X11/Intrinsic.h>

#include <vector>

// The application object: one per process, reached through theApplication.
// It opens the display, owns the application context and a top-level shell,
// and runs the event loop. All of it runs on the event-loop thread.
class TQ_EXPORT TqApp {
public:
    explicit TqApp(const char* appClassName);
    virtual ~TqApp();

    TqApp(const TqApp&) = delete;
    TqApp& operator=(const TqApp&) = delete;

    // Opens the display (taking the toolkit's options from argv) and creates
    // the top-level shell; False when the display cannot be opened.
    virtual Boolean initialize(int* argc, char** argv);
    // Dispatches events until quit() is called.
    virtual void handleEvents();
    void quit();

    Display* display() const { return _display; }
    XtAppContext appContext() const { return _appContext; }
    Widget baseWidget() const { return _shell; }
    const char* applicationClass() const { return _appClassName; }

    // Busy indication: a nesting count; while it is above zero the shell
    // windows show a watch cursor. An unmatched notBusy() does nothing. The
    // message and window arguments are accepted for callers that have them.
    virtual void busy(const char* message, Widget window);
    virtual void notBusy();
    int busyLevel() const { return _busyLevel; }

    // Another shell of the application that should show the busy cursor.
    void registerShell(Widget shell);

private:
    void showBusyCursor(bool on);
    static void shellDestroyed(Widget w, XtPointer clientData, XtPointer);

    char* _appClassName;
    XtAppContext _appContext;
    Display* _display;
    Widget _shell;
    Cursor _busyCursor;
    int _busyLevel;
    bool _quit;
    std::vector<Widget> _shells;
};

extern TQ_EXPORT TqApp* theApplication;

#endif
