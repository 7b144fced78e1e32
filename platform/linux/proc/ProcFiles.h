// Reading the kernel's files about processes under /proc, which report no size. Each call returns a result and
// never throws; on failure errno says why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Zor::Linux::ProcFiles {

// Generous: the smaps of a process with a million VMAs is under a gigabyte.
constexpr size_t maximumFileBytes = size_t(1) << 30;

// The whole file, or nothing with errno set; a file longer than maximumBytes fails with EFBIG.
std::optional<std::string> read(const std::string& path, size_t maximumBytes = maximumFileBytes);
// The same from an open file, read again from its start each time.
std::optional<std::string> readFrom(int fd, size_t maximumBytes = maximumFileBytes);

// The threads of pid; nothing, with errno, when it has none left or they cannot be listed.
std::optional<std::vector<pid_t>> tasks(pid_t pid);

// How many threads pid has, as the kernel counts them, at the cost of one call whatever their number (the link
// count of its task directory); nothing, with errno, once it has gone.
std::optional<size_t> threadCount(pid_t pid);

// /proc/PID/FILE and /proc/PID/task/TID/FILE.
std::string processPath(pid_t pid, const char* file);
std::string taskPath(pid_t pid, pid_t tid, const char* file);
// /proc/PID/map_files/START-END: the very file mapped there, whatever has been put at its path since.
std::string mappedFilePath(pid_t pid, uint64_t start, uint64_t end);

// The program file a process runs, as the kernel knows it; 0 for our own process. Nothing, with errno, once
// the process has gone.
std::optional<std::string> executablePath(pid_t pid);

// The Yama security module's ptrace scope (0 to 3); nothing when the module is not there.
std::optional<int> yamaPtraceScope();

} // namespace Zor::Linux::ProcFiles
