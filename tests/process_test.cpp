/*
 * Tests for the tqp process helpers: startSharedProcess forks a child that runs an entry function
 * on a pointer argument and exits with status 0 when it returns. SharedFlag values stay shared
 * across that fork while ordinary memory is copied, and a flag unmaps its memory when destroyed.
 * requestHangupOnParentExit gets a child a SIGHUP when its parent exits, or at once if the parent
 * is already gone. waitProcess, waitProcessFor and pollProcess reap only the pid they are named,
 * keep waiting through EINTR, and waitProcessFor kills a child that outlives its deadline.
 */
#include <gtest/gtest.h>

#include "TqProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Waits for `pid` at most `ms` milliseconds; its status, or -1 when it did not end.
int waitFor(pid_t pid, int ms)
{
    // Polls every 5 ms, so ms 0 still makes one check; a failing waitpid, for example on a pid
    // already reaped, also gives -1.
    for (int waited = 0; waited <= ms; waited += 5) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r == -1)
            return -1;
        usleep(5000);
    }
    return -1;
}

// Checks the flag about once a millisecond and returns its last value, so a flag set during the
// final sleep still counts as true.
bool waitUntil(const tqp::SharedFlag& flag, int ms)
{
    for (int waited = 0; !flag && waited <= ms; waited += 1)
        usleep(1000);
    return flag;
}

// Owns both ends; an end set to -1 is already closed, so the destructor skips it.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(0, pipe(fd)); }
    ~Pipe()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    // The reader sees end of file only once every copy of the write end is closed, including
    // copies held by forked processes.
    void closeWrite()
    {
        close(fd[1]);
        fd[1] = -1;
    }
    // Reads one value, or returns false after 5 s.
    template <class T> bool read(T* value)
    {
        pollfd p{fd[0], POLLIN, 0};
        // Waits up to 5 s for data, then needs one read of exactly sizeof *value bytes; a short
        // read counts as failure.
        return poll(&p, 1, 5000) == 1 && ::read(fd[0], value, sizeof *value) == ssize_t(sizeof *value);
    }
};

// Passed to the child by pointer: it reads its own copy of answer and reports through writeFd.
struct Report {
    int answer;
    int writeFd;
};

void reportPidAndArg(void* arg)
{
    Report* r = static_cast<Report*>(arg);
    // All three ints go in one write, so the parent's single read of the whole array gets them
    // together.
    const int values[3] = {int(getpid()), r->answer, tqp::requestHangupOnParentExit()};
    (void)!write(r->writeFd, values, sizeof values);
}

TEST(ProcessTest, ChildRunsTheEntryWithItsArgumentAndExitsWithStatusZero)
{
    Pipe p;
    Report report{42, p.fd[1]};
    const pid_t pid = tqp::startSharedProcess(reportPidAndArg, tqp::SHARE_ALL, &report);
    ASSERT_GT(pid, 0);
    int values[3] = {0, 0, -2};
    ASSERT_TRUE(p.read(&values));
    EXPECT_EQ(pid, values[0]);
    EXPECT_NE(getpid(), values[0]);
    EXPECT_EQ(42, values[1]);
    EXPECT_EQ(0, values[2]) << "hangup request with the parent alive";
    const int status = waitFor(pid, 5000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
}

void doNothing(void*) {}

// If the child's exit flushed the stdio buffer it copied, the file would hold the text twice,
// eight bytes instead of four.
TEST(ProcessTest, ChildEndsWithoutFlushingTheApplicationsStdio)
{
    char path[] = "/tmp/tqprocess-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    ASSERT_TRUE(f);
    fputs("once", f);  // still in the stdio buffer, which the child copies
    const pid_t pid = tqp::startSharedProcess(doNothing, tqp::SHARE_ALL, nullptr);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, waitFor(pid, 5000));
    fclose(f);
    FILE* in = fopen(path, "r");
    char text[16] = {};
    ASSERT_TRUE(in);
    // Reading at most 15 bytes leaves the last zero, so text stays a terminated string.
    EXPECT_EQ(4u, fread(text, 1, sizeof text - 1, in));
    fclose(in);
    unlink(path);
    EXPECT_STREQ("once", text);
}

struct Flags {
    tqp::SharedFlag go;
    tqp::SharedFlag done;
    int plain = 0;
};

void answerWhenTold(void* arg)
{
    Flags* f = static_cast<Flags*>(arg);
    f->plain = 7;  // the child's own copy
    if (waitUntil(f->go, 5000))
        f->done = true;
    while (f->go)  // until told to stop
        usleep(1000);
}

