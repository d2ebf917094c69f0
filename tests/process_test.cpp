#include <gtest/gtest.h>

#include "TqProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

// Waits for `pid` at most `ms` milliseconds; its status, or -1 when it did not end.
int waitFor(pid_t pid, int ms)
{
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

bool waitUntil(const tqp::SharedFlag& flag, int ms)
{
    for (int waited = 0; !flag && waited <= ms; waited += 1)
        usleep(1000);
    return flag;
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(0, pipe(fd)); }
    ~Pipe()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    void closeWrite()
    {
        close(fd[1]);
        fd[1] = -1;
    }
    // Reads one value, or returns false after 5 s.
    template <class T> bool read(T* value)
    {
        pollfd p{fd[0], POLLIN, 0};
        return poll(&p, 1, 5000) == 1 && ::read(fd[0], value, sizeof *value) == ssize_t(sizeof *value);
    }
};

struct Report {
    int answer;
    int writeFd;
};

void reportPidAndArg(void* arg)
{
    Report* r = static_cast<Report*>(arg);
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
    flags.go = true;
    EXPECT_TRUE(waitUntil(flags.done, 5000));
    flags.go = false;
    EXPECT_EQ(0, waitFor(pid, 5000)) << "the child saw the flag go false";
    EXPECT_EQ(0, flags.plain);
}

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
    EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG)) << "nothing left to reap";
    EXPECT_EQ(ECHILD, errno);
}

// The hangup tests start the audio-like child from a middle process that then
// exits; this test process adopts the orphan so that it can reap it.
class HangupTest : public ::testing::Test {
protected:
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
    p.closeWrite();
    pid_t child = 0;
    ASSERT_TRUE(childPid.read(&child));
    ASSERT_GT(child, 0);
    EXPECT_EQ(0, waitFor(middle, 5000));
    const int status = waitFor(child, 5000);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGHUP, WTERMSIG(status));
}

}  // namespace
