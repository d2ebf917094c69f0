#ifndef TQ_MOVIE_BUTTON_H
#define TQ_MOVIE_BUTTON_H

#include "TqComponent.h"

#include <X11/Intrinsic.h>

// The movie button: a push button whose face is a movie. A frame (the base
// widget, named after the component) holds the form "movieForm"; in it a
// movie screen ("screen", drawing area "movieDraw") shows the movie's first
// frame above the label "mvLbl".
//
// Button 1 pressed on the movie, the form or the label sinks the frame and
// gives the button the keyboard focus; the release that completes the click
// raises it, puts the application into its
// busy state, plays the movie with its sound and calls "activateCallback".
// The end of the movie ends the busy state and calls "movieFinishedCallback".
// While the pointer is over the movie or the label, the frame, the form and
// the label take a lighter highlight background.
//
// The label takes the keyboard focus, shown with Motif's highlight border:
// Tab and Shift-Tab reach the button like any other tab group, the arrow keys
// move to the previous or next movie button among its siblings (wrapping
// around). Return and Enter (osfActivate) play the movie; the space bar
// (osfSelect) sinks the frame while held and plays the movie on its release.
// Each goes through the same steps as a click.
//
// Each button holds at most one busy state of the application: a click while
// it holds one takes no other; the end of the movie, stop(), a new movie file
// and the destructor give back the one it holds. play() called by the
// application takes none.
class TQ_EXPORT TqMovieButton : public TqComponent {
public:
    static const char* const activateCallback;
    static const char* const movieFinishedCallback;

    // fname and label may be NULL; the button keeps neither text.
    TqMovieButton(const char* name, Widget parent, char* fname, char* label);
    virtual ~TqMovieButton();
    virtual const char* className();

    // Newlines in label start new lines; NULL changes nothing.
    void setLabel(char* label);
    // XmALIGNMENT_BEGINNING, XmALIGNMENT_CENTER or XmALIGNMENT_END.
    void setAlignment(unsigned char align);
    void setMute(Boolean b);
    // Percent of the sound's level, 0 to 100 (clamped), as the screen's.
    void setVolume(int percent);
    // The screen's copy of the file name (owned by the screen), or NULL.
    char* getMovieFileName() const;
    void setMovieFileName(const char* file);
    void play();
    void stop();
    void rewind();

    static TqComponent* CreateTqMovieButton(const char* name, Widget parent);
    static void* RegisterTqMovieButtonInterface();

private:
    void lh(Boolean bOn);
    virtual void resize(Widget w, XEvent*);
    void finished(TqCallbackObject*, void*, void*);
    void setShadow(unsigned char type);
    void takeBusy();
    void releaseBusy();

    static void resizeCB(Widget w, XtPointer client_data, XEvent* ev, Boolean*);
    static void ButtonDown(Widget w, XButtonEvent*, String*, Cardinal*);
    static void ActivateSingleClick(Widget w, XButtonEvent*, String*, Cardinal*);
    static void ActivateDblClick(Widget, XButtonEvent*, String*, Cardinal*);
    static void lhCB(Widget, XtPointer clientData, XEvent* event, Boolean*);
    static void ActivateKey(Widget w, XKeyEvent* event, String* params, Cardinal* count);
    static void TraverseButton(Widget w, XKeyEvent*, String* params, Cardinal* count);

    void* _screen;
    Pixel _locate;
    Pixel _bg;
    Widget _form;
    Widget _lbl;
    Boolean _holdsBusy;  // this button holds one busy state of the application

    static XtTranslations _tt;
    static XtActionsRec _actions[];
    static char _ttDraw[];
    static XtTranslations _ttKeys;
    static XtActionsRec _keyActions[];
    static char _ttKeysText[];
};

#endif
