// Replays the fuzzing regression corpus through the fuzzer's own harness,
// in an ordinary build: every file of the corpus directory is one case, run
// in a child process so that a crash fails that case alone. TQ_FUZZ_CORPUS in
// the environment names another directory (a fuzzing run's crashes, say).

#include <gtest/gtest.h>

#include "TqTestSupport.h"
#include "movie_file_harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string corpusDir()
{
    const char* dir = getenv("TQ_FUZZ_CORPUS");
    return dir && *dir ? dir : TQ_FUZZ_CORPUS;
}

std::vector<std::string> corpusFiles() { return tqtest::filesIn(corpusDir()); }

// The harness's status in a child: its exit status, or the signal that ended it.
std::string replay(const std::string& path)
{
    const pid_t pid = fork();
    if (pid == 0) {
        // A hang counts as a failure too.
        alarm(60);
        tqfuzz::exerciseMovieFile(path.c_str());
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return "not reaped";
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

class FuzzRegression : public testing::TestWithParam<std::string> {};

TEST_P(FuzzRegression, ServiceKeepsItsContract)
{
    EXPECT_EQ("exit 0", replay(corpusDir() + "/" + GetParam()));
}

// gtest names allow letters, digits and underscores only.
std::string caseName(const testing::TestParamInfo<std::string>& info)
{
    std::string name = info.param;
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, FuzzRegression, testing::ValuesIn(corpusFiles()), caseName);

TEST(FuzzCorpus, IsThere)
{
    EXPECT_FALSE(corpusFiles().empty()) << corpusDir();
}

}  // namespace
