/*
 * Checks the sysctl process query on a Linux host by holding the kinfo_proc it fills against what
 * ordinary process calls report. One helper makes the query for a pid; the tests put it to the
 * calling process, a stopped child, pids without a process and pid 1. The last test calls sysctl
 * directly, because it varies the size, the new value and the name that the helper keeps fixed.
 */
#include "ChildProcess.h"

#include <sys/sysctl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/prctl.h>

using namespace Zor::Mach::Testing;

namespace {

int processEntry(pid_t pid, kinfo_proc& info, size_t& length)
{
    int name[] = { CTL_KERN, KERN_PROC, KERN_PROC_PID, pid };
    length = sizeof info;
    return sysctl(name, 4, &info, &length, nullptr, 0);
}

} // namespace

TEST(Sysctl, OwnProcessEntry)
{
    kinfo_proc info;
    size_t length = 0;
    ASSERT_EQ(processEntry(getpid(), info, length), 0);
    EXPECT_EQ(length, 648u);
    EXPECT_EQ(info.kp_proc.p_pid, getpid());
    EXPECT_EQ(info.kp_eproc.e_ppid, getppid());
    EXPECT_EQ(info.kp_eproc.e_pgid, getpgrp());
    EXPECT_EQ(info.kp_proc.p_stat, SRUN);
    EXPECT_EQ(info.kp_proc.p_flag & P_TRANSLATED, 0);
    EXPECT_EQ(info.kp_eproc.e_ucred.cr_uid, geteuid());
    // PR_GET_NAME writes at most 16 bytes with the terminator, so this buffer holds the longest
    // name.
    char command[17] {};
    prctl(PR_GET_NAME, command);
    EXPECT_STREQ(info.kp_proc.p_comm, command);
}

TEST(Sysctl, CommandWithParenthesesAndStoppedState)
{
    int fromChild[2];
    ASSERT_EQ(pipe(fromChild), 0);
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_NAME, "a) (b c");
        char ready = 1;
        // Sent after the renaming, so the parent's read returns once the new name is in place.
        write(fromChild[1], &ready, 1);
        for (;;)
            pause();
    }
    char ready;
    ASSERT_EQ(read(fromChild[0], &ready, 1), 1);
    kill(child, SIGSTOP);
    siginfo_t stopped {};
    // SIGSTOP takes effect asynchronously; without this wait the query could still see the child
    // running. WNOWAIT leaves the stop unconsumed.
    waitid(P_PID, static_cast<id_t>(child), &stopped, WSTOPPED | WNOWAIT);
    kinfo_proc info;
    size_t length;
    EXPECT_EQ(processEntry(child, info, length), 0);
    EXPECT_STREQ(info.kp_proc.p_comm, "a) (b c");
    EXPECT_EQ(info.kp_proc.p_stat, SSTOP);
    EXPECT_EQ(info.kp_eproc.e_ppid, getpid());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(fromChild[0]);
    close(fromChild[1]);
}

TEST(Sysctl, MissingProcessFails)
{
    kinfo_proc info;
    size_t length;
    errno = 0;
    EXPECT_EQ(processEntry(reapedChildPid(), info, length), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(processEntry(-5, info, length), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Sysctl, InitIsReadWithoutTracing)
{
    kinfo_proc info;
    size_t length;
    ASSERT_EQ(processEntry(1, info, length), 0);
    EXPECT_EQ(info.kp_proc.p_pid, 1);
    EXPECT_EQ(info.kp_proc.p_flag & P_TRANSLATED, 0);
}

TEST(Sysctl, SizesAndRefusals)
{
    int name[] = { CTL_KERN, KERN_PROC, KERN_PROC_PID, getpid() };
    size_t length = 0;
    // A null buffer asks for the needed size alone.
    ASSERT_EQ(sysctl(name, 4, nullptr, &length, nullptr, 0), 0);
    EXPECT_EQ(length, sizeof(kinfo_proc));

    kinfo_proc info;
    // One byte short must be refused outright, not answered with a truncated entry.
    length = sizeof info - 1;
    errno = 0;
    EXPECT_EQ(sysctl(name, 4, &info, &length, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);

    length = sizeof info;
    EXPECT_EQ(sysctl(name, 4, &info, &length, &info, sizeof info), -1);
    EXPECT_EQ(errno, EPERM);

    int other[] = { CTL_HW, 3 };
    EXPECT_EQ(sysctl(other, 2, &info, &length, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOTSUP);
    // The same name cut to its first element is malformed, unlike the unsupported one above.
    EXPECT_EQ(sysctl(name, 1, &info, &length, nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}
