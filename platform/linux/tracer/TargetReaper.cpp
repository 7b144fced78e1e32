#include "TargetReaper.h"

#include "ExtendedStateReader.h"
#include "FreezeInTurn.h"
#include "InjectionThread.h"
#include "ProcFiles.h"
#include "ProcessStat.h"
#include "ProcessStatus.h"
#include "SyscallInjector.h"
#include "TimeLimits.h"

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

void TargetReaper::reap(std::optional<ThreadFreezer>& frozen, pid_t inTarget)
{
    if (!frozen || !inTarget)
        return; // a process that has ended left its children to its reaper
    // A program run between the look-up and the freeze leaves the memory file on the old address space.
    if (!m_target.syscallInstructionHolds())
        return;
    bool blockSignals = false;
    FrozenTask* thread = InjectionThread::choose(frozen->tasks(), m_target.memory(), blockSignals);
    if (!thread)
        return;
    m_target.dropReturnCodeIfGone();
    SyscallInjector injector(m_session, m_target.syscallInstruction(), m_target.returnCode());
    ExtendedStateReader extendedStates(1);
    InjectionSite site { thread->tid, PtraceSession::baseOptions, blockSignals, &thread->registers,
        extendedStates.read(thread->tid), frozen->interruptedForNothingMaybe(*thread) };
    long result = 0;
    CorpseError error;
    if (injector.run(site, { SYS_wait4, { uint64_t(inTarget), 0, uint64_t(__WALL | WNOHANG), 0, 0, 0 } }, result,
            error))
        injector.settle(site, error);
}

void TargetReaper::reapLeftover(pid_t corpse)
{
    CorpseError error;
    // Only a zombie child of the target, which holds its pid until it is reaped, so that no other can answer. A
    // corpse killed with its helper may still be giving back its memory: it is waited for while it is the
    // target's child.
    Deadline dying = Deadline::after(TimeLimits::leftoverEnd);
    std::optional<ProcessStat> parsed;
    std::optional<ProcessStatus> status;
    for (;;) {
        std::optional<std::string> stat = ProcFiles::read(ProcFiles::processPath(corpse, "stat"));
        parsed = stat ? ProcessStat::parse(*stat) : std::nullopt;
        status = ProcessStatus::read(corpse);
        if (!parsed || !status || status->parentPid != m_target.pid() || parsed->state == 'Z' || dying.passed())
            break;
        ::usleep(1000);
    }
    if (!parsed || parsed->state != 'Z' || !status || status->parentPid != m_target.pid() || status->namespacePids.empty())
        return;
    std::optional<ThreadFreezer> frozen;
    freeze(frozen, error);
    reap(frozen, pid_t(status->namespacePids.back()));
}

} // namespace Zor::Linux
