#ifndef TQ_PLAYBACK_H
#define TQ_PLAYBACK_H

// The playback core of the movie components: loading a movie, drawing its
// frames into an OpenGL drawing area, the playback clock, and the audio
// process that plays the sound. A component keeps its widgets and what its
// kind does differently, and hands the core a table of hooks for the steps
// that go through the component (so that a class whose operations are virtual
// has its overrides called).
//
// A movie of N frames plays as frame 0 inside play(), frames 1 to N-1 at the
// next ticks of a one-shot timer, and frame 0 again with the
// "movieFinishedCallback" callbacks at tick N; then the playback is over and
// the audio process is reaped from the event loop once it has ended (killed
// if a device holds it past a margin), so the end never waits for it.
//
// Frame k is due at its own presentation time (tqp::frameTime; k / rate for
// a constant rate), and the end when the last picture's time is over, by the
// playback clock (tqdraw::PlaybackClock): with sound, the time being heard,
// so that a device that runs fast or slow, or holds sound in a queue, takes
// the pictures along and frame 0 stays on view until its sound is heard;
// without sound (none, muted, a process that could not start or was
// killed), the monotonic clock from the moment play() drew frame 0.
//
// While playing, a picture worker (tqdraw::FrameQueue) reads the frames
// after frame 0 ahead of the clock, so a tick only puts the due picture into
// the window; when the worker is late, the tick waits for its next picture
// without holding the event loop. Idle, the core reads the frames it draws
// itself and keeps the last one, so that redrawing it reads nothing.
//
// Transport: pause() holds the picture on view, the clock and the sound
// (the audio process stops writing; nothing is lost) until resume(). A seek
// shows exactly the frame asked for. It returns at once: the picture worker
// decodes the frame (idle and paused too), the picture on view staying until
// it is ready, which the next dispatch of the event loop puts on view; a
// newer seek supersedes one still on its way, whose picture is never shown.
// While playing, the clock starts again at the frame's time once it is on
// view, held until its sound (which the audio process is told of then, and
// goes on with) is heard. Idle, the frame a seek shows is where the next play() starts;
// a stop, the end and a new movie set that back to frame 0. With loop on,
// frame 0 follows the last picture, and the sound's first pass follows its
// last, without the end callbacks; frames are then counted on across the
// passes (see tqdraw::Schedule). The volume scales the samples the audio
// process writes. Out-of-range values are clamped; operations that do not
// apply (a seek without a movie, a pause while idle) do nothing.
//
// The audio process reads the movie and track handles; they change only while
// no audio process runs. Everything here runs on the application's event loop.

#include "TqCallbackObject.h"
#include "TqProcess.h"

#include <GL/glx.h>
#include <X11/Intrinsic.h>
#include <sys/types.h>

#include <memory>
#include <type_traits>

namespace tqdraw {
class Frame;
class FrameQueue;
class KeptPictures;
class PlaybackClock;
struct Placement;
struct Schedule;
class Surface;
}

class TQ_EXPORT TqPlayback {
public:
    static constexpr const char* movieFinishedCallback = "movieFinishedCallback";

    // Steps that go through the component; each gets the component.
    struct Hooks {
        void (*drawFrame)(void* component, int n);
        void (*playFrame)(void* component);
        // A movie has loaded: give the drawing area the picture's size and place it.
        void (*placePicture)(void* component);
        // Stops a playing component before another movie is loaded.
        void (*stop)(void* component);
        // Optional: the first step of play() on an idle component, and of the end of playback.
        void (*starting)(void* component);
        void (*ending)(void* component);
    };
    typedef void (*AudioEntry)(void* component);

    // `component` owns the core; it announces the end of a movie and is what
    // the hooks and the audio entry receive. Nothing is loaded yet.
    template <class Component>
    TqPlayback(Component* component, const Hooks& hooks, AudioEntry audioEntry, const char* fname)
        : TqPlayback(static_cast<TqCallbackObject*>(component), static_cast<void*>(component), hooks, audioEntry,
                     fname)
    {
    }
    // Stops the clock, waits for the audio process to end and releases the
    // movie, its frame buffer, the name and the rendering context.
    ~TqPlayback();

    TqPlayback(const TqPlayback&) = delete;
    TqPlayback& operator=(const TqPlayback&) = delete;

