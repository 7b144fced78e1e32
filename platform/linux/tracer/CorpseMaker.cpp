#include "CorpseMaker.h"

#include "AuxiliaryVector.h"
#include "ExtendedStateReader.h"
#include "FreezeInTurn.h"
#include "InjectionThread.h"
#include "InterruptedCall.h"
#include "Pidfd.h"
#include "ProcFiles.h"
#include "ProcessMaps.h"
#include "ProcessStat.h"
#include "ProcessStatus.h"
#include "RseqRegistration.h"
#include "TargetReaper.h"
#include "TimeLimits.h"
#include "TracerWire.h"
#include "UserMemory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <optional>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>

namespace Zor::Linux {

namespace {

constexpr long corpseOptions = PtraceSession::baseOptions | PTRACE_O_EXITKILL;

} // namespace

CorpseMaker::CorpseMaker(pid_t pid, int pidfd, int callerPidfd)
    : m_pid(pid)
    , m_target(pid, pidfd)
    , m_callerPidfd(callerPidfd)
{
}

CorpseMaker::~CorpseMaker()
{
    releaseCorpse();
}

bool CorpseMaker::targetEnded(int waitMilliseconds) const
{
    pollfd ended { m_target.pidfd(), POLLIN, 0 };
    int ready = 0;
    while ((ready = ::poll(&ended, 1, waitMilliseconds)) < 0 && errno == EINTR) { }
    return ready > 0;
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
    if (!FreezeInTurn::freeze(m_session, m_target, frozen, TimeLimits::freeze, m_reportBy, error)
        || !instantStillHolds(error))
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
    // The thread no longer reaps the corpse should we die: from now on the corpse, let go, sleeps rather than ends.
    m_corpseSleeps = made && clone->letChildSleep();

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
    // Parked before anything else is done: until then it sleeps, let go, only in its frame, on pages of the
    // target's that it would soon be asked to give back, and watches nothing.
    bool parked = made && holdCorpse(error) && park(error);
    report.threads = freezer.record();
    for (CorpseThread& thread : report.threads) {
        if (thread.tid == site.tid)
            thread.registers = atInstant;
    }
    report.pauseNanoseconds = freezer.pauseNanoseconds();
    report.cloneNanoseconds = m_cloneNanoseconds;
    report.freezeNanoseconds = freezer.freezeNanoseconds();
    extendedStates.giveTo(report.threads);
    if (!parked)
        return false;
    // The corpse copied the frames lent to the thread: it gets back the bytes the instant had there.
    clone->giveBackInChild();
    return true;
}

bool CorpseMaker::injectIntoCorpse(const SyscallRequest& request, long& result, CorpseError& error)
{
    if (!m_corpseTakesCalls) {
        error = { CorpseFailure::Internal, EFAULT, "the corpse takes no more calls" };
        return false;
    }
    // Parked, it takes calls at its loop's syscall instruction. Before, one that sleeps if let go takes them at the
    // target's `syscall; ret`, whose ret goes back through its sleeping frame; otherwise at the vDSO's, carrying
    // PTRACE_O_EXITKILL.
    const bool safe = m_parking || m_corpseSleeps;
    const uint64_t instruction = m_parking ? m_parking->callSite()
        : m_corpseSleeps                   ? m_target.returnCode().syscallReturn
                                           : m_target.syscallInstruction();
    SyscallInjector injector(m_session, instruction, {}, m_reportBy);
    if (injector.run({ m_corpse.pid(), safe ? PtraceSession::baseOptions : corpseOptions, false, &m_corpseRegisters,
                         {}, false, true, safe },
            request, result, error))
        return true;
    // Held where it stopped, it still holds every page it held; it takes no more calls.
    m_corpseTakesCalls = false;
    return false;
}

bool CorpseMaker::holdCorpse(CorpseError& error)
{
    // It inherited our tracing on its creation and stops before it runs any code of its own.
    std::optional<TraceStop> first = m_session.nextOf(m_corpse.pid(), Deadline::after(TimeLimits::corpseStop, m_reportBy));
    if (!first || first->exited()) {
        error = { CorpseFailure::Internal, ECHILD, "the corpse did not stop after its creation" };
        return false;
    }
    // Never to run code of the target's but its frame: until it is parked, let go it sleeps there (made without
    // frames, it dies with us instead), and every signal sent to it stays pending.
    uint64_t everything = ~0ull;
    if (::ptrace(PTRACE_SETOPTIONS, m_corpse.pid(), nullptr, m_corpseSleeps ? PtraceSession::baseOptions : corpseOptions)
            != 0
        || ::ptrace(PTRACE_SETSIGMASK, m_corpse.pid(), sizeof everything, &everything) != 0
        || ::ptrace(PTRACE_GETREGS, m_corpse.pid(), nullptr, &m_corpseRegisters) != 0) {
        error = { CorpseFailure::Internal, errno, "the corpse could not be prepared" };
        return false;
    }
    m_corpseTakesCalls = true;
    return true;
}

// The kernel writes the rseq area of the thread the clone was made in, which the corpse's thread inherited, on the
// way out of each call injected into it, and an access that faults is a SIGSEGV it forces there: once the caller
// had given back the range holding the area (a worker's TLS lies at the top of its stack mapping; on some kernels
// the main thread's TLS shares one mapping with the first worker's stack), the corpse could take no call. It never
// runs code of the target's (only the parking loop, in no critical section), so it leaves rseq, and the area, which
// the kernel writes on the way, gets back its bytes.
// A kernel that cannot say where the area is (before 5.13), or that refused, leaves the corpse registered: the first
// call that faults then fails, and the corpse keeps the rest of its memory until its release.
bool CorpseMaker::leaveRestartableSequences(CorpseError& error)
{
    RseqRegistration registration(m_corpse.pid());
    if (!registration.registered())
        return true;
    long result = 0;
    if (!injectIntoCorpse(registration.unregistration(), result, error))
        return false;
    registration.restoreArea();
    return true;
}

// Parked, the corpse sleeps in a loop of ours between calls, and the calls run in that loop too: let go, it never
// dies as a zombie child of the target that a wait of the target's with __WALL could reap, whatever it has given
// back, and it ends once the caller has (watchCaller). One made without frames carries PTRACE_O_EXITKILL until then.
bool CorpseMaker::park(CorpseError& error)
{
    const uint64_t pageSize = UserMemory::pageSize();
    long base = 0;
    if (!injectIntoCorpse({ SYS_mmap,
                              { 0, ParkingLoop::pages * pageSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                                  ~0ull, 0 } },
            base, error))
        return false;
    if (base <= 0) {
        error = { CorpseFailure::Internal, int(-base), "the corpse could not map its parking loop" };
        return false;
    }
    // Shared, so that it is an object of its own that the kernel never merges into a mapping of the target's: the
    // snapshot's list leaves its pages out whole (describeCorpse).
    ParkingLoop loop { uint64_t(base) };
    long result = 0;
    if (!loop.lay(m_corpse.pid())) {
        error = { CorpseFailure::Internal, errno, "the corpse's parking loop could not be written" };
        return false;
    }
    if (!injectIntoCorpse({ SYS_mprotect, { loop.base(), pageSize, PROT_READ | PROT_EXEC, 0, 0, 0 } }, result, error))
        return false;
    user_regs_struct parked = loop.parked(m_corpseRegisters);
    if (result != 0 || ::ptrace(PTRACE_SETREGS, m_corpse.pid(), nullptr, &parked) != 0
        || ::ptrace(PTRACE_SETOPTIONS, m_corpse.pid(), nullptr, PtraceSession::baseOptions) != 0) {
        error = { CorpseFailure::Internal, result ? int(-result) : errno, "the corpse could not be parked" };
        return false;
    }
    m_corpseRegisters = parked;
    m_parking = loop;
    return true;
}

// A corpse whose helper died sleeps until the caller's reaper kills it; with the caller gone too, nobody would. The
// loop watches a pidfd of the caller, passed into the corpse's own descriptor table through a socket pair of its
// own, and ends the corpse once the caller has ended: it is then a zombie child of the target until the target ends.
bool CorpseMaker::watchCaller(CorpseError& error)
{
    if (m_callerPidfd < 0)
        return true;
    const pid_t corpse = m_corpse.pid();
    long result = 0;
    if (!injectIntoCorpse(
            { SYS_socketpair, { AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, m_parking->socketPair(), 0, 0 } }, result, error))
        return false;
    std::optional<std::pair<int, int>> ends = result == 0 ? m_parking->socketPairMade(corpse) : std::nullopt;
    if (!ends) {
        error = { CorpseFailure::Internal, result ? int(-result) : errno, "the corpse could not make a socket pair" };
        return false;
    }
    UniqueFd corpseProcess(Pidfd::open(corpse));
    UniqueFd ourEnd(corpseProcess.valid() ? int(::syscall(SYS_pidfd_getfd, corpseProcess.get(), ends->second, 0)) : -1);
    const uint8_t byte = 0;
    bool sent = ourEnd.valid() && TracerWire::sendAll(ourEnd.get(), { &byte, 1 }, m_callerPidfd);
    ourEnd.reset();
    int passed = -1;
    bool received = sent && m_parking->layMessageHeader(corpse)
        && injectIntoCorpse(
            { SYS_recvmsg, { uint64_t(ends->first), m_parking->messageHeader(), MSG_CMSG_CLOEXEC | MSG_DONTWAIT, 0, 0, 0 } },
            result, error)
        && result == 1 && (passed = m_parking->passedDescriptor(corpse)) >= 0;
    int lost = errno;
    CorpseError ignored;
    injectIntoCorpse({ SYS_close, { uint64_t(ends->first), 0, 0, 0, 0, 0 } }, result, ignored);
    injectIntoCorpse({ SYS_close, { uint64_t(ends->second), 0, 0, 0, 0, 0 } }, result, ignored);
    if (!received || !m_parking->watch(corpse, passed)) {
        if (error.failure == CorpseFailure::None)
            error = { CorpseFailure::Internal, lost, "the corpse could not be given a pidfd of the caller" };
        return false;
    }
    return true;
}

bool CorpseMaker::finishCorpse(CorpseError& error)
{
    if (!leaveRestartableSequences(error))
        return false;
    long result = 0;
    // Out of the target's session and process group, so that no signal meant for the target's job reaches it.
    if (!injectIntoCorpse({ SYS_setsid, {} }, result, error))
        return false;
    // It shares the target's descriptor table, which would keep every file of the target open should the target
    // end first: it takes a table of its own, empty.
    if (!injectIntoCorpse({ SYS_close_range, { 0, ~0u, CLOSE_RANGE_UNSHARE, 0, 0, 0 } }, result, error))
        return false;
    if (result != 0) {
        error = { CorpseFailure::Internal, int(-result), "the corpse could not close its copies of descriptors" };
        return false;
    }
    if (!watchCaller(error))
        return false;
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
    if (!m_corpse || !m_parking || !m_corpseTakesCalls || start % pageSize || length % pageSize || !length
        || start >= UserMemory::end || length > UserMemory::end - start
        || (start < m_parking->base() + m_parking->length() && m_parking->base() < start + length))
        return;
    long result = 0;
    CorpseError ignored;
    injectIntoCorpse({ SYS_munmap, { start, length, 0, 0, 0, 0 } }, result, ignored);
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
    // The parking loop stays until the kill: a corpse let go without it would run into unmapped code, and the fault
    // would end it while the target runs.
    if (m_parking) {
        const uint64_t above = m_parking->base() + m_parking->length();
        if (injectIntoCorpse({ SYS_munmap, { 0, m_parking->base(), 0, 0, 0, 0 } }, result, error))
            injectIntoCorpse({ SYS_munmap, { above, UserMemory::end - above, 0, 0, 0, 0 } }, result, error);
    } else if (m_corpseTakesCalls) {
        injectIntoCorpse({ SYS_munmap, { 0, UserMemory::end, 0, 0, 0, 0 } }, result, error);
    }
    // Every thread is stopped while it dies and until the target has reaped it, so that no wait of the target's
    // own (with __WALL) sees it in between. A thread that does not stop at once is in no such wait.
    // The target may have run another program since the snapshot: the memory file, the vDSO and the seccomp state
    // of that instant went with its old address space, so they are looked up again. (An instruction address kept
    // from the snapshot would send a thread into the new program's memory, where it crashes.)
    std::optional<ThreadFreezer> frozen;
    TargetReaper reaper(m_session, m_target);
    if (!targetEnded(0) && m_target.open(error))
        reaper.freeze(frozen, error);
    reaper.reap(frozen, inTarget, [this] { m_corpse.sendKill(); });
    m_corpse.kill();
}

void CorpseMaker::reapLeftover(pid_t corpse)
{
    CorpseError error;
    if (m_session.valid() && m_target.open(error))
        TargetReaper(m_session, m_target).reapLeftover(corpse);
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
    std::optional<std::vector<PageRun>> present = corpsePagemap.valid()
        ? ProcessPagemap::allRuns(corpsePagemap.get(), ProcFiles::processPath(m_corpse.pid(), "maps"))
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
    std::erase_if(report.vmas, [this](const Vma& vma) {
        return vma.start >= m_parking->base() && vma.end <= m_parking->base() + m_parking->length();
    });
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
