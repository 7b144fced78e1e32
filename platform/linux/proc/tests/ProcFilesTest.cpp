// The files that are not parsed field by field: whole files with their bound, thread lists, fdinfo, auxv.
#include "AuxiliaryVector.h"
#include "Pidfd.h"
#include "ProcFiles.h"
#include "ProcessStat.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Zor::Linux {
namespace {

// Runs the readers on live /proc entries, those of the test process and of a child it forks, and
// holds each answer against another reader, the C library or a system call. The auxiliary vector
// parser also gets bytes built by hand, to pin where it stops. Failures are told by errno, so the
// checks make sure that no older value can pass for the expected one.
TEST(ProcFiles, ReadsAWholeFileWithinItsBound)
{
    std::optional<std::string> status = ProcFiles::read("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Tgid:"), std::string::npos);
    // Status is far longer than 16 bytes. A file over the bound is refused with EFBIG rather than
    // returned cut short, which a parser could take for a whole one.
    errno = 0;
    EXPECT_FALSE(ProcFiles::read("/proc/self/status", 16));
    EXPECT_EQ(errno, EFBIG);
    // /proc has no entry for PID 0. errno still holds EFBIG here, so ENOENT can only come from
    // this call.
    EXPECT_FALSE(ProcFiles::read("/proc/0/status"));
    EXPECT_EQ(errno, ENOENT);
}

TEST(ProcFiles, ListsTheThreadsOfAProcess)
{
    std::optional<std::vector<pid_t>> tids = ProcFiles::tasks(::getpid());
    ASSERT_TRUE(tids);
    EXPECT_NE(std::find(tids->begin(), tids->end(), ::gettid()), tids->end());
    EXPECT_FALSE(ProcFiles::tasks(0));
}

TEST(ProcFiles, CountsThreadsAsTheKernelDoes)
{
    // Threads that come and go between the looks: the count follows the listing and the process's own stat.
    std::atomic<bool> stop { false };
    std::vector<std::thread> threads;
    // Each thread lives until stop is set, so the three looks below see the same set. They are
    // compared with one another and not with 7, since the process may have threads besides these
    // and the test's own.
    for (int index = 0; index < 6; ++index)
        threads.emplace_back([&stop] { while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    std::optional<size_t> counted = ProcFiles::threadCount(::getpid());
    std::optional<std::vector<pid_t>> listed = ProcFiles::tasks(::getpid());
    std::optional<ProcessStat> stat = ProcessStat::read(::getpid());
    // The threads are joined before the assertions: a failed ASSERT returns at once, and
    // destroying a std::thread that is still joinable ends the whole program.
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_TRUE(counted && listed && stat);
    EXPECT_EQ(*counted, listed->size());
    EXPECT_EQ(*counted, size_t(stat->threadCount));
    errno = 0;
    EXPECT_FALSE(ProcFiles::threadCount(0));
    EXPECT_EQ(errno, ENOENT);
}

TEST(ProcFiles, NamesTheProgramAProcessRuns)
{
    // PID 0 stands for the calling process here, unlike in read() and tasks(), where it names
    // nothing.
    std::optional<std::string> own = ProcFiles::executablePath(0);
    ASSERT_TRUE(own);
    EXPECT_NE(own->find("ZorLinuxProcTests"), std::string::npos) << *own;
    EXPECT_EQ(ProcFiles::executablePath(::getpid()), own);
    errno = 0;
    EXPECT_FALSE(ProcFiles::executablePath(-1));
    EXPECT_EQ(errno, ENOENT);
}

TEST(ProcFiles, YamaScopeIsWhatTheKernelSays)
{
    std::optional<std::string> text = ProcFiles::read("/proc/sys/kernel/yama/ptrace_scope");
    std::optional<int> scope = ProcFiles::yamaPtraceScope();
    // A kernel without Yama has no such file, and then the scope must be missing too, not 0.
    ASSERT_EQ(bool(text), bool(scope));
    if (scope) {
        EXPECT_EQ(std::to_string(*scope) + "\n", *text);
    }
}

TEST(Pidfd, NamesItsProcessUntilItHasExited)
{
    UniqueFd own(Pidfd::open(::getpid()));
    ASSERT_TRUE(own.valid()) << "pidfd_open: " << std::strerror(errno);
    EXPECT_EQ(Pidfd::pidOf(own.get()), ::getpid());
    // Signal 0 delivers nothing; it only asks whether the process can be signalled.
    EXPECT_EQ(Pidfd::sendSignal(own.get(), 0), 0);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    // Opened before waitpid(): until the child is reaped its PID cannot go to another process, so
    // this descriptor is surely the child's, even if it has already exited.
    UniqueFd childPidfd(Pidfd::open(child));
    ASSERT_TRUE(childPidfd.valid());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(Pidfd::pidOf(childPidfd.get()), -1);
    EXPECT_EQ(Pidfd::sendSignal(childPidfd.get(), 0), -1);
    EXPECT_EQ(errno, ESRCH);

    // A descriptor that is open but is no pidfd gives no pid at all, with EBADF, where the reaped
    // child gave -1.
    UniqueFd notAPidfd(::dup(STDIN_FILENO));
    errno = 0;
    EXPECT_FALSE(Pidfd::pidOf(notAPidfd.get()));
    EXPECT_EQ(errno, EBADF);
}

TEST(AuxiliaryVector, EndsAtItsNullEntryOrWhereTheBytesDo)
{
    uint64_t words[] = { AT_PHDR, 0x1000, AT_NULL, 0, AT_ENTRY, 0x2000 };
    std::string_view bytes(reinterpret_cast<const char*>(words), sizeof words);
    // The AT_NULL pair is kept and ends the result, so the AT_ENTRY pair after it is dropped: six
    // words in, four out.
    EXPECT_EQ(AuxiliaryVector::parse(bytes), (std::vector<uint64_t> { AT_PHDR, 0x1000, AT_NULL, 0 }));
    // 24 bytes are three words: the AT_PHDR pair and an AT_NULL key without its value. The half
    // pair is left out, so the result stays even in length.
    EXPECT_EQ(AuxiliaryVector::parse(bytes.substr(0, 24)), (std::vector<uint64_t> { AT_PHDR, 0x1000 }));
    EXPECT_TRUE(AuxiliaryVector::parse({}).empty());
}

TEST(AuxiliaryVector, OfThisProcessHoldsWhatTheCLibrarySees)
{
    std::optional<std::string> bytes = ProcFiles::read("/proc/self/auxv");
    ASSERT_TRUE(bytes);
    std::vector<uint64_t> words = AuxiliaryVector::parse(*bytes);
    // Without this the index size() - 2 below would wrap around on an empty result.
    ASSERT_GE(words.size(), 2u);
    EXPECT_EQ(words[words.size() - 2], uint64_t(AT_NULL));
    bool sawPhdr = false;
    for (size_t index = 0; index + 1 < words.size(); index += 2) {
        if (words[index] == AT_PHDR) {
            EXPECT_EQ(words[index + 1], ::getauxval(AT_PHDR));
            sawPhdr = true;
        }
    }
    EXPECT_TRUE(sawPhdr);
}

} // namespace
} // namespace Zor::Linux
