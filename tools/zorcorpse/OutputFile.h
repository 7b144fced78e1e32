// A file the inspector writes for the user, made so that it never writes through a symbolic link, never
// destroys a file it was not told to replace, and never leaves a part of a file under the name.
//
// The bytes always go to a new temporary file in the same directory (mkostemp, O_EXCL), which commit() flushes to
// disk and moves to the name; until then the name is untouched, and a file never committed is removed when its
// owner goes. Without replacing, an existing name (a file, a symbolic link, dangling or not, or anything else)
// makes create() fail, and commit() moves the file in only if the name is still free (renameat2 with
// RENAME_NOREPLACE, or link() where the file system lacks it). With replacing, commit() renames over the name:
// rename replaces a symbolic link itself, never its target, and readers of the name see the old file or the whole
// new one. Only a regular file or a symbolic link is replaced; a directory, device, FIFO or socket at the name is
// refused. The file has mode 0600 (less what the umask takes).
//
// The file goes to the disk while it is written (FileWriteback), so that the fsync that commits it finds little left
// to wait for: its writer says how far the bytes are final, and once it has written all, the tail goes out while the
// writer lets go of what it read from. Its thread starts with the file: a file made once the termination signals
// are held (TerminationSignals) has a thread that holds them too, so that none of them ends the program there
// with the temporary file on disk.
#pragma once

#include "FileWriteback.h"

#include <cstdint>
#include <memory>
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
    // The file holds its final bytes up to offset: they may go to the disk.
    void written(uint64_t offset) { m_writeback->written(offset); }
    // Nothing more is written: the rest goes to the disk while the caller goes on.
    void finishWriting() { m_writeback->finish(); }
    // Makes the written file the one at the name, once what is being sent has gone; false, with the reason in error
    // and the name untouched, if that fails.
    bool commit(std::string& error);

private:
    OutputFile(std::string path, std::string temporaryPath, int fd, bool replace)
        : m_path(std::move(path))
        , m_temporaryPath(std::move(temporaryPath))
        , m_fd(fd)
        , m_replace(replace)
        , m_writeback(std::make_unique<FileWriteback>(fd))
    {
    }

    std::string m_path;
    std::string m_temporaryPath;
    int m_fd;
    bool m_replace;
    bool m_committed { false };
    std::unique_ptr<FileWriteback> m_writeback; // uses m_fd until it is gone
};

} // namespace Zor::Inspector