TEST(ProcessTest, SharedFlagChangesAreSeenAcrossTheForkOtherMemoryIsNot)
{
    Flags flags;
    EXPECT_FALSE(flags.go);
    const pid_t pid = tqp::startSharedProcess(answerWhenTold, tqp::SHARE_ALL, &flags);
    ASSERT_GT(pid, 0);
    // Order matters: set go, wait for done, then clear go, which lets the child leave its loop and
    // return, and so exit with status 0.
    flags.go = true;
    EXPECT_TRUE(waitUntil(flags.done, 5000));
    flags.go = false;
    EXPECT_EQ(0, waitFor(pid, 5000)) << "the child saw the flag go false";
    // The parent's copy was never written, so 7 here would mean ordinary memory was shared.
    EXPECT_EQ(0, flags.plain);
}

// Counts the lines of /proc/self/maps; 200 flags left mapped would add far more than the 10 lines
// allowed.
TEST(ProcessTest, SharedFlagsReleaseTheirMappings)
{
    auto mappings = [] {
        FILE* maps = fopen("/proc/self/maps", "r");
        int lines = 0;
        for (int c; (c = fgetc(maps)) != EOF;)
            lines += c == '\n';
        fclose(maps);
        return lines;
    };
    const int before = mappings();
    for (int i = 0; i < 200; ++i) {
        tqp::SharedFlag flag;
        flag = true;
        EXPECT_TRUE(flag);
    }
    EXPECT_LT(mappings(), before + 10);
}

void sleepLong(void*)
{
    for (int i = 0; i < 100; ++i)
        usleep(100000);
    // Reached only if the child is not killed first, after about 10 s.
    _exit(3);
}

TEST(ProcessTest, SigkillEndsTheChildAndWaitpidReapsIt)
{
    const pid_t pid = tqp::startSharedProcess(sleepLong, tqp::SHARE_ALL, nullptr);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(0, kill(pid, SIGKILL));
    const int status = waitFor(pid, 5000);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
    // Once reaped, the pid is no longer a child of this process, so waitpid fails with ECHILD.
    EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG)) << "nothing left to reap";
    EXPECT_EQ(ECHILD, errno);
}

// The hangup tests start the audio-like child from a middle process that then
// exits; this test process adopts the orphan so that it can reap it.
class HangupTest : public ::testing::Test {
protected:
    // As a subreaper this process, not init, adopts the orphaned grandchild, so waitFor can reap
    // it and read its signal.
    void SetUp() override { ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1)); }
    void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

struct Ends {
    int readFd;
    int writeFd;
};

void requestThenWait(void* arg)
{
    Ends* e = static_cast<Ends*>(arg);
    // The default action makes SIGHUP end the child, which the test checks through WTERMSIG.
    signal(SIGHUP, SIG_DFL);
    const char ready = tqp::requestHangupOnParentExit() == 0 ? 'r' : 'x';
    (void)!write(e->writeFd, &ready, 1);
    sleepLong(nullptr);
}

TEST_F(HangupTest, ChildIsHungUpWhenItsParentExits)
{
    Pipe ready;
    Ends ends{ready.fd[0], ready.fd[1]};
    Pipe childPid;
    const pid_t middle = fork();
    ASSERT_NE(-1, middle);
    if (middle == 0) {
        const pid_t child = tqp::startSharedProcess(requestThenWait, tqp::SHARE_ALL, &ends);
        (void)!write(childPid.fd[1], &child, sizeof child);
        char r = 0;  // exit only once the child has made its request
        // The middle process exits only after the child reports 'r', so the request is in place
        // before the parent dies.
        _exit(child > 0 && read(ends.readFd, &r, 1) == 1 && r == 'r' ? 0 : 1);
    }
    pid_t child = 0;
    ASSERT_TRUE(childPid.read(&child));
    ASSERT_GT(child, 0);
    EXPECT_EQ(0, waitFor(middle, 5000));
    const int status = waitFor(child, 5000);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGHUP, WTERMSIG(status));
}

void waitForParentToGoThenRequest(void* arg)
{
    Ends* e = static_cast<Ends*>(arg);
    // The child drops its own copy of the write end; with the test's copy closed too, end of file
    // arrives once the middle process exits.
    close(e->writeFd);
    char c;
    while (read(e->readFd, &c, 1) > 0) {  // end of file: the parent has exited
    }
    signal(SIGHUP, SIG_DFL);
    tqp::requestHangupOnParentExit();
    sleepLong(nullptr);
}

