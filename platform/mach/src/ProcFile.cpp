/*
 * Reads in chunks into a growing string until read returns 0, as the length is unknown beforehand.
 */
#include "ProcFile.h"

#include <UniqueFd.h>

#include <cerrno>
#include <fcntl.h>

namespace Zor::Mach {

using Linux::UniqueFd;

std::optional<std::string> ProcFile::read(const char* path, size_t maximumBytes)
{
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return std::nullopt;
    std::string contents;
    size_t used = 0;
    for (;;) {
        // The buffer passed to read is never empty, so a result of 0 can only mean the end of the
        // file.
        if (contents.size() - used < 4096)
            contents.resize(used + 16384);
        ssize_t got = ::read(fd.get(), contents.data() + used, contents.size() - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        used += static_cast<size_t>(got);
        // A file of exactly maximumBytes still passes.
        if (used > maximumBytes) {
            errno = EFBIG;
            return std::nullopt;
        }
    }
    contents.resize(used);
    return contents;
}

} // namespace Zor::Mach
