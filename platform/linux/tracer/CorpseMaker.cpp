#include "CorpseMaker.h"

#include "AuxiliaryVector.h"
#include "ExtendedStateReader.h"
#include "InjectionThread.h"
#include "InterruptedCall.h"
#include "Pidfd.h"
#include "ProcFiles.h"
#include "ProcessMaps.h"
#include "ProcessStat.h"
#include "ProcessStatus.h"
#include "RseqRegistration.h"
#include "TimeLimits.h"
#include "UserMemory.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <optional>
#include <poll.h>
#include <sys/syscall.h>
#include <thread>
#include <unordered_map>
#include <unistd.h>

namespace Zor::Linux {

namespace {

constexpr long corpseOptions = PtraceSession::baseOptions | PTRACE_O_EXITKILL;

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

CorpseMaker::CorpseMaker(pid_t pid, int pidfd)
    : m_pid(pid)
    , m_target(pid, pidfd)
{
}

CorpseMaker::~CorpseMaker()
{
    releaseCorpse();
}

Deadline CorpseMaker::within(uint64_t milliseconds) const
{
    Deadline own = Deadline::after(milliseconds);
    return m_reportBy ? Deadline::sooner(own, *m_reportBy) : own;
}

bool CorpseMaker::targetEnded(int waitMilliseconds) const
{
    pollfd ended { m_target.pidfd(), POLLIN, 0 };
    int ready = 0;
    while ((ready = ::poll(&ended, 1, waitMilliseconds)) < 0 && errno == EINTR) { }
    return ready > 0;
}

bool CorpseMaker::freezeInTurn(std::optional<ThreadFreezer>& frozen, uint64_t milliseconds, CorpseError& error)
{
    Deadline lastTurn = within(TimeLimits::turn);
    for (unsigned backOff = 1;; backOff = std::min(backOff * 2, 4u)) {
        frozen.emplace(m_session, m_pid, m_target.memory());
        if (frozen->freezeAll(within(milliseconds), error))
            return true;
        // Another snapshot of the same process is under way: let go of what we hold and wait for our turn.
        if (error.failure != CorpseFailure::NotPermitted || error.errnoValue != EPERM
            || !isAnotherSnapshotOrGone(frozen->refusedForTracer()) || lastTurn.passed())
            return false;
        frozen.reset();
        error = {};
        m_session.serviceReleasedFor(Deadline::after(backOff));
    }
}

bool CorpseMaker::instantStillHolds(CorpseError& error)
{
    if (Pidfd::sendSignal(m_target.pidfd(), 0) != 0 && errno == ESRCH) {
        error = { CorpseFailure::NoSuchProcess, ESRCH, "the process exited during the snapshot" };
        return false;
    }
    if (!m_target.syscallInstructionHolds()) {
        error = { CorpseFailure::Internal, EFAULT, "the vDSO's syscall instruction moved during the snapshot" };
        return false;
    }
    // Code unmapped since it was found is not used: the injection then goes without frames.
    m_target.dropReturnCodeIfGone();
    return true;
}

std::optional<PendingClone> CorpseMaker::injectClone(ThreadFreezer& freezer, SyscallInjector& injector,
    InjectionSite& site, ExtendedStateReader& extendedStates, CorpseError& error)
{
    bool blockSignals = false;
    FrozenTask* injected = InjectionThread::choose(freezer.tasks(), m_target.memory(), blockSignals);
    if (!injected) {
        error = { CorpseFailure::Internal, EAGAIN, "no thread is stopped where a clone can be made from it" };
        return std::nullopt;
    }
    // Read before the call, as the registers are: a signal that comes first may run a handler in it.
    std::span<const uint8_t> extendedState = extendedStates.read(injected->tid);
    site = { injected->tid, PtraceSession::baseOptions, blockSignals, &injected->registers, extendedState,
        freezer.interruptedForNothingMaybe(*injected) };
    // No CLONE_VM, exit signal 0: a copy-on-write copy that never signals its parent, and that no wait of the
    // target sees unless it asks for clone children too (__WALL, __WCLONE). It shares the descriptor table rather
    // than copy it, which would take time and references to every open file.
    PendingClone clone = injector.clone(site, CLONE_FILES, error);
    m_cloneNanoseconds = injector.callNanoseconds();
    m_corpse.adopt(clone.child());
    if (clone.ran() && clone.result() <= 0)
        error = { CorpseFailure::Internal, int(-clone.result()),
            std::string("the kernel refused to clone the process: ") + std::strerror(int(-clone.result())) };
    if (!m_corpse && clone.ran()) {
        CorpseError alreadyReported;
        injector.settle(site, alreadyReported);
    }
    return clone;
}

bool CorpseMaker::freezeAndClone(CorpseReport& report, const std::function<void(pid_t)>& announce)
{
    CorpseError& error = report.error;
    std::optional<ProcessStat> before = ProcessStat::read(m_pid);
    ExtendedStateReader extendedStates(before ? before->threadCount + before->threadCount / 4 + 8 : 64);
    std::optional<ThreadFreezer> frozen;
    if (!freezeInTurn(frozen, TimeLimits::freeze, error) || !instantStillHolds(error))
        return false;
    ThreadFreezer& freezer = *frozen;
    InjectionSite site;
    SyscallInjector injector(m_session, m_target.syscallInstruction(), m_target.returnCode(), m_reportBy);
    std::optional<PendingClone> clone = injectClone(freezer, injector, site, extendedStates, error);
    if (!clone || !m_corpse)
        return false;
    bool made = clone->ran() && clone->result() > 0;
    // Until the thread has its registers back it would reap the corpse itself should we die; from then on whoever
    // hears of the corpse has the target reap it.
    if (announce)
        announce(m_corpse.pid());
    made = clone->finish(error) && made;

    // The instant is taken: the clone holds the memory of that instant and a stopped thread's registers stay as
    // they were. The thread the clone was made in gets its own state back while the others are still held, so
    // that it does not wait for a processor behind all their wake-ups; then each thread runs on as soon as its
    // vector registers are read, those that were running first. Names, CPU times, page counts and the record of
    // the threads wait until all run on.
    // One stopped inside a call goes through one more stop on its way out, where the kernel restarts that call
    // when it is let go; one stopped in its own code just runs on from there.
    // A signal that comes first leaves it other registers than those of the instant, which the record keeps.
    user_regs_struct atInstant = *site.registers;
    if (InterruptedCall::insideCall(*site.registers))
        made = made && injector.settle(site, error);
    freezer.thaw([&](const FrozenTask& task) {
        if (task.isThread && task.tid != site.tid)
            extendedStates.read(task.tid);
    });
    report.threads = freezer.record();
    for (CorpseThread& thread : report.threads) {
        if (thread.tid == site.tid)
            thread.registers = atInstant;
    }
    report.pauseNanoseconds = freezer.pauseNanoseconds();
    report.cloneNanoseconds = m_cloneNanoseconds;
    report.freezeNanoseconds = freezer.freezeNanoseconds();
    std::unordered_map<pid_t, size_t> indexOf;
    for (size_t index = 0; index < report.threads.size(); ++index)
        indexOf[report.threads[index].tid] = index;
    for (auto& [tid, state] : extendedStates.takeAll()) {
        if (auto found = indexOf.find(tid); found != indexOf.end())
            report.threads[found->second].extendedState = std::move(state);
    }
    if (!made || !holdCorpse(error))
        return false;
    // The corpse copied the frames lent to the thread: it gets back the bytes the instant had there.
    clone->giveBackInChild();
    return true;
}

bool CorpseMaker::injectIntoCorpse(pid_t corpse, const SyscallRequest& request, long& result, CorpseError& error)
{
    SyscallInjector injector(m_session, m_target.syscallInstruction(), {}, m_reportBy);
    if (injector.run({ corpse, corpseOptions, false, &m_corpseRegisters, {}, false, true }, request, result, error))
        return true;
    // Held where it stopped, it still holds every page it held; it takes no more calls.
    m_corpseTakesCalls = false;
    return false;
}

bool CorpseMaker::holdCorpse(CorpseError& error)
{
    // It inherited our tracing on its creation and stops before it runs any code of its own.
    std::optional<TraceStop> first = m_session.nextOf(m_corpse.pid(), within(TimeLimits::corpseStop));
    if (!first || first->exited()) {
        error = { CorpseFailure::Internal, ECHILD, "the corpse did not stop after its creation" };
        return false;
    }
    // Never to run: it dies with us, and every signal sent to it stays pending.
    uint64_t everything = ~0ull;
    if (::ptrace(PTRACE_SETOPTIONS, m_corpse.pid(), nullptr, corpseOptions) != 0
        || ::ptrace(PTRACE_SETSIGMASK, m_corpse.pid(), sizeof everything, &everything) != 0) {
        error = { CorpseFailure::Internal, errno, "the corpse could not be prepared" };
        return false;
    }
    return true;
}

// The kernel writes the rseq area of the thread the clone was made in, which the corpse's thread inherited, on the
// way out of each call injected into it, and an access that faults is a SIGSEGV it forces there: once the caller
// had given back the range holding the area (a worker's TLS lies at the top of its stack mapping; on some kernels
// the main thread's TLS shares one mapping with the first worker's stack), the corpse could take no call. It never
// runs code of its own, so it leaves rseq, and the area, which the kernel writes on the way, gets back its bytes.
// A kernel that cannot say where the area is (before 5.13), or that refused, leaves the corpse registered: the first
// call that faults then fails, and the corpse keeps the rest of its memory until its release.
bool CorpseMaker::leaveRestartableSequences(CorpseError& error)
{
    RseqRegistration registration(m_corpse.pid());
    if (!registration.registered())
        return true;
    long result = 0;
    if (!injectIntoCorpse(m_corpse.pid(), registration.unregistration(), result, error))
        return false;
    registration.restoreArea();
    return true;
}

bool CorpseMaker::finishCorpse(CorpseError& error)
{
    if (::ptrace(PTRACE_GETREGS, m_corpse.pid(), nullptr, &m_corpseRegisters) != 0) {
        error = { CorpseFailure::Internal, errno, "the corpse's registers cannot be read" };
        return false;
    }
    m_corpseTakesCalls = true;
    if (!leaveRestartableSequences(error))
        return false;
    long result = 0;
    // Out of the target's session and process group, so that no signal meant for the target's job reaches it.
    if (!injectIntoCorpse(m_corpse.pid(), { SYS_setsid, {} }, result, error))
        return false;
    // It shares the target's descriptor table, which would keep every file of the target open should the target
    // end first: it takes a table of its own, empty.
    if (!injectIntoCorpse(
            m_corpse.pid(), { SYS_close_range, { 0, ~0u, CLOSE_RANGE_UNSHARE, 0, 0, 0 } }, result, error))
        return false;
    if (result != 0) {
        error = { CorpseFailure::Internal, int(-result), "the corpse could not close its copies of descriptors" };
        return false;
    }
    // The target reaps it under the number its own PID namespace gives it.
    std::optional<ProcessStatus> status = ProcessStatus::read(m_corpse.pid());
    if (!status || status->namespacePids.empty()) {
        error = { CorpseFailure::Internal, errno, "the corpse's pid in the process's namespace cannot be read" };
        return false;
    }
    m_corpseInTarget = pid_t(status->namespacePids.back());
    return true;
}

void CorpseMaker::giveBack(uint64_t start, uint64_t length)
{
    const uint64_t pageSize = UserMemory::pageSize();
    const uint64_t kept = m_target.syscallInstruction() & ~(pageSize - 1);
    if (!m_corpse || !m_corpseTakesCalls || start % pageSize || length % pageSize || !length
        || start >= UserMemory::end || length > UserMemory::end - start
        || (kept >= start && kept < start + length))
        return;
    long result = 0;
    CorpseError ignored;
    injectIntoCorpse(m_corpse.pid(), { SYS_munmap, { start, length, 0, 0, 0, 0 } }, result, ignored);
}

void CorpseMaker::releaseCorpse()
{
    if (!m_corpse)
        return;
    pid_t inTarget = m_corpseInTarget;
    if (!inTarget) {
        std::optional<ProcessStatus> status = ProcessStatus::read(m_corpse.pid());
        inTarget = status && !status->namespacePids.empty() ? pid_t(status->namespacePids.back()) : 0;
    }
    // Giving back its copy of the memory takes about as long as making it did: it does so while the target
    // runs, so that its end costs the target next to nothing. (It never runs again, so it needs none of it.)
    long result = 0;
    CorpseError error;
    if (m_corpseTakesCalls)
        injectIntoCorpse(m_corpse.pid(), { SYS_munmap, { 0, UserMemory::end, 0, 0, 0, 0 } }, result, error);
    // Every thread is stopped while it dies and until the target has reaped it, so that no wait of the target's
    // own (with __WALL) sees it in between. A thread that does not stop at once is in no such wait.
    // The target may have run another program since the snapshot: the memory file, the vDSO and the seccomp state
    // of that instant went with its old address space, so they are looked up again. (An instruction address kept
    // from the snapshot would send a thread into the new program's memory, where it crashes.)
    std::optional<ThreadFreezer> frozen;
    if (!targetEnded(0) && m_target.open(error))
        freezeForReaping(frozen, error);
    m_corpse.kill();
    reapInTarget(frozen, inTarget);
}

// A thread in uninterruptible sleep that does not stop within the release's short bound is in no wait for children,
// and the release goes on without it. Any other thread is on its way to its stop, and may be one woken from a wait for
// children that has not had a processor yet (under heavy load): let go on, it would look at the children first and
// reap the dead corpse before the injected wait4 could. The reap also runs in a stopped thread, and under heavy load
// none may have stopped yet. Either way the freeze goes on within a snapshot's bound.
void CorpseMaker::freezeForReaping(std::optional<ThreadFreezer>& frozen, CorpseError& error)
{
    if (freezeInTurn(frozen, TimeLimits::releaseFreeze, error) || !frozen || error.failure != CorpseFailure::Timeout)
        return;
    bool blockSignals = false;
    if (InjectionThread::choose(frozen->tasks(), m_target.memory(), blockSignals) && onlyUninterruptibleSleepersLeft(frozen->tasks()))
        return;
    error = {};
    frozen->freezeAll(Deadline::after(TimeLimits::freeze), error);
}

bool CorpseMaker::onlyUninterruptibleSleepersLeft(const std::vector<FrozenTask>& tasks) const
{
    for (const FrozenTask& task : tasks) {
        if (task.stopped || !task.isThread)
            continue;
        std::optional<ProcessStat> stat = ProcessStat::readTask(m_pid, task.tid);
        if (stat && !stat->hasExited() && stat->state != 'D')
            return false;
    }
    return true;
}

void CorpseMaker::reapInTarget(std::optional<ThreadFreezer>& frozen, pid_t inTarget)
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

void CorpseMaker::reapLeftover(pid_t corpse)
{
    CorpseError error;
    if (!m_session.valid() || !m_target.open(error))
        return;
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
        if (!parsed || !status || status->parentPid != m_pid || parsed->state == 'Z' || dying.passed())
            break;
        ::usleep(1000);
    }
    if (!parsed || parsed->state != 'Z' || !status || status->parentPid != m_pid || status->namespacePids.empty())
        return;
    std::optional<ThreadFreezer> frozen;
    freezeForReaping(frozen, error);
    reapInTarget(frozen, pid_t(status->namespacePids.back()));
}

bool CorpseMaker::describeCorpse(CorpseReport& report, UniqueFd& memory)
{
    // The kernel walks the corpse's page tables twice, for smaps (which alone has the don't-dump flag) and for the
    // pages present: on two processors at once, the caller waits for the longer walk only (each takes 10-20 ms for
    // a corpse of 1 GiB).
    std::optional<std::string> smaps;
    int smapsError = 0;
    std::thread smapsReader([&] {
        smaps = ProcFiles::read(ProcFiles::processPath(m_corpse.pid(), "smaps"));
        smapsError = errno;
    });
    UniqueFd corpsePagemap(::open(ProcFiles::processPath(m_corpse.pid(), "pagemap").c_str(), O_RDONLY | O_CLOEXEC));
    std::optional<std::vector<PresentRun>> present = corpsePagemap.valid()
        ? PageCounter::allPresentRuns(corpsePagemap.get(), ProcFiles::processPath(m_corpse.pid(), "maps"))
        : std::nullopt;
    const int presentError = errno;
    smapsReader.join();

    memory.reset(::open(ProcFiles::processPath(m_corpse.pid(), "mem").c_str(), O_RDONLY | O_CLOEXEC));
    std::optional<std::string> auxv;
    if (!smaps)
        errno = smapsError;
    if (!smaps || !memory.valid() || !(auxv = ProcFiles::read(ProcFiles::processPath(m_corpse.pid(), "auxv")))) {
        report.error = failureReading("the corpse", errno);
        report.error.failure = CorpseFailure::Internal;
        return false;
    }
    report.vmas = ProcessMaps::parse(*smaps);
    if (!present)
        errno = presentError;
    if (!present
        || !PageCounter::count(report.vmas, *present, m_target.pagemap(), ProcFiles::taskPath(m_pid, m_target.liveThread(), "maps"))) {
        report.error = failureReading("the corpse's pagemap", errno);
        report.error.failure = CorpseFailure::Internal;
        return false;
    }
    report.auxv = AuxiliaryVector::parse(*auxv);
    report.corpsePid = m_corpse.pid();
    return true;
}

CorpseReport CorpseMaker::make(UniqueFd& memory, const std::function<void(pid_t)>& announce)
{
    CorpseReport report;
    if (!m_session.valid()) {
        report.error = { CorpseFailure::Internal, errno, "the tracer cannot watch for stops" };
        return report;
    }
    m_reportBy = Deadline::after(TimeLimits::report);
    bool made = m_target.open(report.error) && freezeAndClone(report, announce)
        && finishCorpse(report.error) && describeCorpse(report, memory);
    m_reportBy.reset();
    // Whatever step failed, a process that is ending is what the caller needs to hear of.
    CorpseFailure failure = report.error.failure;
    if (!made && failure != CorpseFailure::NoSuchProcess && failure != CorpseFailure::SeccompRefuses
        && targetEnded(int(TimeLimits::ending)))
        report.error = { CorpseFailure::NoSuchProcess, ESRCH, "the process exited during the snapshot" };
    return report;
}

} // namespace Zor::Linux
