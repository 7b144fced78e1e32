/*
 * Wraps the pidfd system calls, and finds the pid behind a descriptor by reading its fdinfo text.
 */
#include "Pidfd.h"

#include "ProcFiles.h"
#include "ProcText.h"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace Zor::Linux::Pidfd {

int open(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

int sendSignal(int pidfd, int signal)
{
    return int(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

std::optional<pid_t> pidOf(int pidfd)
{
    std::optional<std::string> fdinfo = ProcFiles::read("/proc/self/fdinfo/" + std::to_string(pidfd), 1 << 16);
    if (!fdinfo)
        return std::nullopt;
    // An exited process shows -1, which parses as a number and is returned as a value; only a
    // missing or unparsable Pid line gives nothing.
    std::optional<pid_t> pid = parsePid(*fdinfo);
    if (!pid)
        errno = EBADF;
    return pid;
}

std::optional<pid_t> parsePid(std::string_view fdinfo)
{
    std::optional<pid_t> pid;
    ProcText::forEachField(fdinfo, [&](std::string_view key, std::string_view value) {
        pid_t named = 0;
        std::string_view rest = value;
        // The whole key must match, so an "NSpid" line is not taken for "Pid".
        if (key == "Pid" && ProcText::parseNumber(ProcText::nextToken(rest), named))
            pid = named;
    });
    return pid;
}

} // namespace Zor::Linux::Pidfd
