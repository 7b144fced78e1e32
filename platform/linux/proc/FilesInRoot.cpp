/*
 * Opens regular files as seen from one process's root directory and translates paths between the
 * two views. The factories open the root as an O_PATH descriptor and settle how paths are
 * resolved; openRegular then resolves a path to another O_PATH descriptor, checks its type, and
 * only afterwards opens it for reading. Resolution is done either by one openat2 call or by a walk
 * that keeps its own stack of directories. Failures come back as an invalid descriptor or an empty
 * optional with errno describing the cause.
 */
#include "FilesInRoot.h"

#include "ProcFiles.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace Zor::Linux {

namespace {

// As the kernel's own bound on the links of one look-up.
constexpr int maximumLinks = 40;

int openat2(int directory, const char* path, uint64_t flags, uint64_t resolve)
{
    // Zeroed first because the kernel rejects a call whose unused fields, mode among them here,
    // are not zero.
    open_how how {};
    how.flags = flags;
    how.resolve = resolve;
    return int(::syscall(SYS_openat2, directory, path, &how, sizeof how));
}

// The components of path go in front of those still to resolve.
void pushComponents(std::deque<std::string>& pending, std::string_view path)
{
    // Collected apart and inserted as one block to keep their order: with "c" pending, a link
    // reading "x/y" leaves x, y, c. Empty components vanish, so "/usr//lib" gives usr and lib.
    std::vector<std::string> parts;
    for (size_t start = 0; start < path.size();) {
        size_t end = std::min(path.find('/', start), path.size());
        if (end > start)
            parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::string rootPathOf(const std::string& rootLink)
{
    // readlink adds no terminator and cuts silently, so a completely filled buffer counts as too
    // long. An empty result makes insidePath return its paths unchanged.
    char target[PATH_MAX];
    ssize_t length = ::readlink(rootLink.c_str(), target, sizeof target);
    if (length <= 0 || size_t(length) >= sizeof target || target[0] != '/')
        return {};
    return std::string(target, size_t(length));
}

} // namespace

FilesInRoot::FilesInRoot(UniqueFd root, std::string rootPath, Resolution resolution)
    : m_root(std::move(root))
    , m_rootPath(std::move(rootPath))
    , m_resolution(resolution)
{
}

FilesInRoot FilesInRoot::of(pid_t pid)
{
    FilesInRoot files = of(pid, Resolution::Kernel);
    if (!files.valid())
        return files;
    // Kernels before 5.6 lack openat2, and seccomp profiles written before it refuse it with ENOSYS.
    UniqueFd probe(openat2(files.m_root.get(), ".", O_PATH | O_CLOEXEC, RESOLVE_IN_ROOT));
    // Only ENOSYS switches to the walk; after another failure the kernel's way is kept, and later
    // look-ups report their own errors.
    if (!probe.valid() && errno == ENOSYS)
        files.m_resolution = Resolution::Walk;
    return files;
}

FilesInRoot FilesInRoot::of(pid_t pid, Resolution resolution)
{
    std::string link = pid > 0 ? ProcFiles::processPath(pid, "root") : "/";
    UniqueFd root(::open(link.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return FilesInRoot(std::move(root), pid > 0 ? rootPathOf(link) : "/", resolution);
}

std::optional<FilesInRoot::Opened> FilesInRoot::openRegular(std::string_view path) const
{
    UniqueFd found = resolve(path);
    struct stat status;
    if (!found.valid() || ::fstat(found.get(), &status) != 0)
        return std::nullopt;
    // fstat succeeded and left no useful errno, so the reason for refusing is set by hand.
    if (!S_ISREG(status.st_mode)) {
        errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return std::nullopt;
    }
    // Opened again through our own descriptor, which names this very file whatever has been renamed since.
    std::string own = "/proc/self/fd/" + std::to_string(found.get());
    // An O_PATH descriptor cannot be read from, hence the second open. The size handed out is
    // taken from this new descriptor.
    UniqueFd readable(::open(own.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!readable.valid() || ::fstat(readable.get(), &status) != 0)
        return std::nullopt;
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return std::nullopt;
    }
    return Opened { std::move(readable), uint64_t(status.st_size) };
}

UniqueFd FilesInRoot::resolve(std::string_view path) const
{
    if (!valid()) {
        errno = EBADF;
        return {};
    }
    if (m_resolution == Resolution::Walk)
        return walk(path);
    // Copied because a string_view need not end in a null byte. An empty path means the root
    // itself, as it does in the walk.
    std::string relative(path);
    return UniqueFd(openat2(m_root.get(), relative.empty() ? "." : relative.c_str(), O_PATH | O_CLOEXEC,
        RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS));
}

// The directories from the root down to where the walk is; ".." leaves the last, never the root. A link's text is
// resolved in its place, from the root when it begins with '/', so that neither leads out.
UniqueFd FilesInRoot::walk(std::string_view path) const
{
    // An empty stack stands for the root. For "a/../b" it holds a, then nothing, then b, and b is
    // returned.
    std::vector<UniqueFd> below;
    std::deque<std::string> pending;
    pushComponents(pending, path);
    int links = 0;
    while (!pending.empty()) {
        std::string component = std::move(pending.front());
        pending.pop_front();
        if (component == ".")
            continue;
        if (component == "..") {
            if (!below.empty())
                below.pop_back();
            continue;
        }
        int directory = below.empty() ? m_root.get() : below.back().get();
        // With O_PATH and O_NOFOLLOW together a symlink is opened itself instead of being followed
        // or refused, so fstat below can recognise it.
        UniqueFd next(::openat(directory, component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat status;
        if (!next.valid() || ::fstat(next.get(), &status) != 0)
            return {};
        if (S_ISLNK(status.st_mode)) {
            char target[PATH_MAX];
            // The empty path reads the link that next already holds, so a rename in between cannot
            // substitute another. Even a /proc magic link yields just its text here, looked up
            // like any other path.
            ssize_t length = ::readlinkat(next.get(), "", target, sizeof target);
            if (++links > maximumLinks) {
                errno = ELOOP;
                return {};
            }
            if (length <= 0 || size_t(length) >= sizeof target) {
                errno = length < 0 ? errno : ENAMETOOLONG;
                return {};
            }
            if (target[0] == '/')
                below.clear();
            // The link itself is never pushed on the stack, so relative text continues from the
            // directory containing it.
            pushComponents(pending, std::string_view(target, size_t(length)));
            continue;
        }
        // A non-directory may only come last: with "file/.." the pending ".." would otherwise just
        // pop the file and succeed.
        if (!pending.empty() && !S_ISDIR(status.st_mode)) {
            errno = ENOTDIR;
            return {};
        }
        below.push_back(std::move(next));
    }
    if (!below.empty())
        return std::move(below.back());
    return UniqueFd(::openat(m_root.get(), ".", O_PATH | O_CLOEXEC));
}

std::optional<std::string> FilesInRoot::Opened::readTail(size_t maximumBytes) const
{
    // For a size of 10000 and a maximum of 4096, reading starts at 5904 and stops at 10000, even
    // if the file has grown since.
    uint64_t length = size < maximumBytes ? size : maximumBytes;
    std::string text(length, '\0');
    uint64_t start = size - length;
    for (uint64_t done = 0; done < length;) {
        ssize_t got = ::pread(fd.get(), text.data() + done, length - done, off_t(start + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        // Cut short since it was opened: what is there is what there is.
        if (got == 0) {
            text.resize(done);
            break;
        }
        done += uint64_t(got);
    }
    return text;
}

std::string FilesInRoot::insidePath(std::string_view seen) const
{
    // The character after the prefix must be a slash or the end. With root "/srv/box",
    // "/srv/box/bin/sh" becomes "/bin/sh" and "/srv/box" becomes "/", while "/srv/boxes/a" stays
    // as it is.
    if (m_rootPath.empty() || m_rootPath == "/" || !seen.starts_with(m_rootPath)
        || (seen.size() > m_rootPath.size() && seen[m_rootPath.size()] != '/'))
        return std::string(seen);
    std::string inside(seen.substr(m_rootPath.size()));
    return inside.empty() ? "/" : inside;
}

} // namespace Zor::Linux
