/*
 * Turns the state of a process or thread into an Obstacle, and that into words. ofProcess and
 * ofThread decide from plain values without touching /proc; findInProcess and findInThread gather
 * those values live, so the state may have changed by the time the caller sees the answer.
 */
#include "ProcessObstacle.h"

#include "ProcFiles.h"
#include "ProcessStat.h"
#include "TaskSyscall.h"

#include <cerrno>

namespace Zor::Linux {

namespace {

// x86-64 system call numbers, and clone's flag for a parent that waits.
constexpr long syscallClone = 56;
constexpr long syscallVfork = 58;
constexpr long syscallClone3 = 435;
constexpr uint64_t cloneVfork = 0x4000;

} // namespace

Obstacle ProcessObstacle::ofProcess(std::optional<char> mainThreadState, size_t liveThreads)
{
    if (!mainThreadState || *mainThreadState == 'X')
        return Obstacle::Terminated;
    // A zombie main thread with two live threads beside it gives None; with no live thread it
    // gives Zombie.
    if (*mainThreadState == 'Z')
        return liveThreads ? Obstacle::None : Obstacle::Zombie;
    return Obstacle::None;
}

// firstArgument counts only for clone, where it holds the flags: in D state, 0x4111 contains
// 0x4000 and gives VforkParent, while 0x11 gives UninterruptibleSleep. An unknown system call
// matches none of the numbers and also ends as UninterruptibleSleep.
Obstacle ProcessObstacle::ofThread(char state, std::optional<long> syscall, uint64_t firstArgument)
{
    if (state == 'Z' || state == 'X')
        return Obstacle::Terminated;
    if (state != 'D')
        return Obstacle::None;
    // A vfork parent sleeps in D state inside the call that made the child. clone3 keeps its flags in memory;
    // of what it makes, only a vfork child leaves the parent sleeping there.
    if (syscall == syscallVfork || syscall == syscallClone3 || (syscall == syscallClone && firstArgument & cloneVfork))
        return Obstacle::VforkParent;
    return Obstacle::UninterruptibleSleep;
}

std::string ProcessObstacle::describe(Obstacle obstacle, pid_t id)
{
    const std::string number = std::to_string(id);
    switch (obstacle) {
    case Obstacle::None:
        break;
    case Obstacle::Terminated:
        return "the process has terminated";
    case Obstacle::Zombie:
        return "PID " + number + " has exited (zombie)";
    case Obstacle::UninterruptibleSleep:
        return "thread " + number + " is in uninterruptible sleep";
    case Obstacle::VforkParent:
        return "thread " + number + " is a vfork parent waiting for its child";
    }
    return {};
}

std::optional<std::string> ProcessObstacle::findInProcess(pid_t pid)
{
    std::optional<ProcessStat> stat = ProcessStat::read(pid);
    // Relies on the errno left by the failed read, so no other call may come between. A process
    // that is gone goes on, to be reported as terminated.
    if (!stat && errno != ENOENT && errno != ESRCH)
        return std::nullopt; // unreadable rather than gone: nothing to say
    size_t liveThreads = 0;
    if (stat) {
        for (pid_t tid : ProcFiles::tasks(pid).value_or(std::vector<pid_t> {})) {
            std::optional<ProcessStat> thread = ProcessStat::readTask(pid, tid);
            // Adds 0 or 1. A thread that vanished after the listing cannot be read and counts as
            // not live, as do all threads when the listing itself fails.
            liveThreads += thread && !thread->hasExited();
        }
    }
    Obstacle obstacle = ofProcess(stat ? std::optional(stat->state) : std::nullopt, liveThreads);
    if (obstacle == Obstacle::None)
        return std::nullopt;
    return describe(obstacle, pid);
}

std::optional<std::string> ProcessObstacle::findInThread(pid_t pid, pid_t tid)
{
    std::optional<ProcessStat> stat = ProcessStat::readTask(pid, tid);
    // A thread whose stat cannot be read gives nothing, even when it is gone, unlike a vanished
    // process in findInProcess.
    if (!stat)
        return std::nullopt;
    std::optional<TaskSyscall> call = TaskSyscall::read(pid, tid);
    Obstacle obstacle = ofThread(stat->state, call ? std::optional(call->number) : std::nullopt, call ? call->firstArgument : 0);
    if (obstacle == Obstacle::None)
        return std::nullopt;
    return describe(obstacle, tid);
}

} // namespace Zor::Linux
