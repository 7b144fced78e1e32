/*
 * Creates a file under a temporary name beside its destination and gives it the real name only in
 * commit(), so the destination does not show content still being written. create() checks the
 * destination and opens the temporary; the caller writes, then calls commit(). An object destroyed
 * without a successful commit removes its temporary. Failures come back through the error string,
 * with the system's reason where a system call failed.
 */
#include "OutputFile.h"

#include <kiv/SafeStrerror.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Zor::Inspector {

namespace {

std::string because(int error)
{
    return std::string(safeStrerror(error).view());
}

std::string directoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::optional<OutputFile> OutputFile::create(const std::string& path, Mode mode, std::string& error)
{
    // Refused before anything is made, so that a name that is taken costs nothing; commit() checks again.
    struct stat existing {};
    // lstat looks at the name itself, so a symbolic link counts as existing even when its target
    // is gone.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!mode.replace) {
            error = path + " exists: not replaced (give --force to replace it)";
            return std::nullopt;
        }
        if (!S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
            error = path + " exists and is not a regular file or a symbolic link: not replaced";
            return std::nullopt;
        }
    }
    // The temporary sits in the destination's directory because rename and link cannot cross file
    // systems: "out/core" gives "out/.core.XXXXXX".
    std::string pattern = directoryOf(path) + "/." + baseNameOf(path) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create a temporary file in " + directoryOf(path) + ": " + because(errno);
        return std::nullopt;
    }
    return OutputFile(path, name.data(), fd, mode);
}

// The source is left with no descriptor and marked committed, so its destructor neither closes nor
// deletes what this object now owns.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : m_path(std::move(other.m_path))
    , m_temporaryPath(std::move(other.m_temporaryPath))
    , m_fd(std::exchange(other.m_fd, -1))
    , m_mode(other.m_mode)
    , m_committed(std::exchange(other.m_committed, true))
    , m_writeback(std::move(other.m_writeback))
{
}

OutputFile::~OutputFile()
{
    // The writeback ends before the descriptor is closed; otherwise it could act on a number since
    // reused for another file.
    m_writeback.reset();
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_committed)
        ::unlink(m_temporaryPath.c_str());
}

bool OutputFile::commit(std::string& error)
{
    // Past this point, a failed fsync leaves the descriptor for the destructor to close, while a
    // failed close has already given it up and is not retried.
    m_writeback.reset();
    // A file to sync must be on disk before it takes the name, or a crash could leave the name empty. A close
    // that fails may still report a write that failed.
    if ((m_mode.sync && ::fsync(m_fd) != 0) || ::close(std::exchange(m_fd, -1)) != 0) {
        error = "cannot write " + m_temporaryPath + ": " + because(errno);
        return false;
    }
    if (m_mode.replace) {
        // rename swaps the name in one step, so whoever opens the path gets the old file or the
        // new one.
        if (::rename(m_temporaryPath.c_str(), m_path.c_str()) != 0) {
            error = "cannot replace " + m_path + ": " + because(errno);
            return false;
        }
        m_committed = true;
        return true;
    }
    if (::renameat2(AT_FDCWD, m_temporaryPath.c_str(), AT_FDCWD, m_path.c_str(), RENAME_NOREPLACE) != 0) {
        const int renameError = errno;
        // A file system without RENAME_NOREPLACE still refuses to link over an existing name.
        if (renameError != EINVAL && renameError != ENOSYS) {
            error = renameError == EEXIST ? m_path + " exists: not replaced (give --force to replace it)"
                                          : "cannot create " + m_path + ": " + because(renameError);
            return false;
        }
        // link adds a second name to the same file, so the temporary name still has to be removed
        // afterwards.
        if (::link(m_temporaryPath.c_str(), m_path.c_str()) != 0) {
            error = errno == EEXIST ? m_path + " exists: not replaced (give --force to replace it)"
                                    : "cannot create " + m_path + ": " + because(errno);
            return false;
        }
        ::unlink(m_temporaryPath.c_str());
    }
    m_committed = true;
    return true;
}

} // namespace Zor::Inspector
