/*
 * Swaps descriptor 2 for a file in memory until stop() swaps it back and returns the first 64 KiB
 * caught.
 */
#include "LibraryMessages.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace Zor::Inspector {

namespace {

// Lines of a failure, not a flood: more is cut.
constexpr size_t largestKept = 64 * 1024;

std::string contents(int fd)
{
    std::string text(largestKept, '\0');
    size_t done = 0;
    while (done < text.size()) {
        // Writes through the duplicated descriptor moved the shared file offset, so the read names
        // its own, from 0.
        ssize_t got = ::pread(fd, text.data() + done, text.size() - done, off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += size_t(got);
    }
    text.resize(done);
    return text;
}

} // namespace

LibraryMessages::LibraryMessages()
    : m_kept(::memfd_create("zorcorpse-library-messages", MFD_CLOEXEC))
{
    std::fflush(stderr);
    if (m_kept >= 0)
        m_standardError = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    // After a failure here m_standardError is -1, and stop() restores nothing and returns an empty
    // text.
    if (m_standardError >= 0 && ::dup2(m_kept, STDERR_FILENO) < 0) {
        ::close(m_standardError);
        m_standardError = -1;
    }
}

std::string LibraryMessages::stop()
{
    std::string text;
    if (m_standardError >= 0) {
        // Text still buffered must reach the file in memory before the descriptor changes.
        std::fflush(stderr);
        ::dup2(m_standardError, STDERR_FILENO);
        ::close(m_standardError);
        m_standardError = -1;
        text = contents(m_kept);
    }
    if (m_kept >= 0)
        ::close(m_kept);
    // With both at -1, the destructor's call after an explicit one does nothing.
    m_kept = -1;
    return text;
}

} // namespace Zor::Inspector
