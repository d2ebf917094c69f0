#ifndef TQ_PROCESS_H
#define TQ_PROCESS_H

// Process services for the audio process of a playing component.
//
// startSharedProcess forks: the child is a copy of the application (its own
// thread-local storage and allocator state, so nothing the application goes
// on using is disturbed), runs entry(arg) and ends with _exit(0) without exit
// handlers, stdio flushes or static destructors. An exception that escapes
// entry ends the child with _exit(EXIT_FAILURE): it never unwinds into the
// application's code that called startSharedProcess. SIGKILL ends the child.
// What the child must see change while it runs lives in a SharedFlag;
// everything else it reads must not change until it has ended.
//
// Reaping: every child must be reaped by exactly one of waitProcess (blocks
// until it ends), waitProcessFor (blocks until it ends or a deadline passes,
// then kills it) or pollProcess (never blocks). All three retry when a signal
// handler interrupts them, so a child is never left a zombie because of a
// signal. A child left to end by itself while the event loop goes on is reaped
// by calling pollProcess from an Xt timer until it reports the end: the
// service installs no SIGCHLD handler and starts no thread of its own, so the
// application's own signal handling and waits are left alone.
//
// Forking with worker threads: fork copies only the calling thread, so a lock
// held by another thread at that moment would stay locked for good in the
// child. A service that runs threads of its own registers pthread_atfork
// handlers that park them where they hold no lock the child could need (the
// movie-file service does so for its index workers).
//
// All of these are called from the application's event-loop thread.

#include "TqExport.h"

#include <cstdint>
#include <sys/types.h>

namespace tqp {

// Every sharing option: address space, open files and the other attributes.
constexpr unsigned SHARE_ALL = 0x7f;

// The child's process id, or -1 when it cannot be started. A forked child
// always has what every sharing option of shareMask asks for (a copy of the
// address space, the open files and the other attributes), so the mask
// changes nothing.
TQ_EXPORT pid_t startSharedProcess(void (*entry)(void*), unsigned shareMask, void* arg);

// Waits for child pid to end and reaps it. 0 and its wait status in *status
// (when not null); -1 when pid is not an unreaped child of this process.
TQ_EXPORT int waitProcess(pid_t pid, int* status);

// Waits at most timeoutMs milliseconds for child pid to end; past that it is
// sent SIGKILL and reaped. 0 when it ended by itself, 1 when it was killed,
// -1 when pid is not an unreaped child; *status (when not null) gets the wait
// status. Returns once the child is reaped.
TQ_EXPORT int waitProcessFor(pid_t pid, long timeoutMs, int* status);

// Reaps child pid if it has ended, without blocking: 1 and its wait status in
// *status (when not null) when it was reaped now, 0 while it still runs, -1
// when pid is not an unreaped child (for instance, one already reaped).
TQ_EXPORT int pollProcess(pid_t pid, int* status);

// The calling process is sent SIGHUP when its parent exits (at once, when the
// parent is already gone). Meant for a child of startSharedProcess: the
// kernel's request follows the thread that forked it, so start the process
// from the thread that lives as long as the application (its event loop).
// 0 on success, -1 on failure.
TQ_EXPORT int requestHangupOnParentExit();

// A Boolean that a process forked after its construction sees change: it lives
// in a shared anonymous mapping of its own, released by the destructor. The
// constructor throws std::bad_alloc when no mapping can be had. Reads and
// writes are atomic.
class TQ_EXPORT SharedFlag {
public:
    SharedFlag();
    ~SharedFlag();
    SharedFlag(const SharedFlag&) = delete;
    SharedFlag& operator=(const SharedFlag&) = delete;

    SharedFlag& operator=(bool value);
    operator bool() const;

private:
    volatile int* _cell;
};

// A few 64-bit integers that a process forked after their construction sees
// change, in one shared anonymous mapping released by the destructor. The
// constructor throws std::bad_alloc when no mapping can be had. Each load and
// store is atomic; cells start at 0; an index out of range reads 0 and
// stores nothing.
class TQ_EXPORT SharedCells {
public:
    explicit SharedCells(int count);
    ~SharedCells();
    SharedCells(const SharedCells&) = delete;
    SharedCells& operator=(const SharedCells&) = delete;

    int64_t load(int i) const;
    void store(int i, int64_t value);

private:
    int64_t* _cells;
    int _count;
};

// A reading of a time that a process forked after its construction publishes
// and the others read whole: the time (ms) and the monotonic time (ms) at
// which it held, or that the publisher has ended. It lives in a shared
// anonymous mapping of its own, released by the destructor; the constructor
// throws std::bad_alloc when no mapping can be had. One publisher at a time;
// any number of readers, in any thread or process, never blocked by it.
class TQ_EXPORT SharedTime {
public:
    enum State { NONE, SET, ENDED };

    SharedTime();
    ~SharedTime();
    SharedTime(const SharedTime&) = delete;
    SharedTime& operator=(const SharedTime&) = delete;

    // `epoch` tells readings of one timeline from another's (a publisher that
    // jumped elsewhere in the sound starts a new one); `speed` is how fast the
    // time runs at that moment, in ms per ms (kept to a millionth).
    void publish(double timeMs, double atMs, unsigned epoch = 0, double speed = 1);
    // No more readings will come.
    void end();
    // Back to NONE, the serial numbers starting again from 1, before a new
    // publisher starts.
    void clear();
    // The state; with SET (and ENDED after a reading), the latest reading,
    // its serial number (from 1), which changes with every reading, and its
    // epoch (when `epoch` is not null) and speed (when `speed` is not null;
    // 1 before any reading).
    State read(double* timeMs, double* atMs, unsigned* serial, unsigned* epoch = nullptr,
               double* speed = nullptr) const;

private:
    struct Cell;
    void write(State state, double timeMs, double atMs, unsigned epoch, double speed);
    Cell* _cell;
};

}  // namespace tqp

#endif
