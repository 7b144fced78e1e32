// The fields of /proc/PID/stat that the layer uses.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace Zor::Mach {

struct ProcessStat {
    std::string command; // the kernel's comm, at most 15 bytes
    char state { '?' };  // R, S, D, T, t, Z, X, I, ...
    pid_t parentPid { 0 };
    pid_t processGroup { 0 };
    pid_t terminalProcessGroup { 0 };
    unsigned flags { 0 }; // PF_* of the kernel

    static constexpr unsigned kernelThreadFlag = 0x00200000; // PF_KTHREAD

    // Nothing, with errno set (ENOENT when no such process), when it cannot be read or parsed.
    static std::optional<ProcessStat> read(pid_t pid);
    static std::optional<ProcessStat> parse(const std::string& line);
};

} // namespace Zor::Mach
