// A file another process names by a path in its own file system (a container's /tmp), opened so that whoever
// controls that file system cannot turn the open against us: the path is resolved inside the process's root, as
// its own absolute symbolic links would be, through no /proc magic link and no symbolic link at its end; a FIFO
// or device there cannot block the open; and only a regular file is kept. Reads are bounded, and never go past the
// size the file had when it was opened, which a file still being appended to keeps growing past.
#pragma once

#include "UniqueFd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace Zor::Linux {

class RootedFile {
public:
    // path is absolute, as the process sees it; rootPid's /proc/PID/root is the root. Nothing, with errno set,
    // when it cannot be opened so (ELOOP: a symbolic link at its end; EINVAL: not a regular file).
    static std::optional<RootedFile> open(pid_t rootPid, const std::string& path);

    uint64_t sizeWhenOpened() const { return m_size; }
    // Up to maximumBytes of the file's first sizeWhenOpened() bytes, ending at that size; nothing, with errno,
    // when a read fails.
    std::optional<std::string> readTail(size_t maximumBytes) const;

private:
    RootedFile(UniqueFd fd, uint64_t size)
        : m_fd(std::move(fd))
        , m_size(size)
    {
    }

    UniqueFd m_fd;
    uint64_t m_size;
};

} // namespace Zor::Linux
