#ifndef TQ_MOVIE_SCREEN_H
#define TQ_MOVIE_SCREEN_H

#include "TqComponent.h"
#include "TqPlayback.h"

#include <X11/StringDefs.h>
#include <sys/types.h>

// The movie screen: an OpenGL drawing area ("movieDraw", also the base
// widget) that shows a movie's frames pixel for pixel, bottom-left aligned,
// or fitted to its size (setFit), and plays the movie, with its sound, on the
// application's event loop.
//
// A movie of N frames plays as frame 0 inside play(), frames 1 to N-1 at the
// next ticks of a one-shot timer, and frame 0 again with the
// "movieFinishedCallback" callbacks at tick N. Frame k is due k / rate seconds
// after play() drew frame 0. The audio process ends at its next pass once the
// screen is no longer playing.
//
// On a screen where OpenGL has no RGBA visual (8-bit PseudoColor) the drawing
// area has the screen's own visual and shows its background instead of the
// pictures; the sound, the clock and the callbacks are as everywhere.
class TQ_EXPORT _TqMovieScreen : public TqComponent {
public:
    static const char* const movieFinishedCallback;

    _TqMovieScreen(const char* name, Widget parent, char* fname);
    virtual ~_TqMovieScreen();
    virtual const char* className();

    void setMute(Boolean b);
    char* getMovieFileName() const { return _core.movieFileName(); }
    // Stops a playing screen, loads another movie and shows its frame 0.
    void setMovieFileName(const char* file);
    // False (the default): the picture is shown pixel for pixel at the lower
    // left and a load gives the drawing area the picture's size. True: the
    // drawing area keeps the size it is given, and the picture is scaled to
    // the largest size of its shape inside it (a picture of non-square
    // pixels in the shape they make), centred, the rest in the background.
    void setFit(Boolean b);
    Boolean fit() const { return _core.fit(); }
    Boolean getMpeg() const { return _core.mpeg(); }
    void* getMovie() const { return _core.movie(); }
    void* getImageTrack() const { return _core.imageTrack(); }
    void* getAudioTrack() const { return _core.audioTrack(); }
    pid_t getAudioPid() const { return _core.audioPid(); }
    tqp::SharedTime* getSoundPosition() const { return _core.soundPosition(); }

    void play();
    // Stops the frame timer and the playback, without the end callbacks; the
    // audio process ends by itself at its next pass.
    void stop();
    // Stops the frame timer and shows frame 0; a playing screen stays playing.
    void rewind();
    void drawFrame(int n);
    void playFrame();

    // The transport, as TqMoviePlayer's: pause() holds picture and sound,
    // resume() (or play()) goes on; a seek shows exactly that frame (clamped)
    // and plays on from it while playing, returning before it is on view
    // (the newest seek wins); where the movie is (the frame on view) and
    // where it is going (targetFrame: the newest seek's frame until it is on
    // view), in frames and seconds; loop; volume in percent.
    void pause();
    void resume();
    Boolean isPaused() const { return _core.isPaused(); }
    void seekFrame(int n);
    void seekTime(double seconds);
    // Shows the picture n pictures on or back from the one on view (clamped),
    // exactly as decoded; a playing screen pauses first, its sound silent
    // while it steps, and resume() or play() goes on from the picture on
    // view. Steps on decode the next picture only; steps back among the
    // pictures kept (up to TqPlayback::KEPT_BYTES of them) are a copy.
    void stepFrame(int n);
    // The most bytes the kept pictures took so far.
    size_t keptPeakBytes() const { return _core.keptPeakBytes(); }
    int currentFrame() const { return _core.currentFrame(); }
    int frameCount() { return _core.frameCount(); }
    double frameRate() const { return _core.frameRate(); }
    double duration() { return _core.duration(); }
    double position() const { return _core.position(); }
    int targetFrame() const { return _core.targetFrame(); }
    double targetPosition() const { return _core.targetPosition(); }
    void setLoop(Boolean on);
    Boolean getLoop() const { return _core.loop(); }
    void setVolume(int percent);
    int getVolume() const { return _core.volume(); }
    // How fast the movie plays, 0.25 to 4 (clamped; 1 is its own speed; NaN
    // is ignored), the sound's pitch kept; set while idle, from the next play().
    void setSpeed(double speed);
    double speed() const { return _core.speed(); }
    // The ALSA device the sound goes to, NULL or "" for ALSA's default, from
    // the next start of the sound on; a name that does not open plays the
    // movie silently and leaves one line on standard error.
    void setAudioDevice(const char* device);
    const char* getAudioDevice() const { return _core.audioDevice(); }
    // The picture on view as the ffmpeg tool decodes it (the movie's size,
    // turned as shown): saveFrame writes a PNG file, 0 or -1 (no movie, a
    // path that cannot be written); frameRGB gives its pixels as red, green,
    // blue bytes, top row first, from XtMalloc (the caller XtFrees them),
    // NULL without a movie.
    int saveFrame(const char* path);
    unsigned char* frameRGB(int* width, int* height);
    // What the audio process is told while it runs.
    const tqp::SharedCells* getTransport() const { return _core.transport(); }

    // Gives the drawing area that size; the picture itself is scaled only when fitted.
    void setSize(int width, int height)
    {
        if (_baseWidget)
            XtVaSetValues(_baseWidget, XtNwidth, (Dimension)width, XtNheight, (Dimension)height, NULL);
    }
    int getMovieWidth() { return _core.movieWidth(); }
    int getMovieHeight() { return _core.movieHeight(); }
    Boolean isPlaying() { return _core.isPlaying(); }

private:
    static const TqPlayback::Hooks playbackHooks;
    static void resizeCB(Widget w, XtPointer client_data, XtPointer callData);

    TqPlayback _core;
};

#endif
