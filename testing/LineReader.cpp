/*
 * Turns the bytes of a pipe into lines: what a read brings beyond a newline stays in m_pending and
 * serves the next call before the pipe is polled again.
 */
#include "LineReader.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace Zor::Testing {

std::string LineReader::readLine(int timeoutMilliseconds)
{
    for (;;) {
        size_t end = m_pending.find('\n');
        if (end != std::string::npos) {
            std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return line;
        }
        // The timeout starts anew with each poll, so a line that comes in pieces can take longer
        // than that in all.
        pollfd readable { m_fd.get(), POLLIN, 0 };
        int ready = ::poll(&readable, 1, timeoutMilliseconds);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return {};
        char chunk[512];
        ssize_t got = ::read(m_fd.get(), chunk, sizeof chunk);
        if (got <= 0)
            return {};
        m_pending.append(chunk, size_t(got));
    }
}

} // namespace Zor::Testing
