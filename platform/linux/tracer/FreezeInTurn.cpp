#include "FreezeInTurn.h"

#include "ProcFiles.h"
#include "TimeLimits.h"

#include <algorithm>
#include <cerrno>

namespace Zor::Linux::FreezeInTurn {

namespace {

// Another zor-corpse-tracer, running the very program we run, or a tracer that has let go or gone since: the
// thread is free, or will be in a moment. (The kernel let us open the process's memory, which takes the same
// right as tracing it: a refusal to trace is not about that right.)
bool isAnotherSnapshotOrGone(pid_t tracer)
{
    if (tracer <= 0)
        return true;
    std::optional<std::string> theirs = ProcFiles::executablePath(tracer);
    if (!theirs)
        return errno == ENOENT || errno == ESRCH;
    std::optional<std::string> ours = ProcFiles::executablePath(0);
    return ours && !ours->empty() && *ours == *theirs;
}

} // namespace

bool freeze(PtraceSession& session, const TargetAccess& target, std::optional<ThreadFreezer>& frozen,
    uint64_t milliseconds, const std::optional<Deadline>& by, CorpseError& error)
{
    Deadline lastTurn = Deadline::after(TimeLimits::turn, by);
    for (unsigned backOff = 1;; backOff = std::min(backOff * 2, 4u)) {
        frozen.emplace(session, target.pid(), target.memory());
        if (frozen->freezeAll(Deadline::after(milliseconds, by), error))
            return true;
        // Another snapshot of the same process is under way: let go of what we hold and wait for our turn.
        if (error.failure != CorpseFailure::NotPermitted || error.errnoValue != EPERM
            || !isAnotherSnapshotOrGone(frozen->refusedForTracer()) || lastTurn.passed())
            return false;
        frozen.reset();
        error = {};
        session.serviceReleasedFor(Deadline::after(backOff));
    }
}

} // namespace Zor::Linux::FreezeInTurn
