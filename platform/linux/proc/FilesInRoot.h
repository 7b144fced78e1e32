// Files of a process's root directory, opened as that process would find them: every symlink and ".." stays inside
// the root and no /proc magic link leads out of it, so a container cannot point an inspector running on the host at
// the host's own files. Only regular files are opened, and never before their type is known: a FIFO would block the
// open and a device could act on it.
#pragma once

#include "UniqueFd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace Zor::Linux {

class FilesInRoot {
public:
    // How paths are resolved: by the kernel (openat2 with RESOLVE_IN_ROOT), or one component at a time without
    // following any link, each link's text resolved again inside the root, where openat2 answers ENOSYS: a kernel
    // before 5.6, or a seccomp profile older than the call (as container runtimes' default ones were).
    enum class Resolution : uint8_t { Kernel, Walk };

    // pid's root, as /proc/PID/root shows it; this process's own root for 0. Invalid when it cannot be opened.
    static FilesInRoot of(pid_t pid);
    static FilesInRoot of(pid_t pid, Resolution);

    bool valid() const { return m_root.valid(); }

    struct Opened {
        UniqueFd fd;
        uint64_t size { 0 }; // when it was opened: a file still being appended to grows past it

        // Up to maximumBytes of the file's first size bytes, ending there; nothing, with errno, when a read fails.
        std::optional<std::string> readTail(size_t maximumBytes) const;
    };
    // The regular file at path (taken from the root whether or not it begins with '/'), open for reading; nothing,
    // with errno set, when it cannot be found inside the root, is not a regular file, or cannot be opened.
    std::optional<Opened> openRegular(std::string_view path) const;

    // A path as this process sees it (as /proc/PID/maps gives it) made into the path the root's process sees: a
    // process chrooted below our root sees its files without the root's own path in front.
    std::string insidePath(std::string_view seen) const;

private:
    FilesInRoot(UniqueFd root, std::string rootPath, Resolution);

    UniqueFd resolve(std::string_view path) const;
    UniqueFd walk(std::string_view path) const;

    UniqueFd m_root;
    std::string m_rootPath; // as this process sees it; empty where it cannot be told
    Resolution m_resolution;
};

} // namespace Zor::Linux
