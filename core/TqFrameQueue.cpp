#include "TqFrameQueue.h"

#include "TqPictureRead.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
            q->_forkWaits = true;  // a jump under way gives way at its next picture
        for (FrameQueue* q : running())
            q->_step.lock();
    }
    static void release()
    {
        for (FrameQueue* q : running()) {
            q->_step.unlock();
            q->_forkWaits = false;
        }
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
    Plan plan;
    plan.schedule = schedule;
    plan.first = first;
    plan.stopAt = stopAt;
    plan.serial = _plan.serial;
    _plan = plan;
    return launch();
}

bool FrameQueue::seek(const Schedule& schedule, int target, int stopAt, bool readOn)
{
    Plan jump;
    jump.schedule = schedule;
    jump.first = target;
    jump.stopAt = stopAt;
    jump.readOn = readOn;
    return post(jump);
}

bool FrameQueue::step(const Schedule& schedule, int target, int keepFrom, KeptPictures* kept)
{
    Plan jump;
    jump.schedule = schedule;
    jump.first = target;
    jump.stopAt = target + 1;
    jump.readOn = false;
    jump.keepFrom = std::min(keepFrom, target);
    jump.kept = kept;
    return post(jump);
}

// Hands the worker a jump, the newest, started afresh if none runs.
bool FrameQueue::post(const Plan& jump)
{
    bool alive;
    {
        std::lock_guard<std::mutex> l(_mutex);
        const unsigned serial = _plan.serial + 1;
        _plan = jump;
        _plan.jump = true;
        _plan.serial = serial;
        // A worker that has not said it stops takes the jump: it says so
        // under this lock, where it also sees whether a newer jump came.
        alive = running() && !_exited;
        if (alive) {
            // The pictures not yet on view were read for an older target.
            _size = _shown;
            _windex = (_rindex + _shown) % int(_slots.size());
            _endedAt = -1;
            _readTo = jump.first;
            _clock = nullptr;
        }
    }
    if (alive) {
        _cond.notify_all();
        return true;
    }
    stop();
    return launch();
}

bool FrameQueue::takesJumps()
{
    std::lock_guard<std::mutex> l(_mutex);
    return running() && !_exited;
}

void FrameQueue::goOn(const Schedule& schedule, int stopAt)
{
    {
        std::lock_guard<std::mutex> l(_mutex);
        _plan.schedule = schedule;
        _plan.stopAt = stopAt;
        _plan.readOn = true;
    }
    _cond.notify_all();
}

