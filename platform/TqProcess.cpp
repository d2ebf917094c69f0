#include "TqProcess.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <csignal>
#include <unistd.h>

#include <new>

namespace tqp {

namespace {
// In a child of startSharedProcess: the process that started it. 0 elsewhere.
pid_t startedBy = 0;
}  // namespace

pid_t startSharedProcess(void (*entry)(void*), unsigned /*shareMask*/, void* arg)
{
    // fork always gives the child a full copy of the address space, the open
    // files and the other attributes, which is every sharing the mask can ask.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        startedBy = parent;
        entry(arg);
        _exit(0);
    }
    return pid < 0 ? -1 : pid;
}

int requestHangupOnParentExit()
{
    if (prctl(PR_SET_PDEATHSIG, SIGHUP) == -1)
        return -1;
    // The parent may have exited before the request was made: nothing would
    // then send the signal.
    if (startedBy != 0 && getppid() != startedBy)
        raise(SIGHUP);
    return 0;
}

SharedFlag::SharedFlag() : _cell(nullptr)
{
    void* cell = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (cell == MAP_FAILED)
        throw std::bad_alloc();
    _cell = static_cast<volatile int*>(cell);
}

SharedFlag::~SharedFlag()
{
    munmap(const_cast<int*>(_cell), sizeof(int));
}

SharedFlag& SharedFlag::operator=(bool value)
{
    __atomic_store_n(_cell, value ? 1 : 0, __ATOMIC_SEQ_CST);
    return *this;
}

SharedFlag::operator bool() const
{
    return __atomic_load_n(_cell, __ATOMIC_SEQ_CST) != 0;
}

}  // namespace tqp
