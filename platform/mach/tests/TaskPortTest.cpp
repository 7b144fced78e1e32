/*
 * Checks that a right from task_for_pid stays bound to the process it was taken for, through exit,
 * reaping and reuse of the pid, and that callers without permission, kernel threads and bad
 * arguments get none. Children from ChildProcess.h serve as targets. Checks that need other
 * credentials or namespaces run in a forked child, so the test process keeps its own; they report
 * through distinct exit codes, which the parent compares with 0.
 */
#include "ChildProcess.h"

#include <mach/mach.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>

using namespace Zor::Mach::Testing;

namespace {

// Counts the names in /proc/self/fd that do not start with a dot. The descriptor opendir holds is
// counted as well, which cancels out when two counts are compared. Gives 0 when the directory
// cannot be opened.
size_t openDescriptorCount()
{
    size_t count = 0;
    DIR* directory = opendir("/proc/self/fd");
    if (!directory)
        return 0;
    while (dirent* entry = readdir(directory))
        count += entry->d_name[0] != '.';
    closedir(directory);
    return count;
}

bool writeLastPid(pid_t pid)
{
    FILE* file = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!file)
        return false;
    bool written = std::fprintf(file, "%d", static_cast<int>(pid)) > 0;
    // The text is buffered, so a refusal by the kernel may show up only at fclose. Closing comes
    // first in the condition so that the file is closed even when fprintf failed.
    return std::fclose(file) == 0 && written;
}

pid_t forkSleeper()
{
    pid_t pid = fork();
    if (pid == 0) {
        for (;;)
            pause();
    }
    return pid;
}

void killAndReap(pid_t pid)
{
    kill(pid, SIGKILL);
    int status;
    // Reaping is what frees the pid; a signal that interrupts the wait must not end it early.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
}

// Runs as the first process of a new pid namespace with its own /proc, where ns_last_pid makes a new
// process take the pid of one that is gone.
int checkReusedPid()
{
    // The mounts are made private first, so that the new /proc does not propagate to the namespace
    // this one was copied from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || mount("proc", "/proc", "proc", 0, nullptr) != 0)
        return 10;
    const pid_t reused = 100;
    // The kernel hands out the pid after the last one: writing 99 makes the next fork get 100.
    if (!writeLastPid(reused - 1))
        return 11;
    pid_t first = forkSleeper();
    // Early returns may leave the sleeper behind; the kernel kills it when this process, the first
    // of the namespace, exits.
    if (first != reused)
        return 12;
    mach_port_name_t old = MACH_PORT_NULL;
    int pid = -1;
    if (task_for_pid(mach_task_self(), reused, &old) != KERN_SUCCESS || pid_for_task(old, &pid) != KERN_SUCCESS
        || pid != reused)
        return 13;
    // The old right is kept on purpose while its process goes, since the checks below ask what it
    // names afterwards.
    killAndReap(first);
    // The first fork moved the last pid on to 100, so without this second write the next child
    // would get 101.
    if (!writeLastPid(reused - 1))
        return 14;
    pid_t second = forkSleeper();
    int result = 0;
    mach_port_name_t fresh = MACH_PORT_NULL;
    // The first check to fail sets the code, and the result is held until the second sleeper has
    // been reaped. The old right must fail even though pid 100 is live again, and the new right
    // must have a name of its own.
    if (second != reused)
        result = 15;
    else if (pid_for_task(old, &pid) != KERN_FAILURE)
        result = 16; // the old right names the newcomer
    else if (task_for_pid(mach_task_self(), reused, &fresh) != KERN_SUCCESS || fresh == old)
        result = 17;
    else if (pid_for_task(fresh, &pid) != KERN_SUCCESS || pid != reused)
        result = 18;
    killAndReap(second);
    return result;
}

} // namespace

TEST(TaskPort, ReapedChildIsNoTask)
{
    pid_t pid = reapedChildPid();
    ASSERT_GT(pid, 0);
    // Starts as something other than MACH_PORT_NULL, to show that a failing call overwrites it.
    mach_port_name_t task = 0x1234;
    EXPECT_EQ(task_for_pid(mach_task_self(), pid, &task), KERN_FAILURE);
    EXPECT_EQ(task, static_cast<mach_port_name_t>(MACH_PORT_NULL));
    errno = 0;
    // Signal 0 delivers nothing and merely asks whether the process exists.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH) << "the caller tells a missing process apart this way";
}

TEST(TaskPort, ExitedProcessIsNoLongerLive)
{
    SleepingChild child;
    mach_port_name_t task = MACH_PORT_NULL;
    ASSERT_EQ(task_for_pid(mach_task_self(), child.pid(), &task), KERN_SUCCESS);
    // Left unreaped, the child still holds its pid, so the failures below come from its exit and
    // not from a missing pid.
    child.kill(/*reap*/ false);

    int pid = 0;
    EXPECT_EQ(pid_for_task(task, &pid), KERN_FAILURE) << "a zombie has exited";
    mach_port_name_t again = MACH_PORT_NULL;
    EXPECT_EQ(task_for_pid(mach_task_self(), child.pid(), &again), KERN_FAILURE);

    child.killAndReap();
    EXPECT_EQ(pid_for_task(task, &pid), KERN_FAILURE);
    // The process is gone, yet the one reference taken above still counts until
    // mach_port_deallocate gives it back.
    mach_port_urefs_t references = 0;
    EXPECT_EQ(mach_port_get_refs(mach_task_self(), task, MACH_PORT_RIGHT_SEND, &references), KERN_SUCCESS);
    EXPECT_EQ(references, 1u) << "the right stays until it is given back";
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), task), KERN_SUCCESS);
}

