// Has the target reap a corpse, a child of its own that no wait of its sees unless it asks for clone children: every
// thread is stopped while the corpse dies and until a wait4 injected into one of them has reaped it, so that no
// wait of the target's own (with __WALL) sees the corpse in between, whoever the target's reaper is.
#pragma once

#include "PtraceSession.h"
#include "TargetAccess.h"
#include "ThreadFreezer.h"

#include <optional>
#include <vector>

namespace Zor::Linux {

class TargetReaper {
public:
    // target opened as it is now: it may run another program than at the snapshot.
    TargetReaper(PtraceSession&, TargetAccess& target);

    // Every thread stopped, as far as a release needs them (below); the corpse is killed after this and before reap.
    void freeze(std::optional<ThreadFreezer>&, CorpseError&);
    // The corpse, dead, reaped under its pid in the target's PID namespace, by a thread of frozen.
    void reap(std::optional<ThreadFreezer>& frozen, pid_t inTarget);
    // A corpse that a helper, killed, left as a zombie child of the target.
    void reapLeftover(pid_t corpse);

private:
    bool onlyUninterruptibleSleepersLeft(const std::vector<FrozenTask>&) const;

    PtraceSession& m_session;
    TargetAccess& m_target;
};

} // namespace Zor::Linux
