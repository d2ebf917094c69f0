#include "TqPlaybackClock.h"

#include <algorithm>

namespace tqdraw {

void PlaybackClock::start(double nowMs, const tqp::SharedTime* sound, double fromMs, unsigned epoch)
{
    std::lock_guard<std::mutex> l(_lock);
    _sound = sound;
    _serial = 0;
    _epoch = epoch;
    _fromMs = fromMs;
    _drift = fromMs - nowMs;
    _startedAt = nowMs;
    _waiting = sound != nullptr;
    _paused = false;
}

void PlaybackClock::dropSound(double nowMs)
{
    std::lock_guard<std::mutex> l(_lock);
    if (_waiting)
        _drift = _fromMs - nowMs;
    _sound = nullptr;
    _waiting = false;
}

void PlaybackClock::pause(double nowMs)
{
    std::lock_guard<std::mutex> l(_lock);
    if (_paused)
        return;
    follow(nowMs);
    _pausedAt = _waiting ? _fromMs : nowMs + _drift;
    _paused = true;
}

void PlaybackClock::resume(double nowMs)
{
    std::lock_guard<std::mutex> l(_lock);
    if (!_paused)
        return;
    _paused = false;
    _drift = _pausedAt - nowMs;
    _lastAt = nowMs;  // a reading after the pause slews from here
    if (_waiting) {
        _fromMs = _pausedAt;
        _startedAt = nowMs;  // the sound gets its whole wait again
    }
}

double PlaybackClock::at(double monoMs)
{
    std::lock_guard<std::mutex> l(_lock);
    if (_paused)
        return _pausedAt;
    follow(monoMs);
    return _waiting ? _fromMs : monoMs + _drift;
}

bool PlaybackClock::waiting()
{
    std::lock_guard<std::mutex> l(_lock);
    return _waiting;
}

double PlaybackClock::monotonicFor(double movieMs, double monoMs)
{
    std::lock_guard<std::mutex> l(_lock);
    if (_paused)
        return monoMs;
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
    unsigned epoch = 0;
    const tqp::SharedTime::State state = _sound->read(&heardMs, &atMs, &serial, &epoch);
    if (state != tqp::SharedTime::NONE && serial != 0 && serial != _serial && epoch == _epoch) {
        _serial = serial;
        take(heardMs, atMs);
    }
    if (_waiting && (state == tqp::SharedTime::ENDED || monoMs - _startedAt > START_WAIT_MS)) {
        _waiting = false;
        _drift = _fromMs - monoMs;  // the start time now
    }
}

void PlaybackClock::take(double heardMs, double atMs)
{
    if (_waiting) {
        _waiting = false;
        _drift = std::min(heardMs, _fromMs + atMs - _startedAt) - atMs;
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
