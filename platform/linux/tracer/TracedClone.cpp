#include "TracedClone.h"

#include "TimeLimits.h"

#include <csignal>

namespace Zor::Linux {

void TracedClone::adopt(pid_t pid)
{
    kill();
    m_pid = pid > 0 ? pid : 0;
}

void TracedClone::sendKill() const
{
    if (m_pid)
        ::kill(m_pid, SIGKILL);
}

void TracedClone::kill()
{
    if (!m_pid)
        return;
    ::kill(m_pid, SIGKILL);
    Deadline deadline = Deadline::after(TimeLimits::corpseEnd);
    // Killed by someone else while a call was injected into it, its end may have been reported to that call.
    while (m_session.stillTraces(m_pid)) {
        std::optional<TraceStop> stop = m_session.nextOf(m_pid, deadline);
        if (!stop || stop->exited())
            break;
    }
    m_pid = 0;
}

} // namespace Zor::Linux
