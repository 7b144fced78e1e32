// The fields of /proc/PID/stat (or /proc/PID/task/TID/stat) that we use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace Zor::Linux {

struct ProcessStat {
    std::string name;   // the kernel's comm, at most 15 bytes
    char state { '?' }; // R, S, D, T, t, Z, X, I, ...
    pid_t parentPid { 0 };
    pid_t processGroup { 0 };
    pid_t terminalProcessGroup { 0 };
    unsigned flags { 0 }; // PF_* of the kernel
    uint64_t userTicks { 0 };
    uint64_t systemTicks { 0 };
    unsigned threadCount { 0 }; // of the whole process, whichever thread's stat it is
    // Where the program's stack began: another address once the process runs a new program (execve), as the
    // address space is laid out at random anew; 0 where the kernel does not show it.
    uint64_t startStack { 0 };
    // The signal its parent gets when it ends (0: none); -1 where the kernel does not show it.
    int exitSignal { -1 };

    static constexpr unsigned kernelThreadFlag = 0x00200000; // PF_KTHREAD

    bool hasExited() const { return state == 'Z' || state == 'X'; }

    // Nothing, with errno set (ENOENT when no such process), when it cannot be read or parsed.
    static std::optional<ProcessStat> read(pid_t pid);
    // The same for one thread of the process.
    static std::optional<ProcessStat> readTask(pid_t pid, pid_t tid);
    static std::optional<ProcessStat> parse(std::string_view text);
};

} // namespace Zor::Linux
