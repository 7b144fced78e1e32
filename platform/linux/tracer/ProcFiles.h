// Readers of the kernel's text files about a process under /proc. Each returns a result and never throws;
// on failure errno says why.
#pragma once

#include "LinuxCorpse.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Zor::Linux {

struct TaskStat {
    char state { '?' };
    std::string name;
    uint64_t userTicks { 0 };
    uint64_t systemTicks { 0 };
};

struct TaskStatus {
    pid_t tgid { 0 };
    pid_t tracerPid { 0 };
    int seccompMode { -1 };
    uint64_t pendingSignals { 0 };       // SigPnd: sent to this thread
    uint64_t sharedPendingSignals { 0 }; // ShdPnd: sent to the process
    uint64_t blockedSignals { 0 };
    uint64_t caughtSignals { 0 };
};

struct AddressRange {
    uint64_t start { 0 };
    uint64_t end { 0 };
};

class ProcFiles {
public:
    static bool read(const std::string& path, std::string& text);
    static bool readFrom(int fd, std::string& text); // the whole file, from offset 0

    static std::optional<std::vector<pid_t>> tasks(pid_t pid);

    static std::optional<TaskStat> parseStat(std::string_view text);
    static std::optional<TaskStatus> parseStatus(std::string_view text);
    static std::vector<CorpseVma> parseSmaps(std::string_view text);
    static std::optional<AddressRange> findMapping(std::string_view mapsText, std::string_view name);
    static std::vector<uint64_t> parseAuxv(std::string_view bytes); // up to and including AT_NULL

    static std::string taskPath(pid_t pid, pid_t tid, const char* file);
};

} // namespace Zor::Linux
