#ifndef TQ_MOVIE_PLAYER_H
#define TQ_MOVIE_PLAYER_H

#include "TqComponent.h"
#include "TqPlayback.h"

#include <sys/types.h>

// The movie player: an etched frame ("MoviePlayer", the base widget, left
// unmanaged until show()) holding a form ("movieForm") in which an OpenGL
// drawing area ("movieDraw") of the picture's size sits centred, or, with the
// picture fitted to the player (setFit), that fills the form. It plays the
// movie with its sound while the application shows itself busy.
//
// A movie of N frames plays as frame 0 inside play(), frames 1 to N-1 at the
// next ticks of a one-shot timer, then, at tick N, the busy state ends, frame
// 0 is shown again and the "movieFinishedCallback" callbacks run; the end
// step returns once the audio process has played the whole sound. stop() (or
// play(False)) ends playback early: no callbacks, the sound is cut off, the
// busy state is given back.
//
// The playback operations are virtual and the player calls them through its
// virtual table, so a derived class's versions run.
//
// Keyboard: the drawing area takes part in keyboard traversal (Tab, or a
// click, gives it the focus); with the focus, space plays, pauses and
// resumes, Left and Right seek 5 s back and on, Home goes to frame 0,
// period and comma step a picture on and back.
//
// On a screen where OpenGL has no RGBA visual (8-bit PseudoColor) the drawing
// area has the screen's own visual and shows its background instead of the
// pictures; the sound, the clock, the busy state and the callbacks are as
// everywhere.
class TQ_EXPORT TqMoviePlayer : public TqComponent {
public:
    static const char* const movieFinishedCallback;

    TqMoviePlayer(const char* name, Widget parent, char* fname);
    virtual ~TqMoviePlayer();
    virtual const char* className();

    void setMute(Boolean b);
    char* movieFileName() const { return _core.movieFileName(); }
    // Stops a playing player (as stop()), loads another movie and shows its frame 0.
    void setMovieFileName(const char* file);
    // False (the default): the drawing area has the picture's size, centred
    // in the form, and shows it pixel for pixel. True: the drawing area takes
    // the whole form and follows its resizes, and the picture is scaled to
    // the largest size of its shape inside it (a picture of non-square pixels
    // in the shape they make), centred, the rest in the background.
    void setFit(Boolean b);
    Boolean fit() const { return _core.fit(); }
    Boolean mpeg() const { return _core.mpeg(); }
    void* movieId() const { return _core.movie(); }
    void* imageTrack() const { return _core.imageTrack(); }
    void* audioTrack() const { return _core.audioTrack(); }
    pid_t audioPid() const { return _core.audioPid(); }
    tqp::SharedTime* soundPosition() const { return _core.soundPosition(); }

    // A player with no movie.
    static TqComponent* CreateTqMoviePlayer(const char* name, Widget parent);
    // The builder's table of the player's properties and callback
    // (TqCallbackObject::InterfaceMap rows, ending with an empty one).
    static void* RegisterTqMoviePlayerInterface();

