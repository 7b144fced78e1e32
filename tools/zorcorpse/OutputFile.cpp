#include "OutputFile.h"

#include <kiv/SafeStrerror.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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

std::string notReplaced(const std::string& path)
{
    return path + " exists: not replaced (give --force to replace it)";
}

// A descriptor's own file, for the calls that take a path: the magic link leads to it named or not.
std::string pathOfDescriptor(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace

std::optional<OutputFile> OutputFile::create(const std::string& path, Mode mode, std::string& error, Refusals refusals)
{
    const std::string directoryPath = directoryOf(path);
    const std::string name = baseNameOf(path);
    const int directory = ::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        error = "cannot create a file in " + directoryPath + ": " + because(errno);
        return std::nullopt;
    }
    auto fail = [&](std::string reason) {
        error = std::move(reason);
        ::close(directory);
        return std::nullopt;
    };
    // Refused before anything is made, so that a name that is taken costs nothing; commit() checks again. A path
    // that ends in a slash names the directory itself.
    struct stat existing {};
    if (::fstatat(directory, name.empty() ? "." : name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!mode.replace)
            return fail(notReplaced(path));
        if (!S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode))
            return fail(path + " exists and is not a regular file or a symbolic link: not replaced");
    }
    int fd = -1;
    std::string hiddenName;
    if (refusals.unnamedFile)
        errno = EOPNOTSUPP;
    else
        fd = ::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        // Made through the directory's descriptor, so that it is in the directory that holds the name.
        std::string pattern = pathOfDescriptor(directory) + "/." + name + ".XXXXXX";
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        hiddenName = baseNameOf(pattern);
    }
    if (fd < 0)
        return fail("cannot create a file in " + directoryPath + ": " + because(errno));
    return OutputFile(path, directory, std::move(hiddenName), fd, mode, refusals);
}

OutputFile::OutputFile(std::string path, int directory, std::string hiddenName, int fd, Mode mode, Refusals refusals)
    : m_path(std::move(path))
    , m_name(baseNameOf(m_path))
    , m_directory(directory)
    , m_hiddenName(std::move(hiddenName))
    , m_fd(fd)
    , m_mode(mode)
    , m_refusals(refusals)
    , m_writeback(mode.sync ? std::make_unique<FileWriteback>(fd) : nullptr)
{
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : m_path(std::move(other.m_path))
    , m_name(std::move(other.m_name))
    , m_directory(std::exchange(other.m_directory, -1))
    , m_hiddenName(std::move(other.m_hiddenName))
    , m_fd(std::exchange(other.m_fd, -1))
    , m_mode(other.m_mode)
    , m_refusals(other.m_refusals)
    , m_committed(std::exchange(other.m_committed, true))
    , m_writeback(std::move(other.m_writeback))
{
}

OutputFile::~OutputFile()
{
    m_writeback.reset();
    // An unnamed file goes with its descriptor.
    if (!m_committed && !m_hiddenName.empty())
        ::unlinkat(m_directory, m_hiddenName.c_str(), 0);
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_directory >= 0)
        ::close(m_directory);
}

bool OutputFile::commit(std::string& error)
{
    m_writeback.reset();
    if (!flush(error) || !(m_hiddenName.empty() ? linkUnnamed(error) : renameHidden(error)))
        return false;
    m_committed = true;
    // The whole file has the name by now; only whether the name is on the disk is left in doubt.
    if (m_mode.sync && ::fsync(m_directory) != 0) {
        error = "the file is whole under its name, but the name may not be on the disk: " + because(errno);
        return false;
    }
    return true;
}

bool OutputFile::flush(std::string& error)
{
    // A file to sync must be on disk before it takes the name, or a crash could leave the name empty. A file system
    // that writes at close (NFS, FUSE) says there whether a write failed: a copy of the descriptor is closed for
    // that, since the file itself stays open until it has its name.
    if (m_mode.sync && ::fsync(m_fd) != 0) {
        error = because(errno);
        return false;
    }
    const int copy = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0 || ::close(copy) != 0) {
        error = because(errno);
        return false;
    }
    return true;
}

bool OutputFile::linkUnnamed(std::string& error)
{
    if (::linkat(AT_FDCWD, pathOfDescriptor(m_fd).c_str(), m_directory, m_name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != EEXIST || !m_mode.replace) {
        error = errno == EEXIST ? notReplaced(m_path) : "cannot create " + m_path + ": " + because(errno);
        return false;
    }
    // No call links a file over a name that is taken: only a rename replaces one. Before a rename over a file, ext4
    // (auto_da_alloc) hands the new file's bytes to the disk, with the hidden name already there for as long as
    // that takes; handed them here, while the file has no name, the rename finds nothing left to hand. (A request
    // only, as the rename's is.)
    ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    std::optional<std::string> hidden = linkToHiddenName(error);
    if (!hidden)
        return false;
    if (::renameat(m_directory, hidden->c_str(), m_directory, m_name.c_str()) != 0) {
        error = "cannot replace " + m_path + ": " + because(errno);
        ::unlinkat(m_directory, hidden->c_str(), 0);
        return false;
    }
    return true;
}

std::optional<std::string> OutputFile::linkToHiddenName(std::string& error)
{
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    std::uniform_int_distribution<size_t> letter(0, sizeof letters - 2);
    for (int tries = 0; tries < 100; ++tries) {
        std::string hidden = "." + m_name + ".";
        for (int count = 0; count < 6; ++count)
            hidden += letters[letter(random)];
        if (::linkat(AT_FDCWD, pathOfDescriptor(m_fd).c_str(), m_directory, hidden.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return hidden;
        if (errno != EEXIST) {
            error = "cannot replace " + m_path + ": " + because(errno);
            return std::nullopt;
        }
    }
    error = "cannot replace " + m_path + ": no free name beside it to rename from";
    return std::nullopt;
}

bool OutputFile::renameHidden(std::string& error)
{
    const char* hidden = m_hiddenName.c_str();
    if (m_mode.replace) {
        if (::renameat(m_directory, hidden, m_directory, m_name.c_str()) != 0) {
            error = "cannot replace " + m_path + ": " + because(errno);
            return false;
        }
        return true;
    }
    if (!m_refusals.renameNoReplace && ::renameat2(m_directory, hidden, m_directory, m_name.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    const int renameError = m_refusals.renameNoReplace ? EINVAL : errno;
    // A file system without RENAME_NOREPLACE still refuses to link over an existing name.
    if (renameError != EINVAL && renameError != ENOSYS) {
        error = renameError == EEXIST ? notReplaced(m_path) : "cannot create " + m_path + ": " + because(renameError);
        return false;
    }
    if (::linkat(m_directory, hidden, m_directory, m_name.c_str(), 0) != 0) {
        error = errno == EEXIST ? notReplaced(m_path) : "cannot create " + m_path + ": " + because(errno);
        return false;
    }
    ::unlinkat(m_directory, hidden, 0);
    return true;
}

} // namespace Zor::Inspector
