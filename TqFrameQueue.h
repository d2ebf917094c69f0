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
// Waking: after each push, a byte goes into a pipe whose read end (wakeFd)
// the event loop watches; the reader never waits on the worker.
//
// Fork: around every fork (pthread_atfork) each worker is parked between two
// pictures, holding no lock of ours or of FFmpeg's; a forked process has no
// worker and touches none of this.

#include "TqMovieDraw.h"
#include "TqPlaybackClock.h"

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
    // Ends the worker and waits for it; every buffer is free again.
    void stop();
    bool running() const { return _thread.joinable(); }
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

    void run(Schedule schedule, int first, int stopAt);
    Slot* peekWritable();
    void push();
    void wake();
    void end(int at);
    int skipLate(const Schedule& schedule, int n, int stopAt) const;

    std::vector<Slot> _slots;
    Picture _peeked;
    std::mutex _mutex;
    std::condition_variable _cond;
    int _rindex = 0;
    int _windex = 0;
    int _size = 0;
    int _shown = 0;  // pictures at _rindex on that were shown and are still held
    bool _abort = false;
    int _endedAt = -1;
    int _readTo = 0;
    std::atomic<PlaybackClock*> _clock{nullptr};
    std::thread _thread;
    int _wake[2] = {-1, -1};

    // Held while the worker reads a picture; the fork handlers take it.
    std::mutex _step;
    friend struct ForkParking;
};

}  // namespace tqdraw

#endif
