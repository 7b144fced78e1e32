// The lines a child program writes to a pipe, read one at a time, each waited for at most so long.
#pragma once

#include "UniqueFd.h"

#include <string>

namespace Zor::Testing {

class LineReader {
public:
    LineReader() = default;
    explicit LineReader(int fd) // owns fd
        : m_fd(fd)
    {
    }

    // The next line, without its newline; empty when none came in time or the pipe has ended.
    std::string readLine(int timeoutMilliseconds);

private:
    Linux::UniqueFd m_fd;
    std::string m_pending;
};

} // namespace Zor::Testing