    // Creates a movie's OpenGL drawing area with these settings. On a screen
    // where OpenGL gives no RGBA visual it is made with the screen's own
    // visual instead, and shows its background where the pictures would be.
    static Widget createDrawingArea(Widget parent, const char* name, ArgList args, Cardinal count);
    // The OpenGL drawing area frames are drawn into; forgotten when it is destroyed.
    void setDrawingArea(Widget glDraw);
    Widget drawingArea() const { return _glDraw; }

    // Loads the movie named by the file name; false (and no movie) when it
    // cannot be loaded.
    Boolean build();
    // Stops a playing component, loads another movie and shows its frame 0.
    // After a failed load the drawing area shows nothing.
    void setMovieFileName(const char* file);

    // Creates the rendering context, once; w is the drawing area.
    void glInit(Widget w);
    // The pixel-exact projection of the picture's size.
    void setProjection();
    // Reads frame n and draws it; a frame that cannot be read ends the audio
    // process, closes the movie and ends playback at the next tick.
    void drawFrame(int n);
    // Frame 0 again (or the frame an idle seek showed), unless playing (the
    // next tick redraws); paused, the frame on view.
    void redrawIfIdle();

    // Starts playback at frame 0, with the audio process when the movie has
    // sound and is not muted; nothing on a playing component.
    void play();
    // One step of the clock: the next frame, or the end of playback.
    void playFrame();
    // Stops the frame timer and clears the playing state; the audio process is left alone.
    void halt();
    // Stops the frame timer and shows frame 0.
    void rewind();

    // Ends the audio process at once (SIGKILL) and reaps it.
    void killAudioProcess();

    // Holds playback where it is; a paused core is still playing.
    void pause();
    // Goes on from where pause() held it.
    void resume();
    Boolean isPaused() const { return _paused; }
    // Shows frame n (clamped to the movie), and plays on from it when
    // playing; returns before the frame is on view.
    void seekFrame(int n);
    // Seeks to the frame on view at `seconds` of the movie's time (clamped).
    void seekTime(double seconds);
    // Shows the picture n pictures on (n > 0) or back from the one on view
    // (or from where a seek or step on its way goes), clamped to the movie;
    // a playing core pauses first, and the sound stays paused while it
    // steps. Like a seek it returns at once and the worker decodes the
    // picture: a step on decodes the next picture only; a step back to a
    // picture kept is a copy, put on view at once; otherwise the worker
    // decodes from the key frame before it on, keeping each picture. The
    // pictures a step reads are kept, newest last, within KEPT_BYTES.
    // resume() or play() goes on from the picture on view with its sound.
    void stepFrame(int n);
    // The bytes the kept pictures take now and at most so far.
    size_t keptBytes() const;
    size_t keptPeakBytes() const;
    // The kept pictures' budget: 16 pictures of 1920 x 1080 as the window
    // takes them (4 bytes a pixel), a 640 x 480 movie's whole group of 100.
    static constexpr size_t KEPT_BYTES = size_t(128) << 20;
    // The frame on view (0 before any); a seek changes it once its frame is on view.
    int currentFrame() const { return _onView; }
    // Where the movie is going: the frame of the newest seek whose picture is
    // not on view yet, else the frame on view; and its time in seconds. What
    // a position scale shows.
    int targetFrame() const { return _seekTo >= 0 ? _seekTo : _onView; }
    double targetPosition() const;
    // The movie's frames, its frames per second, its length and the time of
    // the frame on view, in seconds; 0 without a movie.
    int frameCount();
    double frameRate() const { return _imageTrack ? _imageRate : 0; }
    double duration();
    double position() const;
    // Frame 0 follows the last frame, until set off (playback then ends at
    // the end of the pass under way).
    void setLoop(Boolean on);
    Boolean loop() const { return _loop; }
    // Percent of the samples' values that are played, 0 to 100.
    void setVolume(int percent);
    int volume() const { return _volume; }
    // How fast the movie plays, 0.25 to 4 (clamped; 1 is its own speed, a
    // value that is not a number is ignored): the clock runs at it, the
    // pictures it passes are skipped, and the sound plays at it with its
    // pitch kept. While playing it takes effect at once for the pictures
    // without sound, and for pictures and sound together once the sound
    // already queued has been heard; idle, at the next play().
    void setSpeed(double speed);
    double speed() const { return _speed; }
    // The ALSA device the sound goes to ("hw:1", a name of the ALSA
    // configuration), null or "" for ALSA's default; from the next start of
    // the sound on. A name that does not open plays the movie without sound
    // and leaves one line on standard error each time the sound would start.
    void setAudioDevice(const char* device);
    const char* audioDevice() const { return _audioDevice.get(); }

