#include "TaskSyscall.h"

#include "ProcFiles.h"
#include "ProcText.h"

#include <cerrno>
#include <string>

namespace Zor::Linux {

std::optional<TaskSyscall> TaskSyscall::read(pid_t pid, pid_t tid)
{
    std::optional<std::string> text = ProcFiles::read(ProcFiles::taskPath(pid, tid, "syscall"), 4096);
    if (!text)
        return std::nullopt;
    return parse(*text);
}

std::optional<TaskSyscall> TaskSyscall::parse(std::string_view text)
{
    // "NR ARG1 ... ARG6 SP PC" in a system call, "-1 SP PC" blocked outside one, "running" on a CPU.
    TaskSyscall call;
    std::string_view number = ProcText::nextToken(text);
    if (!ProcText::parseNumber(number, call.number) || call.number < -1) {
        errno = EINVAL;
        return std::nullopt;
    }
    if (call.number == -1)
        return call;
    std::string_view argument = ProcText::nextToken(text);
    if (!argument.starts_with("0x") || !ProcText::parseNumber(argument.substr(2), call.firstArgument, 16)) {
        errno = EINVAL;
        return std::nullopt;
    }
    return call;
}

} // namespace Zor::Linux
