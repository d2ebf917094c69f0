#ifndef TQ_PLAYBACK_CLOCK_H
#define TQ_PLAYBACK_CLOCK_H

// The clock a playing component's pictures follow: the movie's time in ms,
// frame n being due when it reaches tqp::frameTime(n). It keeps a time as
// its drift against the monotonic clock (CLOCK_MONOTONIC, ms) when it was
// last set, so reading it costs one addition.
//
// With sound, the sound is the master: the time heard, as the audio process
// publishes it after every write (ms from frame 0's first sample, which the
// device's latency makes negative until that sample is heard). The first
// reading sets the time (never ahead of the monotonic time since start(): no
// sound is heard before it is written). Each later one sets it again: back
// at once (a slow device, or a sound that ran dry and restarted: the picture
// on view is held), forward by no more than SLEW of the time since the
// reading before (a fast device pulls the pictures along, and the clock never
// jumps ahead: no picture is skipped for a reading's jitter). Sound that runs
// ahead of the monotonic clock by more than SLEW of the time since its first
// reading and AHEAD_MS is not being played in time (a device that takes
// sound without playing it, as a null device does): the clock drops it.
// Until the first reading the clock holds at its start, so that the first
// picture stays on view until its sound is heard; an audio process that ends without a reading, or
// none within START_WAIT_MS, lets the monotonic clock start it. Readings
// that stop (the sound ended, failed or stalled, the process was killed or
// dropped) leave it running on the monotonic clock from where it was,
// without a jump. Without sound the monotonic clock runs it from time 0 at
// start().
//
// Speed: the time runs at the speed set (movie ms per monotonic ms) on the
// monotonic clock, and at the speed each reading of the sound says it is
// heard at while it follows the sound, so that a change of speed reaches the
// pictures when it reaches the ears. The drift is then the movie's time less
// the speed times the monotonic time.
//
// Threads: started and dropped on the event loop; read from any thread (the
// picture worker skips by it) under a lock of its own, held only while a
// reading is taken. It reads the sound's cell and never writes it.

#include "TqExport.h"
#include "TqProcess.h"

#include <mutex>

namespace tqdraw {

class TQ_EXPORT PlaybackClock {
public:
    static constexpr double START_WAIT_MS = 1000;
    static constexpr double SLEW = 0.1;
    static constexpr double AHEAD_MS = 50;

    // Time fromMs at monotonic time nowMs, following `sound` when not null:
    // its readings of `epoch` only (those of another are of sound that a jump
    // left behind).
    void start(double nowMs, const tqp::SharedTime* sound, double fromMs = 0, unsigned epoch = 0);
    // Holds the time where it is at monotonic time nowMs, readings ignored,
    // until resume(); the sound that follows picks up from there.
    void pause(double nowMs);
    void resume(double nowMs);
    // Stops following the sound at monotonic time nowMs, the time going on
    // from where it is (0, for a clock that waited).
    void dropSound(double nowMs);
    // The speed the monotonic clock runs it at from monotonic time nowMs on,
    // without a jump; 1 is the movie's own.
    void setSpeed(double nowMs, double speed);

    // The movie's time at monotonic time monoMs (not before the last reading).
    double at(double monoMs);
    // Whether it holds at 0, waiting for the sound's first reading.
    bool waiting();
    // The monotonic time at which it reaches movieMs, as it runs now; for a
    // clock that waits, monoMs.
    double monotonicFor(double movieMs, double monoMs);

private:
    void follow(double monoMs);
    void take(double heardMs, double atMs, double speed);
    void runAt(double monoMs, double rate);

    std::mutex _lock;
    const tqp::SharedTime* _sound = nullptr;
    unsigned _serial = 0;     // of the last reading taken
    double _drift = 0;        // movie time less _rate times the monotonic time
    double _rate = 1;         // movie ms per monotonic ms now
    double _speed = 1;        // the speed set, the rate without sound
    double _startedAt = 0;    // monotonic ms of start()
    double _firstHeard = 0;   // the sound's first reading taken, as set
    double _firstAt = 0;
    double _lastAt = 0;       // monotonic ms of the last reading taken
    double _fromMs = 0;       // the time start() set
    unsigned _epoch = 0;      // of the readings followed
    bool _waiting = false;
    bool _paused = false;
    double _pausedAt = 0;     // the time held while paused
};

}  // namespace tqdraw

#endif