    // The picture on view as the ffmpeg tool decodes it: the movie's size,
    // turned as shown. saveFrame writes it as a PNG file (0, or -1 without a
    // movie or when the path cannot be written); frameRGB gives its
    // width x height pixels of red, green and blue bytes, top row first, in
    // memory from XtMalloc that the caller releases with XtFree (null without
    // a movie). The picture on view being decoded last, it is converted
    // again; otherwise it is decoded on the event loop, the picture worker
    // stopped for it and started again by the next tick.
    int saveFrame(const char* path);
    unsigned char* frameRGB(int* width, int* height);

    // What the audio process is told while it runs (see TqTransport.h).
    const tqp::SharedCells* transport() const { return &_transport; }

    // Fitted, pictures are scaled to the largest size of their shape (their
    // pixels' shape taken into account) inside the drawing area and centred,
    // the rest of the area in its background; a resize while playing makes
    // the worker's buffers again at the next tick. Not fitted (the default),
    // they are shown pixel for pixel at the lower left. The component places
    // its drawing area again (placePicture) and an idle one shows frame 0.
    void setFit(Boolean fit);
    Boolean fit() const { return _fit; }

    void setMute(Boolean b) { _muted = b; }
    Boolean isPlaying() const { return _playing; }
    char* movieFileName() const { return _movieFileName.get(); }
    Boolean mpeg() const { return _mpeg; }
    void* movie() const { return _mvid.get(); }
    void* imageTrack() const { return _imageTrack; }
    void* audioTrack() const { return _audioTrack; }
    pid_t audioPid() const { return _audioPid; }
    // Where the audio process publishes the time heard; it outlives the process.
    tqp::SharedTime* soundPosition() const { return &_heard; }
    int movieWidth() const { return _mvWidth; }
    int movieHeight() const { return _mvHeight; }

    static void glInitCB(Widget w, XtPointer core, XtPointer);
    static void exposedCB(Widget, XtPointer core, XtPointer);

private:
    TqPlayback(TqCallbackObject* owner, void* component, const Hooks& hooks, AudioEntry audioEntry,
               const char* fname);

    struct CloseMovie {
        void operator()(void* movie) const;
    };
    struct FreeText {
        void operator()(char* text) const;
    };
    struct DestroyContext {
        void operator()(std::remove_pointer_t<GLXContext>* context) const;
    };

    tqdraw::Schedule schedule() const;
    int endFrame() const;
    void followCount();
    void completeCount();
    int countReaching(int n);
    int passOf(int k) const;
    void setPasses();
    void startSoundAgain();
    Boolean soundEndedBeforePass(int k) const;
    long closingMs() const;
    void releaseMovie();
    void closeMovie();
    void readFailed();
    void endPlayback();
    const tqdraw::Frame* pictureFor(int n, bool* queued);
    const tqdraw::Frame* readStill(int n);
    const tqdraw::Frame* heldPicture(int n);
    Boolean postSeek(int n, Boolean playing);
    void seekReady();
    Boolean showKept(int n);
    Boolean postStep(int n);
    int stepStart(int n);
    void showSought(int n);
    void readAhead();
    Boolean takeDue(int* n);
    Boolean notDueYet(double now);
    double dueTime(int n) const;
    void startWorker(int first);
    Boolean readOnView(unsigned char* rgb, size_t size);
    void readOnPastEnd();
    Boolean makeQueue();
    void dropQueue();
    void prepareLater();
    void stopWorker();
    void releaseShown();
    Boolean atEnd();
    void startTimer();
    unsigned long minimumGap() const;
    void stopTimer();
    void startAudioProcess();
    void awaitAudioProcess();
    void endAudioProcess(long timeoutMs);
    long remainingSoundMs() const;
    void reapLater();
    void pollLater();
    void stopReaper();
    Window drawWindow() const;
    void areaSize(Dimension* width, Dimension* height) const;
    Dimension drawHeight() const;
    void pictureSize(int* width, int* height) const;
    std::unique_ptr<tqdraw::Frame> makePicture();
    Boolean fitsPicture(const tqdraw::Frame& f) const;
    tqdraw::Placement placeOf(const tqdraw::Frame& f) const;
    Boolean renewQueue();

