#include "Task.h"

#include <Pidfd.h>
#include <ProcFiles.h>
#include <ProcessStat.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace Zor::Mach {

namespace {

kern_return_t resultOfErrno(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM ? KERN_RESOURCE_SHORTAGE : KERN_FAILURE;
}

bool mayOpen(const std::string& path, int& error)
{
    UniqueFd memory(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!memory.valid()) {
        error = errno;
        return false;
    }
    return true;
}

// Opening the memory file for reading makes the kernel run its ptrace attach check on the caller
// (credentials, capabilities, dumpability, LSMs). It skips the check for a task without memory
// (a kernel thread, or a process past releasing its memory), which the caller must exclude itself:
// kernel threads by their flag, exited processes by the pidfd. A process caught in the instant between
// releasing its memory and exiting passes; its right then fails every use, as any dead task's does.
// A main thread that ended with pthread_exit has no memory left to open (ESRCH) while the others run on in the
// process's address space: any thread of theirs stands for the process.
bool kernelAllowsTracing(pid_t pid, int& error)
{
    if (mayOpen(Linux::ProcFiles::processPath(pid, "mem"), error))
        return true;
    if (error != ESRCH)
        return false;
    for (pid_t tid : Linux::ProcFiles::tasks(pid).value_or(std::vector<pid_t> {})) {
        if (tid != pid && mayOpen(Linux::ProcFiles::taskPath(pid, tid, "mem"), error))
            return true;
        if (error != ESRCH)
            return false;
    }
    return false;
}

} // namespace

Task::Task(pid_t pid, UniqueFd pidfd, bool isOwn)
    : m_pid(pid)
    , m_pidfd(std::move(pidfd))
    , m_isOwn(isOwn)
{
}

std::shared_ptr<Task> Task::open(pid_t pid, kern_return_t& result)
{
    result = KERN_FAILURE;
    // The pidfd comes first: whatever is checked after it and before the last liveness test below
    // is then known to be about this very process, not one that took over a reused pid.
    UniqueFd pidfd(Linux::Pidfd::open(pid));
    if (!pidfd.valid()) {
        result = resultOfErrno(errno);
        return nullptr;
    }
    int error = 0;
    if (!kernelAllowsTracing(pid, error)) {
        result = resultOfErrno(error);
        return nullptr;
    }
    auto stat = Linux::ProcessStat::read(pid);
    if (!stat || (stat->flags & Linux::ProcessStat::kernelThreadFlag))
        return nullptr;
    auto task = std::make_shared<Task>(pid, std::move(pidfd), false);
    if (!task->isAlive())
        return nullptr;
    result = KERN_SUCCESS;
    return task;
}

std::shared_ptr<Task> Task::own()
{
    pid_t pid = ::getpid();
    // Without a pidfd (descriptors exhausted) the own task still works for everything but corpses.
    return std::make_shared<Task>(pid, UniqueFd(Linux::Pidfd::open(pid)), true);
}

bool Task::isAlive() const
{
    if (m_isOwn)
        return true;
    // A pidfd becomes readable when its process has exited, whether reaped yet or not.
    pollfd entry { m_pidfd.get(), POLLIN, 0 };
    int ready;
    do
        ready = ::poll(&entry, 1, 0);
    while (ready < 0 && errno == EINTR);
    return ready == 0;
}

} // namespace Zor::Mach
