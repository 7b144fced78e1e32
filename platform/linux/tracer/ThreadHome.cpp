#include "ThreadHome.h"

#include <sys/ptrace.h>

namespace Zor::Linux {

void ThreadHome::save()
{
    uint64_t mask = 0;
    if (::ptrace(PTRACE_GETSIGMASK, m_site.tid, sizeof mask, &mask) != 0)
        return;
    m_ownMask = mask;
    uint64_t everything = ~0ull;
    m_blocked = m_site.blockSignals && ::ptrace(PTRACE_SETSIGMASK, m_site.tid, sizeof everything, &everything) == 0;
}

bool ThreadHome::putBack()
{
    bool back = ::ptrace(PTRACE_SETREGS, m_site.tid, nullptr, m_site.registers) == 0
        && ::ptrace(PTRACE_SETOPTIONS, m_site.tid, nullptr, m_site.normalOptions) == 0;
    if (back)
        m_frames.giveBack(m_site.tid);
    return back;
}

void ThreadHome::putBackMask()
{
    if (m_blocked)
        ::ptrace(PTRACE_SETSIGMASK, m_site.tid, sizeof *m_ownMask, &*m_ownMask);
    m_blocked = false;
}

} // namespace Zor::Linux
