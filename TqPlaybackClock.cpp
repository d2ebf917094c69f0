/*
 * Maps monotonic time to movie time as monotonic time plus _drift, and, when a shared sound time
 * is given, follows the sound's readings of what has been heard. Until the first reading arrives
 * the clock waits: at reports 0 and monotonicFor returns the monotonic time unchanged; it starts
 * anyway when the sound ends or START_WAIT_MS passes. take sets the drift from the first reading,
 * then slews it by at most SLEW per ms elapsed, and drops the sound if it runs too far ahead. Each
 * public method holds _lock.
 */
#include "TqPlaybackClock.h"

#include <algorithm>

namespace tqdraw {

void PlaybackClock::start(double nowMs, const tqp::SharedTime* sound)
{
    std::lock_guard<std::mutex> l(_lock);
    _sound = sound;
    _serial = 0;
    _drift = -nowMs;
    _startedAt = nowMs;
    _waiting = sound != nullptr;
}

void PlaybackClock::dropSound(double nowMs)
{
    std::lock_guard<std::mutex> l(_lock);
    if (_waiting)
        _drift = -nowMs;
    _sound = nullptr;
    _waiting = false;
}

double PlaybackClock::at(double monoMs)
{
    std::lock_guard<std::mutex> l(_lock);
    follow(monoMs);
    return _waiting ? 0 : monoMs + _drift;
}

bool PlaybackClock::waiting()
{
    std::lock_guard<std::mutex> l(_lock);
    return _waiting;
}

double PlaybackClock::monotonicFor(double movieMs, double monoMs)
{
    std::lock_guard<std::mutex> l(_lock);
    follow(monoMs);
    return _waiting ? monoMs : movieMs - _drift;
}

// Takes the sound's newest reading, if any; starts a clock that waited in vain.
void PlaybackClock::follow(double monoMs)
{
    if (!_sound)
        return;
    double heardMs = 0;
    double atMs = 0;
    unsigned serial = 0;
    const tqp::SharedTime::State state = _sound->read(&heardMs, &atMs, &serial);
    if (state != tqp::SharedTime::NONE && serial != 0 && serial != _serial) {
        _serial = serial;
        take(heardMs, atMs);
    }
    // A clock that starts this way counts movie time from 0 at this moment.
    if (_waiting && (state == tqp::SharedTime::ENDED || monoMs - _startedAt > START_WAIT_MS)) {
        _waiting = false;
        _drift = -monoMs;  // time 0 now
    }
}

void PlaybackClock::take(double heardMs, double atMs)
{
    if (_waiting) {
        _waiting = false;
        // The first reading starts the clock where the sound was heard, but no later than the time
        // spent waiting: heard 30 at 100 after a start at 40 gives min(30, 60) - 100 = -70, so
        // movie time at 100 is 30.
        _drift = std::min(heardMs, atMs - _startedAt) - atMs;
        _firstHeard = atMs + _drift;
        _firstAt = _lastAt = atMs;
        return;
    }
    const double since = atMs - _firstAt;
    if (heardMs - _firstHeard - since > SLEW * since + AHEAD_MS) {
        _sound = nullptr;  // not played in time: the monotonic clock goes on
        return;
    }
    _drift += std::min(heardMs - atMs - _drift, SLEW * std::max(atMs - _lastAt, 0.0));
    _lastAt = atMs;
}

}  // namespace tqdraw
