// A file the inspector writes for the user, made so that it never writes through a symbolic link, never
// destroys a file it was not told to replace, and never leaves a part of a file under the name or beside it.
//
// The bytes go to an unnamed file in the name's directory (O_TMPFILE), which commit() links to the name once it is
// whole; until then the name is untouched, and a file never committed has no name at all: the kernel frees it when
// its last descriptor goes, even when the program is killed (SIGKILL included). Without replacing, an existing name
// (a file, a symbolic link, dangling or not, or anything else) makes create() fail, and commit() links the file in
// only if the name is still free. With replacing, the name is linked directly when it is free; a name that is taken
// is renamed over, which needs a name to rename from: the file is linked to a hidden name beside it (".NAME.XXXXXX")
// and renamed over the name at once. Between those two calls, and only then, a SIGKILL leaves the whole file under
// the hidden name. Rename replaces a symbolic link itself, never its target, and readers of the name see the old
// file or the whole new one. Only a regular file or a symbolic link is replaced; a directory, device, FIFO or socket
// at the name is refused. The file has mode 0600 (less what the umask takes).
//
// A file system that makes no unnamed files (EOPNOTSUPP, or EISDIR from a kernel without O_TMPFILE) gets the file
// under a hidden name from the start (mkostemp, O_EXCL), removed by the owner when it goes uncommitted but left
// behind by a SIGKILL. Without replacing, that one is renamed to the name with RENAME_NOREPLACE, or, where the file
// system lacks it, linked to the name and unlinked.
//
// By default the file takes the name as soon as it is written, as cp and gcore leave theirs: the name shows nothing
// (or the old file) or the whole new one while the system runs, and the kernel writes the bytes to the disk in its
// own time. With sync, commit() returns only once the file and its name are on the disk, and the file is there
// before it takes the name, so that a crash cannot leave the name with a part of it. Such a file goes to the disk
// while it is written (FileWriteback), so that the fsync that commits it finds little left to wait for: its writer
// says how far the bytes are final, and once it has written all, the tail goes out while the writer lets go of what
// it read from. That thread starts with the file: a file made once the termination signals are held
// (TerminationSignals) has a thread that holds them too, so that none of them ends the program there.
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
        bool sync { false };    // on the disk before it takes the name and, with its name, before commit() returns
    };
    // What the file system is taken to refuse, on top of what it does refuse: a test forces the other ways with it.
    struct Refusals {
        bool unnamedFile { false };     // O_TMPFILE
        bool renameNoReplace { false }; // RENAME_NOREPLACE
    };
    // Nothing, and the reason in error, when the file cannot be made.
    static std::optional<OutputFile> create(const std::string& path, Mode mode, std::string& error)
    {
        return create(path, mode, error, Refusals {});
    }
    static std::optional<OutputFile> create(const std::string& path, Mode, std::string& error, Refusals);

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
    OutputFile(std::string path, int directory, std::string hiddenName, int fd, Mode, Refusals);

    // The steps of commit(), each false with the reason in error.
    bool flush(std::string& error);
    bool linkUnnamed(std::string& error);
    bool renameHidden(std::string& error);
    bool syncDirectory(std::string& error);
    // Links the unnamed file to a free hidden name beside the name, which it returns; nothing when it cannot.
    std::optional<std::string> linkToHiddenName(std::string& error);

    std::string m_path;
    std::string m_name;       // the last part of the path, in m_directory
    int m_directory;          // the directory the name is in, open for the names in it and for its fsync
    std::string m_hiddenName; // in m_directory: where a named file is written, or empty for an unnamed one
    int m_fd;
    Mode m_mode;
    Refusals m_refusals;
    bool m_committed { false };
    std::unique_ptr<FileWriteback> m_writeback; // with sync; uses m_fd until it is gone
};

} // namespace Zor::Inspector
