// A file the inspector writes for the user, made so that it never writes through a symbolic link and never
// destroys a file it was not told to replace.
//
// Without replacing, the name is created with O_CREAT|O_EXCL|O_NOFOLLOW: an existing file, a symbolic link
// (dangling or not) or anything else at the name makes it fail. With replacing, the bytes go to a new
// temporary file in the same directory (mkostemp, O_EXCL), which commit() flushes to disk and renames over
// the name: rename replaces a symbolic link itself, never its target, and readers of the name see the old file
// or the whole new one, never a part. Only a regular file or a symbolic link is replaced; a directory, device,
// FIFO or socket at the name is refused. Either way the file has mode 0600 (less what the umask takes), and a
// file that was never committed is removed when its owner goes.
#pragma once

#include <optional>
#include <string>

namespace Zor::Inspector {

class OutputFile {
public:
    // Nothing, and the reason in error, when the file cannot be made.
    static std::optional<OutputFile> create(const std::string& path, bool replace, std::string& error);

    ~OutputFile();
    OutputFile(OutputFile&&) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int fd() const { return m_fd; }
    // Makes the written file the one at the name; false, with the reason in error, and the name untouched when
    // replacing, if that fails.
    bool commit(std::string& error);

private:
    OutputFile(std::string path, std::string temporaryPath, int fd)
        : m_path(std::move(path))
        , m_temporaryPath(std::move(temporaryPath))
        , m_fd(fd)
    {
    }

    std::string m_path;
    std::string m_temporaryPath; // empty unless replacing
    int m_fd;
    bool m_committed { false };
};

} // namespace Zor::Inspector
