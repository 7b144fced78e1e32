// Why a process cannot be traced or stopped: the table from a state to its reason, and the readers on real
// processes in each state (a zombie, one reaped, a vfork parent, one whose main thread ended first).
#include "ProcessObstacle.h"

#include "TaskSyscall.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Zor::Linux {
namespace {

TEST(ProcessObstacle, TableOfStates)
{
    struct Row {
        std::optional<char> mainThreadState;
        size_t liveThreads;
        Obstacle expected;
    };
    const Row processes[] = {
        { std::nullopt, 0, Obstacle::Terminated }, // no /proc entry left
        { 'X', 0, Obstacle::Terminated },
        { 'Z', 0, Obstacle::Zombie },
        { 'Z', 2, Obstacle::None }, // the main thread ended with pthread_exit, the others run
        { 'S', 1, Obstacle::None },
        { 'D', 1, Obstacle::None }, // a thread's sleep is the freeze's concern, not the attach's
        { 'T', 1, Obstacle::None },
    };
    for (const Row& row : processes)
        EXPECT_EQ(ProcessObstacle::ofProcess(row.mainThreadState, row.liveThreads), row.expected) << row.mainThreadState.value_or('-');

    struct ThreadRow {
        char state;
        std::optional<long> syscall;
        uint64_t firstArgument;
        Obstacle expected;
    };
    const ThreadRow threads[] = {
        { 'D', 58, 0, Obstacle::VforkParent },          // vfork()
        { 'D', 56, 0x4111, Obstacle::VforkParent },     // clone(CLONE_VFORK | CLONE_VM | SIGCHLD)
        { 'D', 435, 0x7ffc0000, Obstacle::VforkParent }, // clone3, as posix_spawn calls it
        { 'D', 56, 0x11, Obstacle::UninterruptibleSleep }, // a clone without CLONE_VFORK that sleeps
        { 'D', 0, 3, Obstacle::UninterruptibleSleep },  // read() of a device or a network file system
        { 'D', -1, 0, Obstacle::UninterruptibleSleep }, // a page fault on a stalled disk
        { 'D', std::nullopt, 0, Obstacle::UninterruptibleSleep },
        { 'S', 58, 0, Obstacle::None },
        { 'R', std::nullopt, 0, Obstacle::None },
        { 't', 7, 0, Obstacle::None },
        { 'Z', std::nullopt, 0, Obstacle::Terminated },
    };
    for (const ThreadRow& row : threads)
        EXPECT_EQ(ProcessObstacle::ofThread(row.state, row.syscall, row.firstArgument), row.expected) << row.state << row.syscall.value_or(-2);
}

TEST(ProcessObstacle, Reasons)
{
    EXPECT_EQ(ProcessObstacle::describe(Obstacle::Terminated, 12), "the process has terminated");
    EXPECT_EQ(ProcessObstacle::describe(Obstacle::Zombie, 12), "PID 12 has exited (zombie)");
    EXPECT_EQ(ProcessObstacle::describe(Obstacle::UninterruptibleSleep, 13), "thread 13 is in uninterruptible sleep");
    EXPECT_EQ(ProcessObstacle::describe(Obstacle::VforkParent, 13), "thread 13 is a vfork parent waiting for its child");
    EXPECT_EQ(ProcessObstacle::describe(Obstacle::None, 12), "");
}

TEST(TaskSyscall, ParsesWhatTheKernelWrites)
{
    auto inCall = TaskSyscall::parse("58 0x0 0x7ffd 0x0 0x0 0x0 0x0 0x7ffd10 0x7f1234\n");
    ASSERT_TRUE(inCall);
    EXPECT_EQ(inCall->number, 58);
    auto clone = TaskSyscall::parse("56 0x4111 0x0 0x0 0x0 0x0 0x0 0x7ffd10 0x7f1234\n");
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->firstArgument, 0x4111u);
    auto outside = TaskSyscall::parse("-1 0x7ffd10 0x7f1234\n");
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->number, -1);
    for (const char* text : { "running\n", "", "58", "58 4111", "-2 0x0" })
        EXPECT_FALSE(TaskSyscall::parse(text)) << text;
}

// Waits, within a bound, for a thread of pid to reach state.
bool reaches(pid_t pid, pid_t tid, char state)
{
    for (int tries = 0; tries < 500; ++tries) {
        std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat";
        if (FILE* file = std::fopen(path.c_str(), "r")) {
            char line[512] = {};
            [[maybe_unused]] size_t got = std::fread(line, 1, sizeof line - 1, file);
            std::fclose(file);
            const char* close = std::strrchr(line, ')');
            if (close && close[1] == ' ' && close[2] == state)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ProcessObstacle, OfAZombieAndOfAReapedProcess)
{
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (!child)
        ::_exit(0);
    ASSERT_TRUE(reaches(child, child, 'Z'));
    EXPECT_EQ(ProcessObstacle::findInProcess(child), "PID " + std::to_string(child) + " has exited (zombie)");
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(ProcessObstacle::findInProcess(child), "the process has terminated");
}

TEST(ProcessObstacle, OfAVforkParent)
{
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (!parent) {
        ::close(ready[0]);
        ::close(release[1]);
        // The vfork child waits for the test to let it go; its parent waits in the kernel until it exits.
        if (::vfork() == 0) {
            char go = 0;
            [[maybe_unused]] ssize_t said = ::write(ready[1], "v", 1);
            [[maybe_unused]] ssize_t heard = ::read(release[0], &go, 1);
            ::_exit(0);
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_TRUE(reaches(parent, parent, 'D'));
    EXPECT_EQ(ProcessObstacle::findInThread(parent, parent),
        "thread " + std::to_string(parent) + " is a vfork parent waiting for its child");
    EXPECT_EQ(ProcessObstacle::findInProcess(parent), std::nullopt);
    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    EXPECT_TRUE(WIFEXITED(status));
}

TEST(ProcessObstacle, NoneForAProcessWhoseMainThreadEndedFirst)
{
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (!child) {
        pthread_t thread;
        ::pthread_create(&thread, nullptr, [](void*) -> void* { ::pause(); return nullptr; }, nullptr);
        // As pthread_exit ends the main thread, but without unwinding through the test framework's frames.
        ::syscall(SYS_exit, 0);
    }
    EXPECT_TRUE(reaches(child, child, 'Z'));
    EXPECT_EQ(ProcessObstacle::findInProcess(child), std::nullopt);
    EXPECT_EQ(ProcessObstacle::findInThread(child, child), "the process has terminated");
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
}

TEST(ProcessObstacle, NoneForARunningProcess)
{
    EXPECT_EQ(ProcessObstacle::findInProcess(::getpid()), std::nullopt);
    EXPECT_EQ(ProcessObstacle::findInThread(::getpid(), ::gettid()), std::nullopt);
}

} // namespace
} // namespace Zor::Linux
