// The small process and file services the simulator and the trace log use on every platform.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

class ProcessTest : public PrefixTest {};

TEST_F(ProcessTest, AppendsWholeRecordsFromManyThreads) {
    const std::string file = Prefix() + "/journal.txt";
    ASSERT_TRUE(comrt_AppendFile(file.c_str(), "first\n", 6));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each record is 201 bytes of one repeated letter and a newline. A torn or mixed write
            // then shows as a wrong length or a second letter.
            const std::string line = std::string(200, static_cast<char>('a' + t)) + "\n";
            for (int i = 0; i < 50; ++i) comrt_AppendFile(file.c_str(), line.data(), line.size());
        });
    for (auto& th : threads) th.join();
    std::istringstream lines(ReadFile(file));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "first");
    // 4 threads times 50 records make 200 lines after the first one.
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_EQ(line.size(), 200u);
        EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "two records mixed";
    }
    EXPECT_EQ(count, 200);
}

TEST_F(ProcessTest, AppendFailuresCarryTheSystemError) {
    const std::string missing = Prefix() + "/no-such-folder/f.txt";
    // Clears the error first, so the code checked below must come from the failed append.
    SetLastError(0);
    EXPECT_FALSE(comrt_AppendFile(missing.c_str(), "x", 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(comrt_AppendFile(nullptr, "x", 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ProcessTest, TellsRunningFromEndedProcesses) {
    EXPECT_TRUE(comrt_ProcessAlive(GetCurrentProcessId()));
    EXPECT_FALSE(comrt_ProcessAlive(0));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit keeps the child from running the rest of the tests or the exit handlers it inherited.
    if (child == 0) _exit(0);
    int status = 0;
    // The child must be reaped before the check: until then an ended process keeps its id in the
    // system's table and would still seem to exist.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(comrt_ProcessAlive(static_cast<DWORD>(child)));
}

// Each process counts in its own copy after a fork, so the parent's value shows whether the
// handler ran on its side.
std::atomic<int> g_forkHandlerRuns{0};
void CountForkInChild() { ++g_forkHandlerRuns; }

TEST_F(ProcessTest, RunsTheForkHandlerInTheChildOnly) {
    ASSERT_TRUE(comrt_AtForkChild(CountForkInChild));
    EXPECT_FALSE(comrt_AtForkChild(nullptr));
    // The handler stays registered after this test and would run in later forks of the process, so
    // the checks compare with this count and not with zero.
    const int before = g_forkHandlerRuns;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // A failed EXPECT in the child would be lost with its memory, so the verdict travels back as
    // the exit status.
    if (child == 0) _exit(g_forkHandlerRuns == before + 1 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not run the handler once";
    EXPECT_EQ(g_forkHandlerRuns, before) << "the parent ran the child's handler";
}

TEST_F(ProcessTest, LocalTimeAndComputerName) {
    std::tm tm{};
    // 365 days after the epoch is midnight UTC on 1 January 1971. West of Greenwich the local date
    // is still 31 December 1970, so both years are right.
    ASSERT_TRUE(comrt_LocalTime(86400 * 365, &tm));
    EXPECT_TRUE(tm.tm_year == 70 || tm.tm_year == 71);

    char name[256] = {};
    DWORD size = sizeof name;
    ASSERT_TRUE(GetComputerNameA(name, &size));
    EXPECT_EQ(size, std::strlen(name));
    EXPECT_GT(size, 0u);
    // On success the size leaves out the NUL, so passing it back offers one byte too few. On
    // failure it becomes the room needed, NUL included: a name of 4 characters gives 4, then 5.
    DWORD tooSmall = size;  // no room for the NUL
    EXPECT_FALSE(GetComputerNameA(name, &tooSmall));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    EXPECT_EQ(tooSmall, size + 1);
}

}  // namespace
