// pidfd calls through syscall(): the C library's <sys/pidfd.h> of Debian 12 declares them without C linkage.
#pragma once

#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace Zor::Linux {

inline int openPidfd(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

inline int sendSignalThroughPidfd(int pidfd, int signal)
{
    return int(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

} // namespace Zor::Linux
