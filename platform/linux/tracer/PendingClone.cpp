/*
 * Sees a thread held in an injected clone out of the call: m_inCall marks one still to be put
 * back, and a move hands that mark over, so the moved-from object's destructor does nothing.
 */
#include "PendingClone.h"

#include "SyscallInjector.h"

#include <utility>

namespace Zor::Linux {

PendingClone::PendingClone(SyscallInjector& injector, const InjectionSite& site)
    : m_injector(&injector)
    , m_home(site)
{
}

PendingClone::PendingClone(PendingClone&& other) noexcept
    : m_injector(other.m_injector)
    , m_home(std::move(other.m_home))
    , m_ran(other.m_ran)
    , m_result(other.m_result)
    , m_child(other.m_child)
    , m_inCall(std::exchange(other.m_inCall, false))
{
}

PendingClone::~PendingClone()
{
    CorpseError ignored;
    [[maybe_unused]] bool back = finish(ignored);
}

bool PendingClone::finish(CorpseError& error)
{
    if (!m_inCall)
        return true;
    // Cleared before the attempt: after a failed putBack neither a later finish nor the destructor
    // tries again.
    m_inCall = false;
    bool back = m_injector->putBack(m_home, error);
    m_home.putBackMask();
    return back;
}

bool PendingClone::letChildSleep() const
{
    return !m_inCall && m_child > 0 && m_home.frames().sleepInClone(m_child);
}

void PendingClone::giveBackInChild() const
{
    if (!m_inCall && m_child > 0)
        m_home.frames().giveBackInClone(m_child);
}

} // namespace Zor::Linux