TEST_F(HangupTest, ChildWhoseParentIsAlreadyGoneIsHungUpAtOnce)
{
    Pipe p;
    Ends ends{p.fd[0], p.fd[1]};
    Pipe childPid;
    const pid_t middle = fork();
    ASSERT_NE(-1, middle);
    if (middle == 0) {
        const pid_t child = tqp::startSharedProcess(waitForParentToGoThenRequest, tqp::SHARE_ALL, &ends);
        (void)!write(childPid.fd[1], &child, sizeof child);
        _exit(child > 0 ? 0 : 1);
    }
    // Leaves the middle process holding the only remaining write end outside the child.
    p.closeWrite();
    pid_t child = 0;
    ASSERT_TRUE(childPid.read(&child));
    ASSERT_GT(child, 0);
    EXPECT_EQ(0, waitFor(middle, 5000));
    const int status = waitFor(child, 5000);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGHUP, WTERMSIG(status));
}

// ---- reaping ----

// SIGALRM every 2 ms with a handler installed without SA_RESTART, as an
// application may do: every blocking call of this process keeps failing with
// EINTR while it lives.
class InterruptingTimer {
public:
    InterruptingTimer()
    {
        // With sa_flags 0 there is no SA_RESTART, so interrupted system calls fail with EINTR
        // instead of restarting.
        struct sigaction sa {};
        sa.sa_handler = [](int) { ++interrupts; };
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        // The previous action is saved so the destructor can restore it after stopping the timer.
        sigaction(SIGALRM, &sa, &_old);
        const itimerval every2ms{{0, 2000}, {0, 2000}};
        setitimer(ITIMER_REAL, &every2ms, nullptr);
    }
    ~InterruptingTimer()
    {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &_old, nullptr);
    }
    static inline std::atomic<int> interrupts{0};

private:
    struct sigaction _old {};
};

void exitAfter30ms(void*)
{
    usleep(30000);
    _exit(5);
}

bool noChildLeft()
{
    // True only when waitpid for any child reports ECHILD: a running child makes it return 0 and a
    // zombie returns its pid.
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ProcessReaping, WaitsRetryWhenSignalHandlersInterruptThem)
{
    InterruptingTimer timer;
    const int before = InterruptingTimer::interrupts;
    for (int i = 0; i < 10; ++i) {
        const pid_t pid = tqp::startSharedProcess(exitAfter30ms, tqp::SHARE_ALL, nullptr);
        ASSERT_GT(pid, 0);
        int status = -1;
        ASSERT_EQ(0, tqp::waitProcess(pid, &status)) << "cycle " << i;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
    }
    for (int i = 0; i < 5; ++i) {
        const pid_t pid = tqp::startSharedProcess(exitAfter30ms, tqp::SHARE_ALL, nullptr);
        ASSERT_GT(pid, 0);
        int status = -1;
        ASSERT_EQ(0, tqp::waitProcessFor(pid, 10000, &status)) << "cycle " << i;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
    }
    // Fifteen children of about 30 ms at one tick per 2 ms give roughly 225 interrupts, well over
    // the 20 required.
    EXPECT_GT(InterruptingTimer::interrupts - before, 20) << "the waits were interrupted";
    EXPECT_TRUE(noChildLeft()) << "no zombie";
}

void sleepForever(void*)
{
    for (;;)
        pause();
}

TEST(ProcessReaping, BoundedWaitKillsAndReapsAChildThatOutlivesItsDeadline)
{
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* what;
        void (*entry)(void*);
        int settleMs;  // before the wait starts
        long timeoutMs;
        int result;
        bool killed;
    };
    // Result 0 means the child ended by itself and 1 means it was killed at the deadline; zero and
    // negative timeouts still kill and reap, and LONG_MAX expects the ordinary result.
    const Case cases[] = {
        {"ends before the deadline", exitAfter30ms, 0, 10000, 0, false},
        {"already ended, no time left", exitAfter30ms, 300, 0, 0, false},
        {"never ends", sleepForever, 0, 150, 1, true},
        {"never ends, no time left", sleepForever, 0, 0, 1, true},
        {"never ends, a negative time", sleepForever, 0, -5, 1, true},
        {"ends before an endless deadline", exitAfter30ms, 0, LONG_MAX, 0, false},
    };
    InterruptingTimer timer;  // an interrupted sleep must not cut the wait short
    for (const Case& c : cases) {
        const pid_t pid = tqp::startSharedProcess(c.entry, tqp::SHARE_ALL, nullptr);
        ASSERT_GT(pid, 0);
        // Slept in a loop: the timer's signals cut every sleep short.
        for (const auto until = Clock::now() + std::chrono::milliseconds(c.settleMs); Clock::now() < until;)
            usleep(1000);
        int status = -1;
        const auto start = Clock::now();
        EXPECT_EQ(c.result, tqp::waitProcessFor(pid, c.timeoutMs, &status)) << c.what;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_EQ(c.killed, WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.what << ", status " << status;
        if (c.killed) {
            // A killed child must have been given its whole timeout first; for -5 this holds
            // trivially.
            EXPECT_GE(ms, c.timeoutMs) << c.what;
        }
        EXPECT_LT(ms, 5000) << c.what;
        // kill with signal 0 fails once the pid no longer exists, showing it was reaped and not
        // left a zombie.
        EXPECT_EQ(-1, kill(pid, 0)) << c.what << ": reaped";
    }
    EXPECT_TRUE(noChildLeft());
}

