/*
 * Reads /proc files whole, counts and lists a process's threads, and builds the /proc paths that
 * these and other callers use. Failed system calls are reported as an empty optional with errno
 * left for the caller, which is why errno is saved or set by hand in places.
 */
#include "ProcFiles.h"

#include "ProcText.h"
#include "UniqueFd.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace Zor::Linux::ProcFiles {

std::optional<std::string> read(const std::string& path, size_t maximumBytes)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return std::nullopt;
    return readFrom(fd.get(), maximumBytes);
}

std::optional<std::string> readFrom(int fd, size_t maximumBytes)
{
    std::string text;
    char buffer[16384];
    // Reads at explicit offsets, so the descriptor's own position neither matters nor moves, and
    // the caller keeps ownership of it. Only a read of zero bytes ends the text, since a short one
    // may be followed by more.
    for (off_t offset = 0;;) {
        ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return text;
        // Text of exactly maximumBytes is accepted; one byte more fails the whole read instead of
        // returning a truncated text.
        if (text.size() + size_t(got) > maximumBytes) {
            errno = EFBIG;
            return std::nullopt;
        }
        text.append(buffer, size_t(got));
        offset += got;
    }
}

std::optional<size_t> threadCount(pid_t pid)
{
    // The kernel gives the directory a link for itself, one for its parent and one per thread.
    struct stat status {};
    if (::stat(processPath(pid, "task").c_str(), &status) != 0)
        return std::nullopt;
    if (status.st_nlink <= 2) {
        errno = ESRCH;
        return std::nullopt;
    }
    // A link count of 5 therefore means 3 threads.
    return size_t(status.st_nlink - 2);
}

std::optional<std::vector<pid_t>> tasks(pid_t pid)
{
    DIR* directory = ::opendir(processPath(pid, "task").c_str());
    if (!directory)
        return std::nullopt;
    std::vector<pid_t> tids;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // saved before closedir, which may overwrite it.
    errno = 0;
    while (dirent* entry = ::readdir(directory)) {
        pid_t tid = 0;
        if (ProcText::parseNumber(std::string_view(entry->d_name), tid))
            tids.push_back(tid);
    }
    int readError = errno;
    ::closedir(directory);
    if (readError) {
        errno = readError;
        return std::nullopt;
    }
    // A process whose every thread has gone lists nothing, and is gone for our purposes.
    if (tids.empty()) {
        errno = ESRCH;
        return std::nullopt;
    }
    return tids;
}

std::string processPath(pid_t pid, const char* file)
{
    return "/proc/" + std::to_string(pid) + "/" + file;
}

std::string taskPath(pid_t pid, pid_t tid, const char* file)
{
    return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/" + file;
}

std::string mappedFilePath(pid_t pid, uint64_t start, uint64_t end)
{
    // Two 64-bit numbers take at most 16 hex digits each, so with the dash and terminator 34 bytes
    // suffice.
    char range[40];
    std::snprintf(range, sizeof range, "%" PRIx64 "-%" PRIx64, start, end);
    return processPath(pid, "map_files/") + range;
}

std::optional<std::string> executablePath(pid_t pid)
{
    char path[PATH_MAX];
    // Pid 0 stands for the calling process. The length returned is used because readlink writes no
    // terminator.
    ssize_t length = ::readlink(pid ? processPath(pid, "exe").c_str() : "/proc/self/exe", path, sizeof path);
    if (length < 0)
        return std::nullopt;
    return std::string(path, size_t(length));
}

std::optional<int> yamaPtraceScope()
{
    std::optional<std::string> text = read("/proc/sys/kernel/yama/ptrace_scope", 64);
    // rest points into text, which must outlive the parsing. An unreadable file leaves it empty.
    std::string_view rest = text ? std::string_view(*text) : std::string_view {};
    int scope = 0;
    if (!ProcText::parseNumber(ProcText::nextToken(rest), scope))
        return std::nullopt;
    return scope;
}

} // namespace Zor::Linux::ProcFiles
