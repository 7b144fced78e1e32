// The file a running program writes in a directory, found through the program's descriptors whether it has a name
// or not, and, once the program has gone, whether the kernel has freed it: a file without a name lingers, taking
// its room on the disk, for as long as anything still holds it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace ZorcorpseTest {

class FileBeingWritten {
public:
    // Nothing while the process holds no file of the directory open.
    static std::optional<FileBeingWritten> find(pid_t pid, const std::filesystem::path& directory)
    {
        const std::string inside = directory.string() + "/";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
            std::error_code unread;
            const std::string target = std::filesystem::read_symlink(entry.path(), unread).string();
            if (unread || !target.starts_with(inside))
                continue;
            FileBeingWritten file;
            file.m_descriptor = entry.path();
            // A handle names the file itself, not a path to it: it opens the file for as long as the file exists.
            file.m_handle.resize(sizeof(file_handle) + MAX_HANDLE_SZ);
            auto* handle = reinterpret_cast<file_handle*>(file.m_handle.data());
            handle->handle_bytes = MAX_HANDLE_SZ;
            int mount = 0;
            if (name_to_handle_at(AT_FDCWD, entry.path().c_str(), handle, &mount, AT_SYMLINK_FOLLOW) != 0)
                continue;
            file.m_directory = directory;
            return file;
        }
        return std::nullopt;
    }

    // Its size now; 0 once the program has let it go.
    uint64_t size() const
    {
        struct stat status {};
        return stat(m_descriptor.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
    }

    // Whether the file no longer exists anywhere (ESTALE): not as a name, and not as an inode that something holds.
    // Nothing when that cannot be seen.
    std::optional<bool> freed() const
    {
        const int mount = open(m_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (mount < 0)
            return std::nullopt;
        std::vector<unsigned char> bytes = m_handle;
        auto* handle = reinterpret_cast<file_handle*>(bytes.data());
        const int file = open_by_handle_at(mount, handle, O_RDONLY | O_CLOEXEC);
        const int openError = errno;
        close(mount);
        if (file >= 0) {
            close(file);
            return false;
        }
        if (openError == ESTALE)
            return true;
        return std::nullopt;
    }

private:
    FileBeingWritten() = default;

    std::filesystem::path m_descriptor; // /proc/PID/fd/N
    std::filesystem::path m_directory;
    std::vector<unsigned char> m_handle;
};

} // namespace ZorcorpseTest
