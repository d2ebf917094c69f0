#ifndef TQ_PROCESS_H
#define TQ_PROCESS_H

// Process services for the audio process of a playing component.
//
// startSharedProcess forks: the child is a copy of the application (its own
// thread-local storage and allocator state, so nothing the application goes
// on using is disturbed), runs entry(arg) and ends with _exit(0) without exit
// handlers, stdio flushes or static destructors. SIGKILL ends it and waitpid
// reaps it. What the child must see change while it runs lives in a
// SharedFlag; everything else it reads must not change until it has ended.
//
// Called from the application's event-loop thread.

#include "TqExport.h"

#include <sys/types.h>

namespace tqp {

// Every sharing option: address space, open files and the other attributes.
constexpr unsigned SHARE_ALL = 0x7f;

// The child's process id, or -1 when it cannot be started. A forked child
// always has what every sharing option of shareMask asks for (a copy of the
// address space, the open files and the other attributes), so the mask
// changes nothing.
TQ_EXPORT pid_t startSharedProcess(void (*entry)(void*), unsigned shareMask, void* arg);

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

}  // namespace tqp

#endif