// Starts the worker on the plan, every buffer free.
bool FrameQueue::launch()
{
    if (_slots.size() < 2 || _wake[1] < 0)
        return false;
    _rindex = _windex = _size = _shown = 0;
    _abort = false;
    _exited = false;
    _endedAt = -1;
    _readTo = _plan.first;
    drain();
    ForkParking::enter(this);
    // The worker takes no signal meant for the application.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        _thread = std::thread(&FrameQueue::run, this);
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

const FrameQueue::Picture* FrameQueue::onView()
{
    std::lock_guard<std::mutex> l(_mutex);
    if (_shown <= 0)
        return nullptr;
    const Slot& s = _slots[size_t((_rindex + _shown - 1) % int(_slots.size()))];
    _seen = Picture{s.index, s.read, s.frame.get()};
    return &_seen;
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

// The slot to read picture *n into, once there is one and something to
// read: a newer jump (whose target *n becomes), or the pictures after the
// last. The plan follows the latest goOn. Null once stopped.
FrameQueue::Slot* FrameQueue::awaitWork(Plan* plan, int* n)
{
    std::unique_lock<std::mutex> l(_mutex);
    for (;;) {
        if (_abort)
            return nullptr;
        if (_plan.serial != plan->serial) {
            *plan = _plan;
            *n = plan->first;
        } else {
            plan->schedule = _plan.schedule;
            plan->stopAt = _plan.stopAt;
            plan->readOn = _plan.readOn;
        }
        if ((plan->jump || plan->readOn) && _size < int(_slots.size()))
            return &_slots[size_t(_windex)];
        _cond.wait(l);
    }
}

// Pushes picture n into the slot awaitWork gave, unless a newer jump came
// since (whose target the picture is not).
bool FrameQueue::push(int n, bool read, unsigned serial)
{
    {
        std::lock_guard<std::mutex> l(_mutex);
        if (serial != _plan.serial)
            return false;
        Slot& s = _slots[size_t(_windex)];
        s.index = n;
        s.read = read;
        _readTo = n + 1;
        _windex = (_windex + 1) % int(_slots.size());
        ++_size;
        _exited = _exited || !read;  // the worker stops after a picture it could not read
    }
    wake();
    return true;
}

// The worker met the end at picture `at` of the jump `serial` and stops;
// false, and it goes on, when a newer jump came meanwhile.
bool FrameQueue::end(int at, unsigned serial)
{
    {
        std::lock_guard<std::mutex> l(_mutex);
        if (serial != _plan.serial)
            return false;
        _endedAt = at;
        _exited = true;
    }
    wake();
    return true;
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
void FrameQueue::run()
{
    struct Exit {
        FrameQueue* q;
        ~Exit()
        {
            std::lock_guard<std::mutex> l(q->_mutex);
            q->_exited = true;
        }
    } exit{this};
    Plan plan;
    int n;
    {
        std::lock_guard<std::mutex> l(_mutex);
        plan = _plan;
        n = plan.first;
    }
    for (;; ++n) {
        Slot* slot = awaitWork(&plan, &n);
        if (!slot)
            return;
        std::lock_guard<std::mutex> parked(_step);
        const Schedule& schedule = plan.schedule;
        const int stopAt = plan.stopAt;
        void* imageTrack = schedule.imageTrack;
        if (!plan.jump)
            n = skipLate(schedule, n, stopAt);
        int complete = 0;
        if (n >= stopAt || (schedule.passFrames == 0 && n >= tqp::trackLengthSoFar(imageTrack, &complete) && complete)) {
            if (end(n, plan.serial))
                return;
            --n;  // a newer jump came: awaitWork takes it
            continue;
        }
        const int got = readPicture(plan, n, *slot->frame);
        const bool read = got == 0;
        if (!read && schedule.passFrames == 0 && n >= tqp::trackLengthSoFar(imageTrack, &complete) && complete) {
            // The end of a track whose count was not known yet.
            if (end(n, plan.serial))
                return;
            --n;
            continue;
        }
        if (got > 0 || !push(n, read, plan.serial)) {
            --n;  // a newer jump came: awaitWork takes it
            continue;
        }
        if (!read)
            return;
        plan.jump = false;
    }
}

// 0 once picture n is in f, -1 when it cannot be read, 1 when a newer jump
// or a stop came while it was on its way.
int FrameQueue::readPicture(const Plan& plan, int n, Frame& f)
{
    void* track = plan.schedule.imageTrack;
    const int frame = plan.schedule.frame(n);
    if (!plan.jump)
        return tqcore::readPicture(track, frame, f);
    if (plan.keepFrom >= 0)
        return readKeeping(plan, n, f);
    JumpOf jump{this, plan.serial};
    const tqp::ReadInterrupt interrupt{&FrameQueue::jumpStale, &jump};
    return tqcore::jumpToPicture(track, frame, f, &interrupt);
}

// A step's pictures, each read into f and kept, up to picture n, which
// stays in f. The first is reached as a seek reaches its picture (the
// pictures before it that nothing refers to are skipped); from there on
// each one is decoded, so that each kept is the decoder's.
int FrameQueue::readKeeping(const Plan& plan, int n, Frame& f)
{
    JumpOf jump{this, plan.serial};
    const tqp::ReadInterrupt interrupt{&FrameQueue::jumpStale, &jump};
    for (int k = plan.keepFrom; k <= n; ++k) {
        if (k > plan.keepFrom && jumpStale(&jump))
            return 1;
        const int frame = plan.schedule.frame(k);
        const int read = k == plan.keepFrom ? tqcore::jumpToPicture(plan.schedule.imageTrack, frame, f, &interrupt)
                                            : tqcore::readPicture(plan.schedule.imageTrack, frame, f);
        if (read != 0)
            return read;
        if (plan.kept)
            tqcore::keepPicture(*plan.kept, frame, f);
    }
    return 0;
}

// Between two pictures of a jump: gives way to a fork that waits for the
// step lock, then tells whether the jump is still wanted.
bool FrameQueue::jumpStale(void* arg)
{
    const JumpOf* jump = static_cast<const JumpOf*>(arg);
    FrameQueue* q = jump->queue;
    if (q->_forkWaits) {
        q->_step.unlock();
        while (q->_forkWaits)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        q->_step.lock();
    }
    std::lock_guard<std::mutex> l(q->_mutex);
    return q->_abort || q->_plan.serial != jump->serial;
}

}  // namespace tqdraw
