#include "TqProcess.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <new>

namespace tqp {

namespace {
// In a child of startSharedProcess: the process that started it. 0 elsewhere.
pid_t startedBy = 0;

// The child's whole life: nothing in it may return or unwind into the code
// that called startSharedProcess.
[[noreturn]] void runChild(pid_t parent, void (*entry)(void*), void* arg) noexcept
{
    try {
        startedBy = parent;
        entry(arg);
    } catch (...) {
        _exit(EXIT_FAILURE);
    }
    _exit(0);
}

int64_t nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void sleepMs(int64_t ms)
{
    const timespec t{time_t(ms / 1000), long(ms % 1000) * 1000000};
    nanosleep(&t, nullptr);  // an interrupted sleep is only a shorter one
}

// waitpid on one child, retried when a signal handler interrupts it: 1 when
// it was reaped, 0 when it still runs (WNOHANG), -1 when it is no child of
// ours. Never "any child": 0 and negative ids are refused.
int waitChild(pid_t pid, int* status, int options)
{
    if (pid <= 0)
        return -1;
    int st = 0;
    pid_t r;
    do
        r = waitpid(pid, &st, options);
    while (r < 0 && errno == EINTR);
    if (r != pid)
        return r == 0 ? 0 : -1;
    if (status)
        *status = st;
    return 1;
}

bool killedBySigkill(int status)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Longest sleep between two looks at a child that a bounded wait waits for.
constexpr int64_t MAX_POLL_MS = 20;

}  // namespace

pid_t startSharedProcess(void (*entry)(void*), unsigned /*shareMask*/, void* arg)
{
    // fork always gives the child a full copy of the address space, the open
    // files and the other attributes, which is every sharing the mask can ask.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0)
        runChild(parent, entry, arg);
    return pid < 0 ? -1 : pid;
}

int waitProcess(pid_t pid, int* status)
{
    return waitChild(pid, status, 0) == 1 ? 0 : -1;
}

int pollProcess(pid_t pid, int* status)
{
    return waitChild(pid, status, WNOHANG);
}

int waitProcessFor(pid_t pid, long timeoutMs, int* status)
{
    // Looked at with growing gaps (at most MAX_POLL_MS late): this needs no
    // SIGCHLD handler, which belongs to the application.
    int st = 0;
    const int64_t start = nowMs();
    const int64_t deadline = start + std::clamp<int64_t>(timeoutMs, 0, INT64_MAX - start);
    for (int64_t gap = 1;; gap = std::min(gap * 2, MAX_POLL_MS)) {
        const int r = pollProcess(pid, &st);
        if (r < 0)
            return -1;
        if (r == 1) {
            if (status)
                *status = st;
            return 0;
        }
        const int64_t left = deadline - nowMs();
        if (left <= 0)
            break;
        sleepMs(std::min(gap, left));
    }
    kill(pid, SIGKILL);
    if (waitProcess(pid, &st) != 0)
        return -1;
    if (status)
        *status = st;
    // It may have ended by itself between the last look and the kill.
    return killedBySigkill(st) ? 1 : 0;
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

SharedCells::SharedCells(int count) : _cells(nullptr), _count(count > 0 ? count : 0)
{
    void* cells = mmap(nullptr, sizeof(int64_t) * size_t(_count > 0 ? _count : 1), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (cells == MAP_FAILED)
        throw std::bad_alloc();
    _cells = static_cast<int64_t*>(cells);  // zero-filled
}

SharedCells::~SharedCells() { munmap(_cells, sizeof(int64_t) * size_t(_count > 0 ? _count : 1)); }

int64_t SharedCells::load(int i) const
{
    return i >= 0 && i < _count ? __atomic_load_n(&_cells[i], __ATOMIC_SEQ_CST) : 0;
}

void SharedCells::store(int i, int64_t value)
{
    if (i >= 0 && i < _count)
        __atomic_store_n(&_cells[i], value, __ATOMIC_SEQ_CST);
}

// A sequence lock: the sequence is odd while a reading is being written, and
// a reader that saw it odd or changed reads again.
struct SharedTime::Cell {
    unsigned sequence;
    int state;
    int64_t timeUs;
    int64_t atUs;
    unsigned readings;
    unsigned epoch;
    int64_t speedPpm;  // 0 before any reading: 1
};

SharedTime::SharedTime() : _cell(nullptr)
{
    void* cell = mmap(nullptr, sizeof(Cell), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (cell == MAP_FAILED)
        throw std::bad_alloc();
    _cell = static_cast<Cell*>(cell);  // zero-filled: NONE
}

SharedTime::~SharedTime() { munmap(_cell, sizeof(Cell)); }

// Every access is sequentially consistent: a reader that sees the same even
// sequence before and after its loads saw no write between them.
void SharedTime::write(State state, double timeMs, double atMs, unsigned epoch, double speed)
{
    const unsigned seq = __atomic_load_n(&_cell->sequence, __ATOMIC_SEQ_CST);
    __atomic_store_n(&_cell->sequence, seq + 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&_cell->state, int(state), __ATOMIC_SEQ_CST);
    if (state == SET) {
        __atomic_store_n(&_cell->timeUs, int64_t(timeMs * 1000.0), __ATOMIC_SEQ_CST);
        __atomic_store_n(&_cell->atUs, int64_t(atMs * 1000.0), __ATOMIC_SEQ_CST);
        __atomic_store_n(&_cell->epoch, epoch, __ATOMIC_SEQ_CST);
        __atomic_store_n(&_cell->speedPpm, int64_t(speed * 1e6 + 0.5), __ATOMIC_SEQ_CST);
        __atomic_store_n(&_cell->readings, __atomic_load_n(&_cell->readings, __ATOMIC_SEQ_CST) + 1, __ATOMIC_SEQ_CST);
    } else if (state == NONE) {
        __atomic_store_n(&_cell->readings, 0u, __ATOMIC_SEQ_CST);
    }
    __atomic_store_n(&_cell->sequence, seq + 2, __ATOMIC_SEQ_CST);
}

void SharedTime::publish(double timeMs, double atMs, unsigned epoch, double speed)
{
    write(SET, timeMs, atMs, epoch, speed);
}
void SharedTime::end() { write(ENDED, 0, 0, 0, 1); }
void SharedTime::clear() { write(NONE, 0, 0, 0, 1); }

SharedTime::State SharedTime::read(double* timeMs, double* atMs, unsigned* serial, unsigned* epoch,
                                   double* speed) const
{
    for (;;) {
        const unsigned seq = __atomic_load_n(&_cell->sequence, __ATOMIC_SEQ_CST);
        const int state = __atomic_load_n(&_cell->state, __ATOMIC_SEQ_CST);
        const int64_t t = __atomic_load_n(&_cell->timeUs, __ATOMIC_SEQ_CST);
        const int64_t at = __atomic_load_n(&_cell->atUs, __ATOMIC_SEQ_CST);
        const unsigned readings = __atomic_load_n(&_cell->readings, __ATOMIC_SEQ_CST);
        const unsigned ep = __atomic_load_n(&_cell->epoch, __ATOMIC_SEQ_CST);
        const int64_t ppm = __atomic_load_n(&_cell->speedPpm, __ATOMIC_SEQ_CST);
        if (seq % 2 != 0 || __atomic_load_n(&_cell->sequence, __ATOMIC_SEQ_CST) != seq)
            continue;
        *timeMs = double(t) / 1000.0;
        *atMs = double(at) / 1000.0;
        *serial = readings;
        if (epoch)
            *epoch = ep;
        if (speed)
            *speed = ppm > 0 ? double(ppm) / 1e6 : 1.0;
        return State(state);
    }
}

}  // namespace tqp
