#ifndef TQ_MOVIE_SCREEN_H
#define TQ_MOVIE_SCREEN_H

#include "TqComponent.h"
#include "TqProcess.h"

#include <GL/glx.h>
#include <X11/StringDefs.h>
#include <sys/types.h>

// The movie screen: an OpenGL drawing area ("movieDraw", also the base
// widget) that shows a movie's frames pixel for pixel, bottom-left aligned,
// and plays the movie, with its sound, on the application's event loop.
//
// A movie of N frames plays as frame 0 inside play(), frames 1 to N-1 at the
// next ticks of a one-shot timer, and frame 0 again with the
// "movieFinishedCallback" callbacks at tick N. Frame k is due k / rate seconds
// after play() drew frame 0.
class TQ_EXPORT _TqMovieScreen : public TqComponent {
public:
    static const char* const movieFinishedCallback;

    _TqMovieScreen(const char* name, Widget parent, char* fname);
    virtual ~_TqMovieScreen();
    virtual const char* className();

    void setMute(Boolean b);
    char* getMovieFileName() const { return _movieFileName; }
    void setMovieFileName(const char* file);
    Boolean getMpeg() const { return _mpeg; }
    void* getMovie() const { return _mvid; }
    void* getImageTrack() const { return _imageTrack; }
    void* getAudioTrack() const { return _audioTrack; }
    pid_t getAudioPid() const { return _audioPid; }

    void play();
    void stop();
    void rewind();
    void drawFrame(int n);
    void playFrame();

    // Gives the drawing area that size; the picture itself is never scaled.
    void setSize(int width, int height)
    {
        if (_baseWidget)
            XtVaSetValues(_baseWidget, XtNwidth, (Dimension)width, XtNheight, (Dimension)height, NULL);
    }
    int getMovieWidth() { return _mvWidth; }
    int getMovieHeight() { return _mvHeight; }
    Boolean isPlaying() { return _playing; }

private:
    void glInit(Widget w);
    Boolean build();
    void resize(Widget, XtPointer);
    void startTimer();
    void stopTimer();
    void releaseMovie();
    void readFailed();
    void awaitAudioProcess();
    void setProjection();
    Window drawWindow() const;

    static void glInitCB(Widget w, XtPointer client_data, XtPointer);
    static void exposedCB(Widget, XtPointer client_data, XtPointer);
    static void resizeCB(Widget w, XtPointer client_data, XtPointer callData);
    static void intervalCB(XtPointer clientData, XtIntervalId*);

    Boolean _initialized;
    Boolean _muted;
    tqp::SharedFlag _playing;  // shared with the audio process, which polls it
    Boolean _mpeg;
    Widget _glDraw;
    GLXContext _glContext;
    char* _movieFileName;
    void* _mvid;
    void* _imageTrack;
    void* _audioTrack;
    int _mvWidth;
    int _mvHeight;
    int _totalFrames;
    unsigned long _frameRateMS;
    void* _frame;
    size_t _frameSz;
    int _currentFrame;
    pid_t _audioPid;
    XtIntervalId _intervalId;
    double _imageRate;   // frames per second that the clock runs at
    double _clockStart;  // monotonic ms at which play() drew frame 0
};

#endif
