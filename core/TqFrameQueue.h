#ifndef TQ_FRAME_QUEUE_H
#define TQ_FRAME_QUEUE_H

// The picture worker of a playing component and its queue: a thread that
// reads a movie's next pictures ahead of the playback clock, straight into
// the layout the window takes, and a ring of a few picture buffers between
// it and the event loop. One writer (the worker), one reader (the event
// loop), one mutex and one condition variable.
//
// Buffers: the ring owns its frames, made by the component's surface. A slot
// is the worker's from the moment it is free until it is pushed; then it is
// the reader's: peek() gives the next picture not yet on view, and next()
// says that it is on view now. The pictures shown before it stay the
// reader's until it hands them back, oldest first (releaseBehind), once the
// X server has read them: a put does not wait for the server.
//
// Threads: everything here belongs to the event loop; the worker only reads
// pictures, through the movie-file service, which lets one thread besides
// the event loop do that. While the worker runs, the event loop reads no
// picture of the movie itself; stop() returns once the thread has ended
// (after at most the picture it is reading), and then it may. A queue is
// destroyed stopped, on the event loop, while its display is open.
//
// Skipping: a picture whose next one the playback clock has passed is never
// read into a buffer: the worker goes on with the one due now
// (tqdraw::frameToShow, by the track's presentation times and the clock the
// ticks follow), decoding the ones between without converting.
//
// The end: the worker stops at the end of the track, which it reports
// (endedAt), or after a picture that could not be read, which it pushes
// marked unread.
//
// Seeks: seek() hands the worker a picture to jump to, the newest winning:
// the pictures ready and not yet on view are dropped, a jump under way to an
// older target stops between two pictures, and no picture read for an older
// one is pushed. The jump's picture comes first, then the worker reads on
// from it, or, for a component that is not playing, waits there until
// goOn(). Nothing is late while the jump is on its way (no clock).
//
// Steps: step() is a jump that reads the pictures from `keepFrom` to its
// target one after another (the first reached as a jump reaches its
// picture, the rest each decoded), keeping a copy of each in a store, so
// that stepping back among them is a copy; a newer jump stops it between
// two pictures.
//
// Waking: after each push, a byte goes into a pipe whose read end (wakeFd)
// the event loop watches; the reader never waits on the worker.
//
// Fork: around every fork (pthread_atfork) each worker is parked between two
// pictures, holding no lock of ours or of FFmpeg's; a forked process has no
// worker and touches none of this. A jump gives way to a fork between two
// pictures.

#include "TqKeptPictures.h"
#include "TqMovieDraw.h"
#include "TqPlaybackClock.h"
#include "TqSchedule.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tqdraw {

class TQ_EXPORT FrameQueue {
public:
    struct Picture {
        int index = -1;
        bool read = false;  // false: reading it failed, and the worker has stopped
        Frame* frame = nullptr;
    };

    // At least two frames, all of one size: the pictures are read scaled to it.
    explicit FrameQueue(std::vector<std::unique_ptr<Frame>> frames);
    ~FrameQueue();
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    // Starts reading `imageTrack` from picture `first` of `schedule` on (its
    // track), up to picture `stopAt` at most, every buffer free; false when
    // no thread can be had.
    bool start(const Schedule& schedule, int first, int stopAt);
    // Jumps to picture `target` of `schedule`, started afresh if no worker
    // runs; with readOn, reads on after it up to `stopAt`. False when no
    // thread can be had.
    bool seek(const Schedule& schedule, int target, int stopAt, bool readOn);
    // Jumps to picture `target` of `schedule` for a step, reading and
    // keeping in `kept` (which outlives the queue) every picture from
    // `keepFrom` to it, and waits there until goOn().
    bool step(const Schedule& schedule, int target, int keepFrom, KeptPictures* kept);
    // A worker that waits after a jump's picture reads on, by this schedule.
    void goOn(const Schedule& schedule, int stopAt);
    // Ends the worker and waits for it (a jump stops between two pictures);
    // every buffer is free again.
    void stop();
    bool running() const { return _thread.joinable(); }
    // Whether seek() reaches the worker as it runs, rather than starting one
    // afresh (which frees every buffer).
    bool takesJumps();
    // One of its buffers, all alike.
    const Frame& frame() const { return *_slots.front().frame; }

    // The clock the worker skips by, the component's own, which outlives the
    // queue: picture k is due when it reaches tqp::frameTime(k). Until it is
    // set, and after a stop, nothing is late.
    void setClock(PlaybackClock* clock);

    // The next picture not yet on view, or null when none is ready.
    const Picture* peek();
    // The picture peek() gave is on view now (or dropped).
    void next();
    // The last picture next() put on view, while the worker holds it; null
    // when there is none.
    const Picture* onView();
    // The oldest picture shown before the one on view, still held; null
    // when there is none.
    const Frame* behind();
    // Hands that picture back to the worker.
    void releaseBehind();

    // Where the worker met the end of the track (the frame count), once it
    // has and every picture before it was pushed; -1 before.
    int endedAt();
    // The picture after the last one the worker read (where the movie-file
    // service decodes on without seeking), also once stopped; the first
    // picture asked for before it read any.
    int readTo();

    // Readable after a push and at the end; drain() empties it.
    int wakeFd() const { return _wake[0]; }
    void drain();

private:
    struct Slot {
        std::unique_ptr<Frame> frame;
        int index = -1;
        bool read = false;
    };

    // What the worker is to read: set by start, seek and goOn.
    struct Plan {
        Schedule schedule;
        int first = 0;  // the picture to read next: a jump's target
        int stopAt = 0;
        bool jump = false;
        bool readOn = true;
        unsigned serial = 0;  // of the newest jump
        int keepFrom = -1;    // a step's: the first picture read and kept; -1 for a jump
        KeptPictures* kept = nullptr;
    };
    struct JumpOf {
        FrameQueue* queue;
        unsigned serial;
    };

    bool post(const Plan& jump);
    bool launch();
    void run();
    Slot* awaitWork(Plan* plan, int* n);
    int readPicture(const Plan& plan, int n, Frame& f);
    int readKeeping(const Plan& plan, int n, Frame& f);
    static bool jumpStale(void* jump);
    bool push(int n, bool read, unsigned serial);
    void wake();
    bool end(int at, unsigned serial);
    int skipLate(const Schedule& schedule, int n, int stopAt) const;

    std::vector<Slot> _slots;
    Picture _peeked;
    std::mutex _mutex;
    std::condition_variable _cond;
    int _rindex = 0;
    int _windex = 0;
    int _size = 0;
    int _shown = 0;  // pictures at _rindex on that were shown and are still held
    Picture _seen;
    bool _abort = false;
    bool _exited = false;  // the worker met the end or a failure and returned
    Plan _plan;
    int _endedAt = -1;
    int _readTo = 0;
    std::atomic<PlaybackClock*> _clock{nullptr};
    std::thread _thread;
    int _wake[2] = {-1, -1};

    // Held while the worker reads a picture; the fork handlers take it.
    std::mutex _step;
    std::atomic<bool> _forkWaits{false};
    friend struct ForkParking;
};

}  // namespace tqdraw

#endif
