/*
 * Opens a regular file inside another process's root and keeps its descriptor with the size seen
 * then, from which readTail works out its range without looking the path up again.
 */
#include "RootedFile.h"

#include "ProcFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Zor::Linux {

std::optional<RootedFile> RootedFile::open(pid_t rootPid, const std::string& path)
{
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return std::nullopt;
    }
    UniqueFd root(::open(ProcFiles::processPath(rootPid, "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        return std::nullopt;
    open_how how {};
    // O_NONBLOCK lets the open of a FIFO with no writer return at once, so that the file type
    // check below can refuse it.
    how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    // The C library has no wrapper for it yet; a kernel without it (before 5.6) opens nothing.
    UniqueFd fd(int(::syscall(SYS_openat2, root.get(), path.c_str() + 1, &how, sizeof how)));
    if (!fd.valid())
        return std::nullopt;
    // Asked of the descriptor, not the path, so the type and size are those of the file that will
    // be read.
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return std::nullopt;
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return std::nullopt;
    }
    return RootedFile(std::move(fd), uint64_t(status.st_size));
}

std::optional<std::string> RootedFile::readTail(size_t maximumBytes) const
{
    uint64_t length = m_size < maximumBytes ? m_size : maximumBytes;
    std::string text(length, '\0');
    // With m_size 1000 and maximumBytes 300, length is 300 and reading starts at 700.
    uint64_t start = m_size - length;
    for (uint64_t done = 0; done < length;) {
        ssize_t got = ::pread(m_fd.get(), text.data() + done, length - done, off_t(start + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        // Cut short since it was opened: what is there is what there is.
        if (got == 0) {
            // Drops the zero bytes the string was filled with beyond what was read.
            text.resize(done);
            break;
        }
        done += uint64_t(got);
    }
    return text;
}

} // namespace Zor::Linux
