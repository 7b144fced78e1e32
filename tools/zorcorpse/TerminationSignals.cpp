/*
 * Blocks the three signals for as long as an object lives, and asks the kernel which of them are
 * pending.
 */
#include "TerminationSignals.h"

#include <initializer_list>

namespace Zor::Inspector {

TerminationSignals::TerminationSignals()
{
    sigemptyset(&m_held);
    for (int signal : { SIGINT, SIGTERM, SIGHUP })
        sigaddset(&m_held, signal);
    sigprocmask(SIG_BLOCK, &m_held, &m_before);
}

TerminationSignals::~TerminationSignals()
{
    sigprocmask(SIG_SETMASK, &m_before, nullptr);
}

bool TerminationSignals::arrived() const
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    for (int signal : { SIGINT, SIGTERM, SIGHUP }) {
        // A signal the caller had already blocked does not count, because restoring m_before would
        // not deliver it.
        if (sigismember(&pending, signal) && !sigismember(&m_before, signal))
            return true;
    }
    return false;
}

} // namespace Zor::Inspector
