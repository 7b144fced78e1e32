#include "TargetReaper.h"

#include "ExtendedStateReader.h"
#include "FreezeInTurn.h"
#include "InjectionThread.h"
#include "Pidfd.h"
#include "ProcessStat.h"
#include "ProcessStatus.h"
#include "SyscallInjector.h"
#include "TimeLimits.h"
#include "UniqueFd.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <utility>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Zor::Linux {

TargetReaper::TargetReaper(PtraceSession& session, TargetAccess& target)
    : m_session(session)
    , m_target(target)
{
}

// A thread in uninterruptible sleep that does not stop within the release's short bound is in no wait for children,
// and the release goes on without it. Any other thread is on its way to its stop, and may be one woken from a wait for
// children that has not had a processor yet (under heavy load): let go on, it would look at the children first and
// reap the dead corpse before the injected wait4 could. The reap also runs in a stopped thread, and under heavy load
// none may have stopped yet. Either way the freeze goes on within a snapshot's bound.
void TargetReaper::freeze(std::optional<ThreadFreezer>& frozen, CorpseError& error)
{
    if (FreezeInTurn::freeze(m_session, m_target, frozen, TimeLimits::releaseFreeze, std::nullopt, error) || !frozen
        || error.failure != CorpseFailure::Timeout)
        return;
    bool blockSignals = false;
    if (InjectionThread::choose(frozen->tasks(), m_target.memory(), blockSignals)
        && onlyUninterruptibleSleepersLeft(frozen->tasks()))
        return;
    error = {};
    frozen->freezeAll(Deadline::after(TimeLimits::freeze), error);
}

bool TargetReaper::onlyUninterruptibleSleepersLeft(const std::vector<FrozenTask>& tasks) const
{
    for (const FrozenTask& task : tasks) {
        if (task.stopped || !task.isThread)
            continue;
        std::optional<ProcessStat> stat = ProcessStat::readTask(m_target.pid(), task.tid);
        if (stat && !stat->hasExited() && stat->state != 'D')
            return false;
    }
    return true;
}

void TargetReaper::reap(std::optional<ThreadFreezer>& frozen, pid_t inTarget, const std::function<void()>& kill)
{
    // The corpse is killed at the last moment, once a thread is stopped at the entry of the wait4 that reaps it, which
    // then waits for its end: the thread is already waiting when the corpse can be reaped, and should we die from then
    // on it runs the wait4 by itself, through its frames, as it is let go.
    bool killed = false;
    auto killOnce = [&] {
        if (!std::exchange(killed, true))
            kill();
    };
    // A process that has ended left its children to its reaper; a program run between the look-up and the freeze
    // leaves the memory file on the old address space.
    bool blockSignals = false;
    FrozenTask* thread = frozen && inTarget && m_target.syscallInstructionHolds()
        ? InjectionThread::choose(frozen->tasks(), m_target.memory(), blockSignals)
        : nullptr;
    if (!thread) {
        killOnce();
        return;
    }
    m_target.dropReturnCodeIfGone();
    SyscallInjector injector(m_session, m_target.syscallInstruction(), m_target.returnCode());
    ExtendedStateReader extendedStates(1);
    InjectionSite site { thread->tid, PtraceSession::baseOptions, blockSignals, &thread->registers,
        extendedStates.read(thread->tid), frozen->interruptedForNothingMaybe(*thread) };
    long result = 0;
    CorpseError error;
    // Without WNOHANG: a look made before the corpse has ended would leave it to a wait of the target's own. The
    // call's bound ends the wait should it never end.
    bool reaped = injector.run(
        site, { SYS_wait4, { uint64_t(inTarget), 0, uint64_t(__WALL), 0, 0, 0 } }, result, error, killOnce);
    killOnce();
    if (reaped)
        injector.settle(site, error);
}

void TargetReaper::reapLeftover(pid_t corpse)
{
    // Only a child of the target that signals no one at its end, held by a pidfd from here on so that no other process
    // can take its pid: asleep in its parking loop or its frame, or, killed with a helper that died before it was
    // held, a zombie or on its way to one. A pid taken since by a child of the target's own, which signals it, is
    // left alone.
    UniqueFd corpseProcess(Pidfd::open(corpse));
    std::optional<ProcessStatus> status = ProcessStatus::read(corpse);
    std::optional<ProcessStat> stat = ProcessStat::read(corpse);
    if (!corpseProcess.valid() || !status || !stat || status->parentPid != m_target.pid() || stat->exitSignal != 0
        || status->namespacePids.empty())
        return;
    // It dies while every thread is stopped and is reaped before any runs on. (A parked corpse still holds its copy
    // of the target's memory, so the target waits while that is torn down.)
    CorpseError error;
    std::optional<ThreadFreezer> frozen;
    freeze(frozen, error);
    reap(frozen, pid_t(status->namespacePids.back()), [&corpseProcess] {
        Pidfd::sendSignal(corpseProcess.get(), SIGKILL);
    });
}

} // namespace Zor::Linux