    virtual void play();
    // True: play(); False: stop().
    virtual void play(Boolean flag);
    virtual void stop();
    // Stops the frame timer and shows frame 0; a playing player stays playing.
    virtual void rewind();
    // Holds the picture and the sound where they are (the player stays busy
    // and playing); play() or resume() goes on, stop() stops.
    virtual void pause();
    virtual void resume();
    Boolean isPaused() const { return _core.isPaused(); }
    // From play() until the end or stop(); a paused player is playing.
    Boolean isPlaying() const { return _core.isPlaying(); }
    // Shows exactly frame n (clamped to the movie); a playing player plays
    // on from it, with its sound. Idle, the next play() starts there. It
    // returns at once: the frame is decoded off the event loop and shown by
    // a later dispatch, the picture on view staying until then; a newer seek
    // supersedes one whose frame is not on view yet.
    void seekFrame(int n);
    // Seeks to the frame on view at that many seconds of the movie (clamped).
    void seekTime(double seconds);
    // Shows exactly the picture n pictures on (n > 0) or back from the one
    // on view, clamped to the movie. A playing player pauses first; the
    // sound stays silent while it steps, and play() or resume() goes on from
    // the picture on view with its sound. It returns at once, like a seek. A
    // step on decodes the next picture only; the pictures steps read are
    // kept (up to 128 MB: 16 at 1080p, a 480p movie's group of 100) so that
    // a step back among them is a copy, and a step back to one not kept
    // decodes its group once from the key frame, keeping it.
    void stepFrame(int n);
    // The most bytes the kept pictures took so far.
    size_t keptPeakBytes() const { return _core.keptPeakBytes(); }
    // The frame on view, the frame count, frames per second, the movie's
    // length and the time of the frame on view in seconds; 0 without a movie.
    // A movie whose container does not count its pictures is counted in the
    // background, a fraction of a second for an hour of most movies: until
    // then frameCount() and duration() give the part counted so far, and
    // grow to the whole (playback and seeks never stop at such a count).
    int currentFrame() const { return _core.currentFrame(); }
    int frameCount() { return _core.frameCount(); }
    double frameRate() const { return _core.frameRate(); }
    double duration() { return _core.duration(); }
    double position() const { return _core.position(); }
    // Where the player is going: the frame of the newest seek not on view
    // yet, else the frame on view, and its time in seconds; what a position
    // scale shows while the user drags it.
    int targetFrame() const { return _core.targetFrame(); }
    double targetPosition() const { return _core.targetPosition(); }
    // Frame 0 follows the last frame, picture and sound without a gap, and
    // no "movieFinishedCallback" runs, until set off or stop().
    void setLoop(Boolean on);
    Boolean loop() const { return _core.loop(); }
    // Percent of the sound's level, 0 to 100 (clamped), from the next picture on.
    void setVolume(int percent);
    int volume() const { return _core.volume(); }
    // How fast the movie plays ("speed" in the builder), 0.25 to 4 (clamped;
    // 1, the default, is its own speed; NaN is ignored): the pictures follow
    // the clock at that speed, skipping those it passes, and the sound plays
    // at it with its pitch kept. Changed while playing, pictures and sound go
    // on at the new speed without a gap; set while idle, it applies at play().
    void setSpeed(double speed);
    double speed() const { return _core.speed(); }
    // The ALSA device the sound goes to ("audioDevice" in the builder), NULL
    // or "" for ALSA's default, from the next start of the sound on; a name
    // that does not open plays the movie silently and leaves one line on
    // standard error, never more harm.
    void setAudioDevice(const char* device);
    const char* audioDevice() const { return _core.audioDevice(); }
    // The picture on view as the ffmpeg tool decodes it (the movie's size,
    // turned as shown). saveFrame writes it as a PNG file: 0, or -1 without a
    // movie or for a path that cannot be written. frameRGB hands it to the
    // application as width x height pixels of red, green and blue bytes, top
    // row first, in memory from XtMalloc that the application releases with
    // XtFree (NULL without a movie): bytes any visual's XImage, Pixmap or
    // file format can be made from.
    int saveFrame(const char* path);
    unsigned char* frameRGB(int* width, int* height);
    // What the audio process is told while it runs.
    const tqp::SharedCells* transport() const { return _core.transport(); }

    // Gives the drawing area the picture's size and centres it in w (the form);
    // fitted, makes it fill the form.
    virtual void resize(Widget w, XEvent*);
    virtual void drawFrame(int n);
    virtual void playFrame();
    virtual void glInit(Widget w);

private:
    static const TqPlayback::Hooks playbackHooks;
    static const char* const traversalKeys;
    static constexpr double SEEK_STEP_S = 5;
    void key(KeySym sym);
    static void keyCB(Widget w, XtPointer client_data, XEvent* ev, Boolean*);
    void takeBusy();
    void giveBackBusy();

    static void glInitCB(Widget w, XtPointer client_data, XtPointer);
    static void resizeCB(Widget w, XtPointer client_data, XEvent* ev, Boolean*);

    Widget _form;
    Boolean _busy;  // play() put the application into its busy state
    TqPlayback _core;
};

// The player's audio process: plays the whole sound of the player's movie.
TQ_EXPORT void _TqAudioPlay(void* player);

#endif
