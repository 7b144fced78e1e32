// A file the inspector writes for the user, made so that it never writes through a symbolic link, never
// destroys a file it was not told to replace, and never leaves a part of a file under the name.
//
// The bytes always go to a new temporary file in the same directory (mkostemp, O_EXCL), which commit() moves to the
// name; until then the name is untouched, and a file never committed is removed when its owner goes. Without
// replacing, an existing name (a file, a symbolic link, dangling or not, or anything else) makes create() fail, and
// commit() moves the file in only if the name is still free (renameat2 with RENAME_NOREPLACE, or link() where the
// file system lacks it). With replacing, commit() renames over the name: rename replaces a symbolic link itself,
// never its target, and readers of the name see the old file or the whole new one. Only a regular file or a symbolic
// link is replaced; a directory, device, FIFO or socket at the name is refused. The file has mode 0600 (less what
// the umask takes).
//
// By default the file is renamed into place as soon as it is written, as cp and gcore leave theirs: the name shows
// nothing (or the old file) or the whole new one while the system runs, and the kernel writes the bytes to the disk
// in its own time. With sync, commit() returns only once the file is on the disk, and it is there before it takes
// the name, so that a crash cannot leave the name with a part of it. Such a file goes to the disk while it is
// written (FileWriteback), so that the fsync that commits it finds little left to wait for: its writer says how far
// the bytes are final, and once it has written all, the tail goes out while the writer lets go of what it read
// from. That thread starts with the file: a file made once the termination signals are held (TerminationSignals)
// has a thread that holds them too, so that none of them ends the program there with the temporary file on disk.
#pragma once

#include "FileWriteback.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Zor::Inspector {

class OutputFile {
public:
    struct Mode {
        bool replace { false }; // rename over an existing regular file or symbolic link
        bool sync { false };    // on the disk before it takes the name and before commit() returns
    };
    // Nothing, and the reason in error, when the file cannot be made.
    static std::optional<OutputFile> create(const std::string& path, Mode, std::string& error);

    ~OutputFile();
    OutputFile(OutputFile&&) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int fd() const { return m_fd; }
    // The file holds its final bytes up to offset: a file to sync may send them to the disk.
    void written(uint64_t offset)
    {
        if (m_writeback)
            m_writeback->written(offset);
    }
    // Nothing more is written: the rest of a file to sync goes to the disk while the caller goes on.
    void finishWriting()
    {
        if (m_writeback)
            m_writeback->finish();
    }
    // Makes the written file the one at the name, once what is being sent has gone; false, with the reason in error
    // and the name untouched, if that fails.
    bool commit(std::string& error);

private:
    OutputFile(std::string path, std::string temporaryPath, int fd, Mode mode)
        : m_path(std::move(path))
        , m_temporaryPath(std::move(temporaryPath))
        , m_fd(fd)
        , m_mode(mode)
        , m_writeback(mode.sync ? std::make_unique<FileWriteback>(fd) : nullptr)
    {
    }

    std::string m_path;
    std::string m_temporaryPath;
    int m_fd;
    Mode m_mode;
    bool m_committed { false };
    std::unique_ptr<FileWriteback> m_writeback; // with sync; uses m_fd until it is gone
};

} // namespace Zor::Inspector
