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
    _rate = _speed;
    _drift = fromMs - nowMs * _rate;
    _startedAt = nowMs;
    _waiting = sound != nullptr;
    _paused = false;
}

void PlaybackClock::dropSound(double nowMs)
{
    std::lock_guard<std::mutex> l(_lock);
    if (_waiting)
        _drift = _fromMs - nowMs * _rate;
    _sound = nullptr;
    _waiting = false;
    runAt(nowMs, _speed);
}

void PlaybackClock::setSpeed(double nowMs, double speed)
{
    std::lock_guard<std::mutex> l(_lock);
    _speed = speed;
    if (_sound)
        return;  // the sound's readings say when it is heard at this speed
    if (_paused)
        _rate = speed;  // resume() runs on from the time held
    else
        runAt(nowMs, speed);
}

// Runs at `rate` from monoMs on, the time going on from where it is there.
void PlaybackClock::runAt(double monoMs, double rate)
{
    if (rate == _rate)
        return;
    if (!_waiting)
        _drift = monoMs * _rate + _drift - monoMs * rate;
    _rate = rate;
}

void PlaybackClock::pause(double nowMs)
{
    std::lock_guard<std::mutex> l(_lock);
    if (_paused)
        return;
    follow(nowMs);
    _pausedAt = _waiting ? _fromMs : nowMs * _rate + _drift;
    _paused = true;
}

void PlaybackClock::resume(double nowMs)
{
    std::lock_guard<std::mutex> l(_lock);
    if (!_paused)
        return;
    _paused = false;
    _drift = _pausedAt - nowMs * _rate;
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
    return _waiting ? _fromMs : monoMs * _rate + _drift;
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
    return _waiting ? monoMs : (movieMs - _drift) / _rate;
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
    double speed = 1;
    const tqp::SharedTime::State state = _sound->read(&heardMs, &atMs, &serial, &epoch, &speed);
    if (state != tqp::SharedTime::NONE && serial != 0 && serial != _serial && epoch == _epoch) {
        _serial = serial;
        take(heardMs, atMs, speed);
    }
    if (_waiting && (state == tqp::SharedTime::ENDED || monoMs - _startedAt > START_WAIT_MS)) {
        _waiting = false;
        _rate = _speed;
        _drift = _fromMs - monoMs * _rate;  // the start time now
    }
}

void PlaybackClock::take(double heardMs, double atMs, double speed)
{
    if (_waiting) {
        _waiting = false;
        _rate = speed;
        _drift = std::min(heardMs, _fromMs + atMs * _rate - _startedAt * _rate) - atMs * _rate;
        _firstHeard = atMs * _rate + _drift;
        _firstAt = _lastAt = atMs;
        return;
    }
    if (speed != _rate) {
        // Heard at another speed from here on: how far the sound runs ahead is judged afresh.
        runAt(atMs, speed);
        _firstHeard = atMs * _rate + _drift;
        _firstAt = atMs;
    }
    const double since = atMs - _firstAt;
    if (heardMs - _firstHeard - since * _rate > SLEW * since + AHEAD_MS) {
        _sound = nullptr;  // not played in time: the monotonic clock goes on
        runAt(atMs, _speed);
        return;
    }
    _drift += std::min(heardMs - atMs * _rate - _drift, SLEW * std::max(atMs - _lastAt, 0.0));
    _lastAt = atMs;
}

}  // namespace tqdraw
