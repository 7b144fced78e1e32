#include "ProgramMark.h"

#include "ProcFiles.h"
#include "ProcessStat.h"
#include "TaskSyscall.h"

#include <unistd.h>

namespace Zor::Linux {

namespace {

// x86-64 system call numbers.
constexpr long syscallExecve = 59;
constexpr long syscallExecveat = 322;

// Where the stack of pid's program begins; nothing when the kernel does not show it, or no longer has the process.
// Waited for up to tries milliseconds: an exec under way lays out the new program's stack within a few.
std::optional<uint64_t> startStackOf(pid_t pid, int tries = 1)
{
    for (int attempt = 1;; ++attempt) {
        std::optional<ProcessStat> stat = ProcessStat::read(pid);
        if (stat && stat->startStack)
            return stat->startStack;
        if (!stat || attempt >= tries)
            return std::nullopt;
        ::usleep(1000);
    }
}

} // namespace

ProgramMark ProgramMark::of(pid_t pid)
{
    return ProgramMark(pid, startStackOf(pid));
}

bool ProgramMark::changed() const
{
    // A stack not yet laid out at the mark was a new program's on its way in.
    std::optional<uint64_t> now = startStackOf(m_pid, 20);
    if (now && now != m_startStack)
        return true;
    for (pid_t tid : ProcFiles::tasks(m_pid).value_or(std::vector<pid_t> {})) {
        std::optional<TaskSyscall> call = TaskSyscall::read(m_pid, tid);
        if (call && (call->number == syscallExecve || call->number == syscallExecveat))
            return true;
    }
    return false;
}

} // namespace Zor::Linux
