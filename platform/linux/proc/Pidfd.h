// Process file descriptors: a handle on one process that no later process with a reused pid can take over.
// The calls go through syscall(): the C library's <sys/pidfd.h> of Debian 12 declares them without C linkage.
#pragma once

#include <optional>
#include <string_view>
#include <sys/types.h>

namespace Zor::Linux::Pidfd {

// A new pidfd of pid, or -1 with errno.
int open(pid_t pid);
// 0, or -1 with errno; signal 0 only asks whether the process is still there (ESRCH once it has exited).
int sendSignal(int pidfd, int signal);
// The pid the descriptor names, from /proc/self/fdinfo: -1 once the process has exited. Nothing, with errno,
// when the descriptor cannot be looked at; EBADF when it is not a pidfd.
std::optional<pid_t> pidOf(int pidfd);
// The pid of a pidfd's fdinfo text, from its "Pid:" line; nothing when it has none.
std::optional<pid_t> parsePid(std::string_view fdinfo);

} // namespace Zor::Linux::Pidfd
