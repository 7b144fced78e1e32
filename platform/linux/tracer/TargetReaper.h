// Has the target reap a corpse, a child of its own that no wait of its sees unless it asks for clone children: every
// thread is stopped while the corpse dies and until a wait4 injected into one of them has reaped it, so that no
// wait of the target's own (with __WALL) sees the corpse in between, whoever the target's reaper is.
#pragma once

#include "PtraceSession.h"
#include "TargetAccess.h"
#include "ThreadFreezer.h"

#include <functional>
#include <optional>
#include <vector>

namespace Zor::Linux {

class TargetReaper {
public:
    // target opened as it is now: it may run another program than at the snapshot.
    TargetReaper(PtraceSession&, TargetAccess& target);

    // Every thread stopped, as far as a release needs them (below).
    void freeze(std::optional<ThreadFreezer>&, CorpseError&);
    // The corpse killed by kill, and reaped under its pid in the target's PID namespace by a thread of frozen, whose
    // wait4 waits for the end that kill began. kill runs once, whether or not a thread can reap.
    void reap(std::optional<ThreadFreezer>& frozen, pid_t inTarget, const std::function<void()>& kill);
    // A corpse that a helper, killed, left behind: parked (killed here, while every thread is stopped) or a zombie.
    void reapLeftover(pid_t corpse);

private:
    bool onlyUninterruptibleSleepersLeft(const std::vector<FrozenTask>&) const;

    PtraceSession& m_session;
    TargetAccess& m_target;
};

} // namespace Zor::Linux
