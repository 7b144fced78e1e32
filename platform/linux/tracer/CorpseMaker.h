// Makes a corpse of a process: freezes it, clones it without sharing its memory, lets it run on, and keeps the
// clone stopped for as long as the caller reads it.
//
// The copy is made inside the target itself, by a clone() injected into one of its frozen threads (no CLONE_VM,
// exit signal 0), so it is the target's child: one that no wait of the target sees unless it asks for clone
// children too. When it is released every thread of the target is stopped again while it dies, and the target
// reaps it with an injected wait4(), so that no zombie is left anywhere, whoever the target's reaper is.
#pragma once

#include "CorpseReport.h"
#include "ExtendedStateReader.h"
#include "PageCounter.h"
#include "ParkingLoop.h"
#include "PtraceSession.h"
#include "SyscallInjector.h"
#include "TargetAccess.h"
#include "ThreadFreezer.h"
#include "TracedClone.h"
#include "UniqueFd.h"

#include <functional>
#include <optional>

namespace Zor::Linux {

class CorpseMaker {
public:
    // callerPidfd: the process the corpse is kept for; a corpse whose helper died sleeps until that process ends
    // (-1 when none, as for a helper that only reaps).
    CorpseMaker(pid_t pid, int pidfd, int callerPidfd = -1);
    ~CorpseMaker(); // kills the corpse it holds
    CorpseMaker(const CorpseMaker&) = delete;
    CorpseMaker& operator=(const CorpseMaker&) = delete;

    // On success the report describes the corpse and memory is its /proc/PID/mem; otherwise report.error says why
    // and nothing of ours is left in the target.
    // announce hears the corpse's pid as soon as it exists, before the target's thread gives up what would reap
    // it without us: whoever hears it can have the target reap it should we die.
    CorpseReport make(UniqueFd& memory, const std::function<void(pid_t)>& announce = {});

    PtraceSession& session() { return m_session; }

    // The corpse unmaps a range of its copy that the caller has read and needs no more, so that the release has
    // less to tear down. The parking loop's pages, which injections go through, are kept. Once a call into
    // the corpse has failed, nothing more is given back: it keeps the rest until its release.
    void giveBack(uint64_t start, uint64_t length);

    // Has the target reap a corpse that a helper, killed, left behind: asleep in its parking loop, or a zombie child
    // of the target when the helper died before the corpse was parked.
    void reapLeftover(pid_t corpse);

private:
    bool targetEnded(int waitMilliseconds) const;
    bool freezeAndClone(CorpseReport&, const std::function<void(pid_t)>& announce);
    // The steps of freezeAndClone, in order, after the freeze.
    bool instantStillHolds(CorpseError&);
    // The clone, made in a thread it chooses: nothing when none would do.
    std::optional<PendingClone> injectClone(
        ThreadFreezer&, SyscallInjector&, InjectionSite&, ExtendedStateReader&, CorpseError&);
    bool holdCorpse(CorpseError&);
    bool park(CorpseError&);

    bool finishCorpse(CorpseError&);
    bool leaveRestartableSequences(CorpseError&);
    bool watchCaller(CorpseError&);
    bool describeCorpse(CorpseReport&, UniqueFd& memory);
    bool injectIntoCorpse(const SyscallRequest&, long& result, CorpseError&);
    void releaseCorpse();

    PtraceSession m_session;
    pid_t m_pid;
    TargetAccess m_target;
    int m_callerPidfd;
    uint64_t m_cloneNanoseconds { 0 };
    TracedClone m_corpse { m_session };
    pid_t m_corpseInTarget { 0 }; // the corpse's pid in the target's PID namespace
    user_regs_struct m_corpseRegisters {};
    bool m_corpseTakesCalls { false }; // until a call injected into it fails
    bool m_corpseSleeps { false }; // let go before it is parked, it sleeps in its frame rather than ends
    std::optional<ParkingLoop> m_parking; // once the corpse sleeps there between calls
    std::optional<Deadline> m_reportBy; // while make runs (TimeLimits::report)
};

} // namespace Zor::Linux