    static void intervalCB(XtPointer core, XtIntervalId*);
    static void reapCB(XtPointer core, XtIntervalId*);
    static void pictureReadyCB(XtPointer core, int*, XtInputId*);
    static void releaseCB(XtPointer core, XtIntervalId*);
    static void prepareCB(XtPointer core, XtIntervalId*);
    static void areaResizedCB(Widget, XtPointer core, XtPointer);

    // How long an audio process may take beyond the sound it still has to play.
    static constexpr long AUDIO_MARGIN_MS = 2000;
    static constexpr long CLOSING_SLACK_MS = 100;
    static constexpr unsigned long REAP_POLL_MS = 50;
    // How often a clock that waits for the sound's first reading looks again.
    static constexpr unsigned long SOUND_POLL_MS = 5;
    // The worker's buffers: the picture on view and three read ahead, which
    // rides out the slowest pictures of a group (a key frame takes several
    // times as long to decode as the others).
    static constexpr int QUEUE_FRAMES = 4;
    static constexpr unsigned long RELEASE_POLL_MS = 2;
    static void drawingAreaDestroyedCB(Widget, XtPointer core, XtPointer);

    TqCallbackObject* _owner;
    void* _component;
    const Hooks& _hooks;
    AudioEntry _audioEntry;
    std::shared_ptr<bool> _alive;  // false once the core is gone: a callback may delete its component

    Boolean _initialized;
    Boolean _muted;
    Boolean _fit;
    tqp::SharedFlag _playing;  // shared with the audio process, which may poll it
    mutable tqp::SharedTime _heard;  // published by the audio process
    std::unique_ptr<tqdraw::PlaybackClock> _clock;  // read by the picture worker too
    Boolean _mpeg;
    Widget _glDraw;
    std::unique_ptr<std::remove_pointer_t<GLXContext>, DestroyContext> _glContext;
    std::unique_ptr<tqdraw::Surface> _surface;  // how frames reach the window
    std::unique_ptr<tqdraw::KeptPictures> _kept;  // a step's pictures; outlives the worker
    std::unique_ptr<tqdraw::FrameQueue> _queue;  // the picture worker, made while idle or at the first play
    XtInputId _pictureReadyId;
    XtIntervalId _releaseId;  // looks again for pictures the server has read
    XtIntervalId _prepareId;  // makes the worker's buffers while idle
    Boolean _waiting;  // a tick waits for the worker's next picture
    std::unique_ptr<char, FreeText> _movieFileName;
    std::unique_ptr<char, FreeText> _audioDevice;
    std::unique_ptr<void, CloseMovie> _mvid;
    void* _imageTrack;
    void* _audioTrack;
    int _mvWidth;
    int _mvHeight;
    int _totalFrames;
    Boolean _countComplete;  // _totalFrames is the track's whole count, not the part counted so far
    Boolean _readFailed;     // a frame could not be read: playback ends at the next tick
    unsigned long _frameRateMS;
    std::unique_ptr<tqdraw::Frame> _frame;  // the last frame the event loop read itself
    size_t _frameSz;
    int _frameIndex;  // which one it holds; -1: none
    int _currentFrame;
    pid_t _audioPid;
    XtIntervalId _intervalId;
    XtIntervalId _reaperId;  // polls for the end of an audio process left running by a stop or the end
    double _reapDeadline;    // monotonic ms past which it is killed
    double _imageRate;   // frames per second, for a track without times of its own
    double _lastTick;    // monotonic ms of the latest step of the clock

    tqp::SharedCells _transport;  // read by the audio process
    Boolean _paused;
    Boolean _loop;
    Boolean _startTick;  // the next tick shows _currentFrame at once and starts the clock
    Boolean _ending;     // the end callbacks run
    int _volume;
    double _speed;
    unsigned _seekSerial;
    int _startFrame;  // where the next play() starts: the frame an idle seek showed
    int _onView;      // the movie's frame on view
    int _seekTo;      // the frame the worker decodes for the newest seek; -1: none on its way
    int _lastPass;    // the pass after which playback ends; -1 while looping
    Boolean _stepped;  // paused, a step put the picture on view: resume() plays on from it
};

#endif