TEST(TaskPort, RightNeverNamesALaterProcessWithTheSamePid)
{
    ASSERT_EQ(geteuid(), 0u) << "needs root: a new pid namespace and ns_last_pid";
    int status = exitStatusOfChild([] {
        // CLONE_NEWPID applies to children created afterwards, not to the caller, hence the second
        // child inside the first. CLONE_NEWNS lets that child mount its own /proc. Its code passes
        // through both levels: a 16 from checkReusedPid arrives as status 16.
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
            return 2;
        return exitStatusOfChild(checkReusedPid);
    });
    EXPECT_EQ(status, 0) << "10-14: setting up the reuse failed; 15: pid not reused; 16: the old right "
                            "names the new process; 17, 18: the new process has no right of its own";
}

TEST(TaskPort, CallerThatMayNotTraceIsRefused)
{
    ASSERT_EQ(geteuid(), 0u) << "needs root to run a child as another user";
    int status = exitStatusOfChild([] {
        const uid_t nobody = 65534;
        // Groups go first and the user id last, because a process that has given up root may no
        // longer change its groups.
        if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0
            || setresuid(nobody, nobody, nobody) != 0)
            return 2;
        mach_port_name_t task = MACH_PORT_NULL;
        if (task_for_pid(mach_task_self(), getppid(), &task) != KERN_FAILURE || task != MACH_PORT_NULL)
            return 3; // a root process handed to an unprivileged caller
        errno = 0;
        if (kill(getppid(), 0) == 0 || errno != EPERM)
            return 4; // the process exists: refusal, not absence
        if (task_for_pid(mach_task_self(), getpid(), &task) != KERN_SUCCESS || task != mach_task_self())
            return 5; // its own task is always its own
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(TaskPort, KernelThreadIsNoTask)
{
    pid_t kernelThread = 0;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            // Names that are not numbers, such as "self", give 0 and are passed over without being
            // opened.
            int pid = atoi(entry->d_name);
            std::string path = "/proc/" + std::string(entry->d_name) + "/stat";
            FILE* file = pid > 0 ? std::fopen(path.c_str(), "r") : nullptr;
            if (!file)
                continue;
            unsigned flags = 0;
            // Skips the pid, the name in parentheses, the state and five numbers to read the ninth
            // field, the flags. A name such as "a) (b" stops the conversion early, and that entry
            // is passed over.
            bool parsed = std::fscanf(file, "%*d (%*[^)]) %*c %*d %*d %*d %*d %*d %u", &flags) == 1;
            std::fclose(file);
            if (parsed && (flags & 0x00200000)) {
                kernelThread = pid;
                break;
            }
        }
        closedir(proc);
    }
    if (kernelThread == 0)
        GTEST_SKIP() << "no kernel thread is visible in this pid namespace";
    mach_port_name_t task = MACH_PORT_NULL;
    EXPECT_EQ(task_for_pid(mach_task_self(), kernelThread, &task), KERN_FAILURE) << "pid " << kernelThread;
}

TEST(TaskPort, RefusesBadArguments)
{
    mach_port_name_t task = MACH_PORT_NULL;
    // Neither 0 nor -1 names a single process; to kill they mean groups of processes.
    EXPECT_EQ(task_for_pid(mach_task_self(), 0, &task), KERN_FAILURE);
    EXPECT_EQ(task_for_pid(mach_task_self(), -1, &task), KERN_FAILURE);
    EXPECT_EQ(task_for_pid(0x7ffffff3, getpid(), &task), KERN_FAILURE) << "not this task's own port";
    EXPECT_EQ(task_for_pid(mach_task_self(), getpid(), nullptr), KERN_INVALID_ARGUMENT);
    EXPECT_EQ(pid_for_task(mach_task_self(), nullptr), KERN_INVALID_ARGUMENT);
}

TEST(TaskPort, AttachAndDetachLeakNoDescriptor)
{
    SleepingChild child;
    mach_task_self(); // the own task's pidfd is held for good from its first use
    // Taken after the child and the own task are set up, so that what those hold is part of the
    // baseline.
    const size_t descriptorsBefore = openDescriptorCount();
    int failures = 0;
    for (int round = 0; round < 10000; ++round) {
        mach_port_name_t task = MACH_PORT_NULL;
        // Failures are summed and checked once after the loop. One descriptor kept per round would
        // raise the final count by 10000, or exhaust the limit and show up here.
        failures += task_for_pid(mach_task_self(), child.pid(), &task) != KERN_SUCCESS;
        failures += mach_port_deallocate(mach_task_self(), task) != KERN_SUCCESS;
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}