struct Gate {
    tqp::SharedFlag open;
};

void exitWhenGateOpens(void* arg)
{
    waitUntil(static_cast<Gate*>(arg)->open, 10000);
    _exit(4);
}

TEST(ProcessReaping, PollReapsAChildOnceItHasEndedWithoutBlocking)
{
    Gate gate;
    const pid_t pid = tqp::startSharedProcess(exitWhenGateOpens, tqp::SHARE_ALL, &gate);
    ASSERT_GT(pid, 0);
    int status = -1;
    // While the child runs, pollProcess returns 0 at once and leaves status as it was.
    EXPECT_EQ(0, tqp::pollProcess(pid, &status)) << "still running";
    EXPECT_EQ(-1, status) << "untouched while it runs";
    gate.open = true;
    int r = 0;
    for (int waited = 0; (r = tqp::pollProcess(pid, &status)) == 0 && waited < 10000; waited += 5)
        usleep(5000);
    EXPECT_EQ(1, r);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
    // After reaping, all three calls report -1 for the pid.
    EXPECT_EQ(-1, tqp::pollProcess(pid, &status)) << "already reaped";
    EXPECT_EQ(-1, tqp::waitProcess(pid, &status));
    EXPECT_EQ(-1, tqp::waitProcessFor(pid, 10, &status));
}

TEST(ProcessReaping, OnlyTheNamedChildIsReaped)
{
    // waitpid would take 0 and -1 as "any child" and reap someone else's.
    const pid_t pid = tqp::startSharedProcess(doNothing, tqp::SHARE_ALL, nullptr);
    ASSERT_GT(pid, 0);
    // Gives the child time to end, so a zombie is waiting for any call that would reap more than
    // the pid it names.
    usleep(100000);
    // For waitpid these forms mean a process group or any child; each call here must refuse them
    // with -1.
    for (pid_t other : {pid_t(0), pid_t(-1), pid_t(-pid)}) {
        EXPECT_EQ(-1, tqp::pollProcess(other, nullptr)) << other;
        EXPECT_EQ(-1, tqp::waitProcess(other, nullptr)) << other;
        EXPECT_EQ(-1, tqp::waitProcessFor(other, 0, nullptr)) << other;
    }
    EXPECT_EQ(0, tqp::waitProcess(pid, nullptr)) << "the ended child was left for its owner";
}

// ---- the child's barrier ----

void throwFromTheEntry(void*)
{
    throw std::runtime_error("escaped the audio entry");
}

TEST(ProcessChild, AnExceptionEndsTheChildInsteadOfUnwindingIntoTheCaller)
{
    Pipe unwound;
    pid_t pid = -1;
    // A child that unwound would return into this frame, reach the catch, write "u" and exit 7.
    try {
        pid = tqp::startSharedProcess(throwFromTheEntry, tqp::SHARE_ALL, nullptr);
    } catch (...) {
        // Only a child that unwound out of startSharedProcess gets here.
        (void)!write(unwound.fd[1], "u", 1);
        _exit(7);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(0, tqp::waitProcess(pid, &status));
    // The child exits with EXIT_FAILURE, showing the exception ended it inside the helper.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EXIT_FAILURE) << status;
    // With the parent's write end closed and the child's closed at its exit, read gives 0 unless
    // "u" was written.
    unwound.closeWrite();
    char c;
    EXPECT_EQ(0, read(unwound.fd[0], &c, 1)) << "the child ran the caller's code";
}

}  // namespace
