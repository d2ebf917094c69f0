// Plays a movie in a window with a movie screen, over and over.
//
//   tqdemo MOVIE                 plays until the window is closed
//   tqdemo MOVIE --snapshot PNG  plays it once, saves the window as PNG
//                                (through ImageMagick's import) and exits
#include "Tq/TqMovieScreen.h"
#include "TqApp.h"

#include <X11/Shell.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/Xm.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Saves a window as an image file with ImageMagick's import, run without a shell.
bool saveWindow(Window win, const char* file)
{
    std::string display = DisplayString(theApplication->display());
    std::string id = std::to_string(win);
    pid_t pid = fork();
    if (pid == 0) {
        execlp("import", "import", "-display", display.c_str(), "-window", id.c_str(), file, (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Demo : public TqCallbackObject {
public:
    Demo(_TqMovieScreen* screen, const char* snapshot) : _screen(screen), _snapshot(snapshot) {}

    // Plays the movie after a pause, from the event loop.
    void playSoon(unsigned long ms) { XtAppAddTimeOut(theApplication->appContext(), ms, &Demo::play, this); }

    void finished(TqCallbackObject*, void*, void*)
    {
        if (!_snapshot) {
            playSoon(1000);
            return;
        }
        XSync(theApplication->display(), False);
        if (!saveWindow(XtWindow(theApplication->baseWidget()), _snapshot))
            fprintf(stderr, "tqdemo: could not save %s\n", _snapshot);
        theApplication->quit();
    }

private:
    static void play(XtPointer self, XtIntervalId*) { static_cast<Demo*>(self)->_screen->play(); }

    _TqMovieScreen* _screen;
    const char* _snapshot;
};

}  // namespace

int main(int argc, char** argv)
{
    TqApp app("TqDemo");
    if (!app.initialize(&argc, argv)) {
        fprintf(stderr, "tqdemo: cannot open the display\n");
        return 1;
    }
    if (argc < 2) {
        fprintf(stderr, "usage: tqdemo MOVIE [--snapshot PNG]\n");
        return 2;
    }
    const char* snapshot = argc >= 4 && std::string(argv[2]) == "--snapshot" ? argv[3] : nullptr;

    Widget form = XmCreateForm(app.baseWidget(), const_cast<char*>("demoForm"), nullptr, 0);
    XtManageChild(form);
    XmString text = XmStringCreateLocalized(argv[1]);
    Widget label = XtVaCreateManagedWidget("title", xmLabelWidgetClass, form, XmNlabelString, text,
                                           XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment,
                                           XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, NULL);
    XmStringFree(text);

    auto* screen = new _TqMovieScreen("screen", form, argv[1]);
    XtVaSetValues(screen->baseWidget(), XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                  XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, label, XmNtopOffset, 8,
                  XmNleftOffset, 8, XmNrightOffset, 8, XmNbottomOffset, 8, NULL);
    if (!screen->getMovie())
        fprintf(stderr, "tqdemo: %s is not a movie that can be played\n", argv[1]);

    Demo demo(screen, snapshot);
    screen->addCallback(_TqMovieScreen::movieFinishedCallback, &demo,
                        static_cast<TqCallbackFunction>(&Demo::finished), nullptr);
    XtRealizeWidget(app.baseWidget());
    demo.playSoon(500);
    app.handleEvents();
    delete screen;
    return 0;
}
