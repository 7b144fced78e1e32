// The fields of /proc/PID/status (or /proc/PID/task/TID/status) that we use: "Key:\tvalue" lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace Zor::Linux {

struct ProcessStatus {
    pid_t tgid { 0 };
    pid_t parentPid { 0 };
    pid_t tracerPid { 0 };
    // NSpid: its pid in each PID namespace, from the reader's down to its own; empty when the kernel does not say.
    std::vector<uint64_t> namespacePids;
    int seccompMode { -1 };              // -1 when the kernel does not say
    uint64_t pendingSignals { 0 };       // SigPnd: sent to this thread
    uint64_t sharedPendingSignals { 0 }; // ShdPnd: sent to the process
    uint64_t blockedSignals { 0 };
    uint64_t caughtSignals { 0 };
    std::vector<uint64_t> uids; // real, effective, saved, filesystem; empty when the kernel does not say
    std::vector<uint64_t> gids;
    std::vector<uint64_t> groups; // supplementary group ids
    std::optional<uint64_t> effectiveCapabilities; // CapEff
    std::optional<uint64_t> permittedCapabilities; // CapPrm
    bool shadowStack { false }; // x86_Thread_features lists shstk: returns are checked against a stack of its own

    // Nothing, with errno set (ENOENT: no such process), when it cannot be read or has no Tgid.
    static std::optional<ProcessStatus> read(pid_t pid);
    static std::optional<ProcessStatus> readTask(pid_t pid, pid_t tid);
    static std::optional<ProcessStatus> readOwn();
    static std::optional<ProcessStatus> parse(std::string_view text);
};

} // namespace Zor::Linux
