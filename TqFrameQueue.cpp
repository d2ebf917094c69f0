#include "TqFrameQueue.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>

namespace tqdraw {

// Every worker that runs, parked around a fork. The registry's lock is held
// from before the fork until after it, and each worker's step lock with it.
// These handlers are registered after the movie-file service's (a queue only
// runs over an open movie), so they run before its own in the parent: a
// worker that holds its step lock and waits for the service's lock gets it.
struct ForkParking {
    static std::mutex& lock()
    {
        static std::mutex m;
        return m;
    }
    static std::set<FrameQueue*>& running()
    {
        static std::set<FrameQueue*> s;
        return s;
    }
    static void prepare()
    {
        lock().lock();
        for (FrameQueue* q : running())
            q->_step.lock();
    }
    static void release()
    {
        for (FrameQueue* q : running())
            q->_step.unlock();
        lock().unlock();
    }
    static void enter(FrameQueue* q)
    {
        static const bool registered = pthread_atfork(prepare, release, release) == 0;
        (void)registered;
        std::lock_guard<std::mutex> l(lock());
        running().insert(q);
    }
    static void leave(FrameQueue* q)
    {
        std::lock_guard<std::mutex> l(lock());
        running().erase(q);
    }
};

FrameQueue::FrameQueue(std::vector<std::unique_ptr<Frame>> frames)
{
    _slots.resize(frames.size());
    for (size_t i = 0; i < frames.size(); ++i)
        _slots[i].frame = std::move(frames[i]);
    if (pipe2(_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        _wake[0] = _wake[1] = -1;
}

FrameQueue::~FrameQueue()
{
    stop();
    for (int fd : _wake)
        if (fd >= 0)
            close(fd);
}

bool FrameQueue::start(const Schedule& schedule, int first, int stopAt)
{
    stop();
    if (_slots.size() < 2 || _wake[1] < 0)
        return false;
    _rindex = _windex = _size = _shown = 0;
    _abort = false;
    _endedAt = -1;
    _readTo = first;
    drain();
    ForkParking::enter(this);
    // The worker takes no signal meant for the application.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        _thread = std::thread(&FrameQueue::run, this, schedule, first, stopAt);
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!_thread.joinable())
        ForkParking::leave(this);
    return _thread.joinable();
}

void FrameQueue::stop()
{
    if (!_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> l(_mutex);
        _abort = true;
    }
    _cond.notify_all();
    _thread.join();
    ForkParking::leave(this);
    _rindex = _windex = _size = _shown = 0;
    _clock = nullptr;
    drain();
}

void FrameQueue::setClock(PlaybackClock* clock) { _clock = clock; }

const FrameQueue::Picture* FrameQueue::peek()
{
    std::lock_guard<std::mutex> l(_mutex);
    if (_size - _shown <= 0)
        return nullptr;
    const Slot& s = _slots[size_t((_rindex + _shown) % int(_slots.size()))];
    _peeked = Picture{s.index, s.read, s.frame.get()};
    return &_peeked;
}

void FrameQueue::next()
{
    std::lock_guard<std::mutex> l(_mutex);
    ++_shown;
}

const Frame* FrameQueue::behind()
{
    std::lock_guard<std::mutex> l(_mutex);
    return _shown >= 2 ? _slots[size_t(_rindex)].frame.get() : nullptr;
}

void FrameQueue::releaseBehind()
{
    {
        std::lock_guard<std::mutex> l(_mutex);
        if (_shown < 2)
            return;
        _rindex = (_rindex + 1) % int(_slots.size());
        --_size;
        --_shown;
    }
    _cond.notify_one();
}

void FrameQueue::drain()
{
    char buf[64];
    while (_wake[0] >= 0 && read(_wake[0], buf, sizeof buf) > 0) {
    }
}

// A free slot, once there is one; null once stopped.
FrameQueue::Slot* FrameQueue::peekWritable()
{
    std::unique_lock<std::mutex> l(_mutex);
    _cond.wait(l, [this] { return _size < int(_slots.size()) || _abort; });
    return _abort ? nullptr : &_slots[size_t(_windex)];
}

void FrameQueue::push()
{
    {
        std::lock_guard<std::mutex> l(_mutex);
        _readTo = _slots[size_t(_windex)].index + 1;
        _windex = (_windex + 1) % int(_slots.size());
        ++_size;
    }
    wake();
}

void FrameQueue::end(int at)
{
    {
        std::lock_guard<std::mutex> l(_mutex);
        _endedAt = at;
    }
    wake();
}

int FrameQueue::readTo()
{
    std::lock_guard<std::mutex> l(_mutex);
    return _readTo;
}

int FrameQueue::endedAt()
{
    std::lock_guard<std::mutex> l(_mutex);
    return _endedAt;
}

void FrameQueue::wake()
{
    const char byte = 1;
    ssize_t written = write(_wake[1], &byte, 1);  // a full pipe already wakes the reader
    (void)written;
}

int FrameQueue::skipLate(const Schedule& schedule, int n, int stopAt) const
{
    PlaybackClock* clock = _clock;
    if (!clock)
        return n;
    return frameToShow(schedule, n, stopAt, clock->at(monotonicMs()));
}

// Picture k of the schedule is the track's frame schedule.frame(k); the
// pictures go on across passes up to `stopAt`, or the track's end when it
// has one pass.
void FrameQueue::run(Schedule schedule, int first, int stopAt)
{
    void* imageTrack = schedule.imageTrack;
    for (int n = first;; ++n) {
        Slot* slot = peekWritable();
        if (!slot)
            return;
        std::lock_guard<std::mutex> parked(_step);
        n = skipLate(schedule, n, stopAt);
        int complete = 0;
        if (n >= stopAt || (schedule.passFrames == 0 && n >= tqp::trackLengthSoFar(imageTrack, &complete) && complete)) {
            end(n);
            return;
        }
        Frame& f = *slot->frame;
        const bool read =
            tqp::readFrameScaled(imageTrack, schedule.frame(n), f.layout(), f.width(), f.height(), f.stride(),
                                 f.size(), f.pixels()) == 0;
        if (!read && schedule.passFrames == 0 && n >= tqp::trackLengthSoFar(imageTrack, &complete) && complete) {
            end(n);  // the end of a track whose count was not known yet
            return;
        }
        slot->index = n;
        slot->read = read;
        push();
        if (!read)
            return;
    }
}

}  // namespace tqdraw
