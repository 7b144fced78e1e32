// The mark of what a process runs, against a child that runs a new program and against our own process.
#include "ProgramMark.h"

#include "ProcFiles.h"
#include "TaskSyscall.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Zor::Linux {
namespace {

TEST(ProgramMark, OfAProcessThatRunsANewProgramHasChanged)
{
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte;
        if (::read(go[0], &byte, 1) == 1)
            ::execl("/bin/sleep", "sleep", "30", nullptr);
        ::_exit(1);
    }
    ::close(go[0]);
    ProgramMark before = ProgramMark::of(child);
    EXPECT_FALSE(before.changed()) << "a child waiting in read runs the program it started with";
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    // The new program runs once it sleeps: the kernel gives the process its new name early in execve, well before
    // execve returns (on a slow machine, long enough to take a mark in between).
    auto sleeping = [child] {
        std::optional<TaskSyscall> call = TaskSyscall::read(child, child);
        return ProcFiles::read(ProcFiles::processPath(child, "comm")).value_or("") == "sleep\n" && call
            && (call->number == SYS_nanosleep || call->number == SYS_clock_nanosleep);
    };
    bool execed = false;
    for (int tries = 0; tries < 1000 && !execed; ++tries) {
        execed = sleeping();
        if (!execed)
            ::usleep(2000);
    }
    ASSERT_TRUE(execed);
    EXPECT_TRUE(before.changed());
    EXPECT_FALSE(ProgramMark::of(child).changed());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(before.changed()) << "a process that is gone runs nothing";
}

TEST(ProgramMark, OfThisProcessStays)
{
    EXPECT_FALSE(ProgramMark::of(::getpid()).changed());
}

} // namespace
} // namespace Zor::Linux
