#include "ThreadCapturer.h"

#include "AuxiliaryVector.h"
#include "ExtendedStateReader.h"
#include "FreezeInTurn.h"
#include "ProcFiles.h"
#include "ProcessMaps.h"
#include "ProcessStat.h"
#include "StackCopier.h"
#include "TargetAccess.h"
#include "SignalRestorers.h"
#include "TimeLimits.h"

#include <kiv/MonotonicTime.h>

#include <cerrno>
#include <cmath>

namespace Zor::Linux {

ThreadCapturer::ThreadCapturer(pid_t pid, int pidfd)
    : m_pid(pid)
    , m_pidfd(pidfd)
{
}

CorpseReport ThreadCapturer::capture(UniqueFd& stacks)
{
    CorpseReport report;
    CorpseError& error = report.error;
    if (!m_session.valid()) {
        error = { CorpseFailure::Internal, errno, "the tracer cannot watch for stops" };
        return report;
    }
    Deadline reportBy = Deadline::after(TimeLimits::report);
    TargetAccess target(m_pid, m_pidfd);
    if (!target.openToRead(error))
        return report;
    // Before the freeze: the restorers that signal frames return through, which say where a frame is, and room
    // for every thread's stack and extended state.
    std::optional<std::string> mapsBefore = ProcFiles::read(ProcFiles::taskPath(m_pid, target.liveThread(), "maps"));
    // Through a live thread: a main thread that has ended has no address space to show.
    std::optional<std::string> auxv = ProcFiles::read(ProcFiles::taskPath(m_pid, target.liveThread(), "auxv"));
    if (!mapsBefore || !auxv) {
        error = failureReading(mapsBefore ? "the process's auxiliary vector" : "the process maps", errno);
        return report;
    }
    std::vector<Vma> vmasBefore = ProcessMaps::parse(*mapsBefore);
    std::optional<ProcessStat> before = ProcessStat::read(m_pid);
    size_t room = before ? size_t(before->threadCount + before->threadCount / 4 + 8) : 64;
    ExtendedStateReader extendedStates(room);
    StackCopier copier(room, SignalRestorers::find(target.memory(), vmasBefore));
    if (!copier.valid()) {
        error = { CorpseFailure::Internal, errno, "no room could be made for the stacks" };
        return report;
    }

    std::optional<ThreadFreezer> frozen;
    if (!FreezeInTurn::freeze(m_session, target, frozen, TimeLimits::freeze, reportBy, error))
        return report;
    ThreadFreezer& freezer = *frozen;
    // The mappings cannot change while every thread is held: read once now, they bound each stack as it is.
    MonotonicTime copyStart = MonotonicTime::now();
    std::optional<std::string> maps = ProcFiles::read(ProcFiles::taskPath(m_pid, target.liveThread(), "maps"));
    if (!maps) {
        error = failureReading("the process maps", errno);
        return report; // the freezer lets every thread go
    }
    // Most often no mapping changed since the first reading, whose parse is then the instant's too.
    report.vmas = *maps == *mapsBefore ? std::move(vmasBefore) : ProcessMaps::parse(*maps);
    std::vector<StackCopier::HeldThread> held;
    held.reserve(freezer.tasks().size());
    for (const FrozenTask& task : freezer.tasks()) {
        if (task.isThread && task.stopped)
            held.push_back({ task.tid, &task.registers });
    }
    copier.copyThreads(held, report.vmas);
    copier.copyVdso(target.liveThread(), report.vmas);
    report.captureNanoseconds = uint64_t(std::llround((MonotonicTime::now() - copyStart) * 1e9));
    // A stopped thread's registers stay as they were: each is read just before it runs on.
    freezer.thaw([&](const FrozenTask& task) {
        if (task.isThread)
            extendedStates.read(task.tid);
    });
    report.threads = freezer.record();
    report.pauseNanoseconds = freezer.pauseNanoseconds();
    report.freezeNanoseconds = freezer.freezeNanoseconds();
    extendedStates.giveTo(report.threads);
    report.auxv = AuxiliaryVector::parse(*auxv);
    report.stackSegments = copier.takeSegments();
    stacks = copier.finish();
    if (!stacks.valid())
        error = { CorpseFailure::Internal, errno, "the stacks' memory file could not be sealed" };
    return report;
}

} // namespace Zor::Linux
