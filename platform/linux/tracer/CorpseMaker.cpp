#include "CorpseMaker.h"

#include "AuxiliaryVector.h"
#include "Pidfd.h"
#include "ProcFiles.h"
#include "ProcessMaps.h"
#include "ProcessStat.h"
#include "ProcessStatus.h"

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
#include <unistd.h>

namespace Zor::Linux {

namespace {

constexpr uint64_t freezeMilliseconds = 2000;
constexpr uint64_t turnMilliseconds = 10000; // for other snapshots of the same process to finish
constexpr uint64_t corpseStopMilliseconds = 2000;
constexpr int reapAttempts = 8;
constexpr int endingMilliseconds = 100;
constexpr long corpseOptions = PtraceSession::baseOptions | PTRACE_O_EXITKILL;

// A call that replaces the thread's signal mask while it waits keeps the thread's own mask aside, and puts it back
// only on the way out; PTRACE_SETSIGMASK would drop that, so such a thread keeps its mask untouched.
bool swapsSignalMask(const user_regs_struct& registers)
{
    switch (long(registers.orig_rax)) {
    case SYS_rt_sigsuspend:
    case SYS_ppoll:
    case SYS_pselect6:
    case SYS_epoll_pwait:
    case SYS_epoll_pwait2:
    case SYS_io_pgetevents:
        return true;
    default:
        return false;
    }
}

// The kernel aborts a restartable sequence that was preempted when the thread returns to it; a thread we send
// to our syscall instruction returns elsewhere first, and the abort would be lost.
bool insideRseqCriticalSection(pid_t tid, const user_regs_struct& registers, const TargetMemory& memory)
{
    __ptrace_rseq_configuration configuration {};
    if (::ptrace(PTRACE_GET_RSEQ_CONFIGURATION, tid, sizeof configuration, &configuration) <= 0
        || !configuration.rseq_abi_pointer)
        return false;
    uint64_t criticalSection = 0;
    if (!memory.readExactly(configuration.rseq_abi_pointer + 8, &criticalSection, sizeof criticalSection)
        || !criticalSection)
        return false;
    struct {
        uint32_t version;
        uint32_t flags;
        uint64_t startIp;
        uint64_t postCommitOffset;
        uint64_t abortIp;
    } section {};
    if (!memory.readExactly(criticalSection, &section, sizeof section))
        return true;
    return registers.rip - section.startIp < section.postCommitOffset;
}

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

CorpseError failureOpening(const std::string& what, int error)
{
    CorpseFailure failure = error == ENOENT || error == ESRCH ? CorpseFailure::NoSuchProcess
        : error == EACCES || error == EPERM                     ? CorpseFailure::NotPermitted
                                                                : CorpseFailure::Internal;
    return { failure, error, "could not read " + what + ": " + std::strerror(error) };
}

} // namespace

CorpseMaker::CorpseMaker(pid_t pid, int pidfd)
    : m_pid(pid)
    , m_pidfd(pidfd)
{
}

CorpseMaker::~CorpseMaker()
{
    pid_t corpse = m_corpse.pid();
    m_corpse.kill();
    if (corpse && m_corpseIsTargetsChild)
        reapInTarget(corpse);
}

bool CorpseMaker::targetEnded(int waitMilliseconds) const
{
    pollfd ended { m_pidfd, POLLIN, 0 };
    int ready = 0;
    while ((ready = ::poll(&ended, 1, waitMilliseconds)) < 0 && errno == EINTR) { }
    return ready > 0;
}

bool CorpseMaker::checkTarget(CorpseError& error)
{
    // The pidfd pins the process the caller means; a pid alone could have been reused by now.
    std::optional<pid_t> namedPid = Pidfd::pidOf(m_pidfd);
    if (!namedPid) {
        error = errno == EBADF ? CorpseError { CorpseFailure::Internal, EBADF, "the descriptor given is not a pidfd" }
                               : CorpseError { CorpseFailure::Internal, errno, "the pidfd cannot be read" };
        return false;
    }
    if (*namedPid <= 0 || (Pidfd::sendSignal(m_pidfd, 0) != 0 && errno == ESRCH)) {
        error = { CorpseFailure::NoSuchProcess, ESRCH, "the process has exited" };
        return false;
    }
    if (*namedPid != m_pid) {
        error = { CorpseFailure::Internal, EINVAL,
            "the pidfd names process " + std::to_string(*namedPid) + ", not " + std::to_string(m_pid) };
        return false;
    }
    std::optional<std::string> statusText = ProcFiles::read(ProcFiles::processPath(m_pid, "status"));
    if (!statusText) {
        error = failureOpening("the process status", errno);
        return false;
    }
    std::optional<ProcessStatus> status = ProcessStatus::parse(*statusText);
    if (!status) {
        error = { CorpseFailure::Internal, EINVAL, "the process status is not understood" };
        return false;
    }
    if (status->seccompMode != 0) {
        error = { CorpseFailure::SeccompRefuses, EPERM,
            "the process runs under seccomp (mode " + std::to_string(status->seccompMode)
                + "), which could refuse or kill the clone a snapshot needs" };
        return false;
    }
    // The address space is reached through a live thread: a leader that has exited before the others has none.
    std::optional<std::vector<pid_t>> tids = ProcFiles::tasks(m_pid);
    for (pid_t tid : tids ? *tids : std::vector<pid_t> {}) {
        std::optional<std::string> stat = ProcFiles::read(ProcFiles::taskPath(m_pid, tid, "stat"));
        std::optional<ProcessStat> parsed = stat ? ProcessStat::parse(*stat) : std::nullopt;
        if (parsed && !parsed->hasExited()) {
            m_liveThread = tid;
            break;
        }
    }
    if (!m_liveThread) {
        error = { CorpseFailure::NoSuchProcess, ESRCH, "the process has no thread left" };
        return false;
    }
    // Both hold the address space, whichever thread goes meanwhile.
    m_targetMemory = TargetMemory(UniqueFd(::open(ProcFiles::taskPath(m_pid, m_liveThread, "mem").c_str(), O_RDONLY | O_CLOEXEC)));
    m_targetPagemap.reset(::open(ProcFiles::taskPath(m_pid, m_liveThread, "pagemap").c_str(), O_RDONLY | O_CLOEXEC));
    if (!m_targetMemory.valid() || !m_targetPagemap.valid()) {
        error = failureOpening("the process memory", errno);
        return false;
    }
    return true;
}

bool CorpseMaker::findSyscallInstruction(CorpseError& error)
{
    std::optional<std::string> maps = ProcFiles::read(ProcFiles::taskPath(m_pid, m_liveThread, "maps"));
    if (!maps) {
        error = failureOpening("the process maps", errno);
        return false;
    }
    std::optional<Vma> vdso = ProcessMaps::find(*maps, "[vdso]");
    if (!vdso || vdso->end - vdso->start > (1u << 20)) {
        error = { CorpseFailure::Internal, ENOENT, "the process has no vDSO to lend a syscall instruction" };
        return false;
    }
    std::optional<uint64_t> found = m_targetMemory.findSyscallInstruction(vdso->start, vdso->end);
    if (!found) {
        error = errno == ENOENT ? CorpseError { CorpseFailure::Internal, ENOENT, "the vDSO holds no syscall instruction" }
                                : failureOpening("the process vDSO", errno);
        return false;
    }
    m_syscallInstruction = *found;
    return true;
}

FrozenTask* CorpseMaker::chooseInjectionThread(std::vector<FrozenTask>& tasks, bool& blockSignals) const
{
    FrozenTask* fallback = nullptr;
    for (FrozenTask& task : tasks) {
        // A thread held at an event is inside a call of its own that has not finished.
        if (!task.isThread || !task.stopped || task.stopEvent != PTRACE_EVENT_STOP
            || insideRseqCriticalSection(task.tid, task.registers, m_targetMemory))
            continue;
        if (!swapsSignalMask(task.registers)) {
            blockSignals = true;
            return &task;
        }
        if (!fallback)
            fallback = &task;
    }
    blockSignals = false;
    return fallback;
}

bool CorpseMaker::freezeInTurn(std::optional<ThreadFreezer>& frozen, CorpseError& error)
{
    Deadline lastTurn = Deadline::after(turnMilliseconds);
    for (unsigned backOff = 1;; backOff = std::min(backOff * 2, 4u)) {
        frozen.emplace(m_session, m_pid, m_targetMemory);
        if (frozen->freezeAll(Deadline::after(freezeMilliseconds), error))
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

bool CorpseMaker::instantStillHolds(CorpseError& error) const
{
    if (Pidfd::sendSignal(m_pidfd, 0) != 0 && errno == ESRCH) {
        error = { CorpseFailure::NoSuchProcess, ESRCH, "the process exited during the snapshot" };
        return false;
    }
    if (!m_targetMemory.holdsSyscallInstruction(m_syscallInstruction)) {
        error = { CorpseFailure::Internal, EFAULT, "the vDSO's syscall instruction moved during the snapshot" };
        return false;
    }
    return true;
}

bool CorpseMaker::recordInstant(const ThreadFreezer& freezer, CorpseReport& report, std::vector<PresentRun>& pages) const
{
    report.threads = freezer.record();
    std::optional<std::vector<PresentRun>> runs = PageCounter::presentRuns(
        m_targetPagemap.get(), ProcFiles::taskPath(m_pid, m_liveThread, "maps"));
    if (!runs) {
        report.error = failureOpening("the process pagemap", errno);
        return false;
    }
    pages = std::move(*runs);
    return true;
}

bool CorpseMaker::injectClone(ThreadFreezer& freezer, InjectionSite& site, TracedClone& firstClone, CorpseError& error)
{
    bool blockSignals = false;
    FrozenTask* injected = chooseInjectionThread(freezer.tasks(), blockSignals);
    if (!injected) {
        error = { CorpseFailure::Internal, EAGAIN, "no thread is stopped where a clone can be made from it" };
        return false;
    }
    m_injectedTid = injected->tid;
    SyscallInjector injector(m_session, m_syscallInstruction);
    site = { injected->tid, PtraceSession::baseOptions, blockSignals, &injected->registers };
    // No CLONE_VM, exit signal 0: a copy-on-write copy that never signals its parent. It shares the descriptor
    // table rather than copy it, which would take time and references to every open file.
    long result = 0;
    pid_t child = 0;
    bool ran = injector.run(site, { SYS_clone, { CLONE_FILES, 0, 0, 0, 0, 0 } }, result, child, error);
    firstClone.adopt(child);
    bool made = ran;
    if (made && result <= 0) {
        error = { CorpseFailure::Internal, int(-result),
            std::string("the kernel refused to clone the process: ") + std::strerror(int(-result)) };
        made = false;
    }
    if (!firstClone && ran) {
        CorpseError alreadyReported;
        injector.settle(site, alreadyReported);
    }
    return made;
}

bool CorpseMaker::reapFirstClone(const InjectionSite& site, TracedClone& firstClone, CorpseError& error)
{
    pid_t pid = firstClone.pid();
    firstClone.kill();
    SyscallInjector injector(m_session, m_syscallInstruction);
    long reaped = 0;
    pid_t none = 0;
    if (!injector.run(site, { SYS_wait4, { uint64_t(pid), 0, uint64_t(__WALL | WNOHANG), 0, 0, 0 } }, reaped, none,
            error)
        || !injector.settle(site, error))
        return false;
    // ECHILD: a thread of the target that waits for any child took it first.
    if (reaped != pid && reaped != -ECHILD) {
        error = { CorpseFailure::Internal, reaped < 0 ? int(-reaped) : ECHILD, "the process could not reap the clone it made" };
        return false;
    }
    return true;
}

bool CorpseMaker::freezeAndClone(CorpseReport& report, std::vector<PresentRun>& pages)
{
    CorpseError& error = report.error;
    std::optional<ThreadFreezer> frozen;
    if (!freezeInTurn(frozen, error) || !instantStillHolds(error) || !recordInstant(*frozen, report, pages))
        return false;
    ThreadFreezer& freezer = *frozen;
    InjectionSite site;
    TracedClone firstClone(m_session);
    bool made = injectClone(freezer, site, firstClone, error);
    if (!firstClone)
        return false;
    for (CorpseThread& thread : report.threads) {
        if (thread.tid == site.tid)
            thread.registers = *site.registers;
    }

    // The instant is taken: the other threads run on, while this one still has a child to reap.
    freezer.thawAllBut(site.tid);
    site.registers = &freezer.find(site.tid)->registers;
    made = made && SyscallInjector(m_session, m_syscallInstruction).settle(site, error)
        && keepSharingClone(firstClone.pid(), error);
    // Reaped whatever came before, and only then the first failure is told.
    CorpseError reapError;
    if (!reapFirstClone(site, firstClone, reapError) && made) {
        error = reapError;
        made = false;
    }
    freezer.thaw();
    report.pauseNanoseconds = freezer.pauseNanoseconds();
    return made;
}

bool CorpseMaker::injectIntoCorpse(
    pid_t corpse, const SyscallRequest& request, long& result, pid_t& newChild, CorpseError& error)
{
    SyscallInjector injector(m_session, m_syscallInstruction);
    return injector.run({ corpse, corpseOptions, false, &m_corpseRegisters }, request, result, newChild, error);
}

bool CorpseMaker::keepSharingClone(pid_t firstClone, CorpseError& error)
{
    // It inherited our tracing on its creation and stops before it runs any code of its own.
    std::optional<TraceStop> first = m_session.nextOf(firstClone, Deadline::after(corpseStopMilliseconds));
    if (!first || first->exited()) {
        error = { CorpseFailure::Internal, ECHILD, "the clone did not stop after its creation" };
        return false;
    }
    // Never to run: a stack it cannot use, and every signal kept pending. What it clones inherits both.
    uint64_t everything = ~0ull;
    if (::ptrace(PTRACE_GETREGS, firstClone, nullptr, &m_corpseRegisters) != 0
        || ::ptrace(PTRACE_SETSIGMASK, firstClone, sizeof everything, &everything) != 0) {
        error = { CorpseFailure::Internal, errno, "the clone could not be prepared" };
        return false;
    }
    m_corpseRegisters.rsp = 0;
    m_corpseRegisters.rbp = 0;
    long result = 0;
    pid_t corpse = 0;
    bool made = injectIntoCorpse(firstClone, { SYS_clone, { CLONE_VM | CLONE_FILES, 0, 0, 0, 0, 0 } }, result, corpse, error);
    if (corpse > 0)
        m_corpse.adopt(corpse);
    if (!made || result <= 0 || !m_corpse) {
        if (made)
            error = { CorpseFailure::Internal, result < 0 ? int(-result) : ECHILD, "the clone could not be cloned" };
        return false;
    }
    first = m_session.nextOf(m_corpse.pid(), Deadline::after(corpseStopMilliseconds));
    if (!first || first->exited()) {
        error = { CorpseFailure::Internal, ECHILD, "the corpse did not stop after its creation" };
        return false;
    }
    return true;
}

bool CorpseMaker::finishCorpse(CorpseError& error)
{
    if (::ptrace(PTRACE_GETREGS, m_corpse.pid(), nullptr, &m_corpseRegisters) != 0) {
        error = { CorpseFailure::Internal, errno, "the corpse's registers cannot be read" };
        return false;
    }
    long result = 0;
    pid_t none = 0;
    // Out of the target's session and process group, so that no signal meant for the target's job reaches it.
    if (!injectIntoCorpse(m_corpse.pid(), { SYS_setsid, {} }, result, none, error))
        return false;
    // It shares the target's descriptor table, which would keep every file of the target open should the target
    // end first: it takes a table of its own, empty.
    if (!injectIntoCorpse(
            m_corpse.pid(), { SYS_close_range, { 0, ~0u, CLOSE_RANGE_UNSHARE, 0, 0, 0 } }, result, none, error))
        return false;
    if (result != 0) {
        error = { CorpseFailure::Internal, int(-result), "the corpse could not close its copies of descriptors" };
        return false;
    }
    // Orphaned, it went to the nearest child subreaper among its ancestors: init, unless the target is one.
    std::optional<ProcessStatus> status = ProcessStatus::read(m_corpse.pid());
    m_corpseIsTargetsChild = status && status->parentPid == m_pid;
    return true;
}

void CorpseMaker::reapInTarget(pid_t child)
{
    // The target reaps it as it would any child of its own, with a wait4 injected into one of its threads.
    std::vector<pid_t> candidates { m_injectedTid };
    if (std::optional<std::vector<pid_t>> tids = ProcFiles::tasks(m_pid)) {
        for (pid_t tid : *tids) {
            if (tid != m_injectedTid)
                candidates.push_back(tid);
        }
    }
    int attempts = 0;
    for (pid_t tid : candidates) {
        if (!tid || attempts++ >= reapAttempts)
            break;
        ThreadFreezer freezer(m_session, m_pid, m_targetMemory);
        CorpseError error;
        if (!freezer.freezeThread(tid, Deadline::after(freezeMilliseconds), error)) {
            if (targetEnded(0))
                return; // init reaps the children of a process that has gone
            continue;
        }
        bool blockSignals = false;
        FrozenTask* thread = chooseInjectionThread(freezer.tasks(), blockSignals);
        if (!thread)
            continue;
        SyscallInjector injector(m_session, m_syscallInstruction);
        long result = 0;
        pid_t none = 0;
        InjectionSite site { thread->tid, PtraceSession::baseOptions, blockSignals, &thread->registers };
        bool ran = injector.run(site, { SYS_wait4, { uint64_t(child), 0, uint64_t(__WALL | WNOHANG), 0, 0, 0 } },
                       result, none, error)
            && injector.settle(site, error);
        freezer.thaw();
        // ECHILD: the target reaped it itself, with a wait of its own for any child.
        if (ran && (result == child || result == -ECHILD))
            return;
    }
}

bool CorpseMaker::describeCorpse(CorpseReport& report, const std::vector<PresentRun>& pages, UniqueFd& memory)
{
    memory.reset(::open(ProcFiles::processPath(m_corpse.pid(), "mem").c_str(), O_RDONLY | O_CLOEXEC));
    std::optional<std::string> smaps, auxv;
    if (!memory.valid() || !(smaps = ProcFiles::read(ProcFiles::processPath(m_corpse.pid(), "smaps")))
        || !(auxv = ProcFiles::read(ProcFiles::processPath(m_corpse.pid(), "auxv")))) {
        report.error = failureOpening("the corpse", errno);
        report.error.failure = CorpseFailure::Internal;
        return false;
    }
    report.vmas = ProcessMaps::parse(*smaps);
    PageCounter::attribute(report.vmas, pages);
    report.auxv = AuxiliaryVector::parse(*auxv);
    report.corpsePid = m_corpse.pid();
    return true;
}

CorpseReport CorpseMaker::make(UniqueFd& memory)
{
    CorpseReport report;
    if (!m_session.valid()) {
        report.error = { CorpseFailure::Internal, errno, "the tracer cannot watch for stops" };
        return report;
    }
    std::vector<PresentRun> pages;
    bool made = checkTarget(report.error) && findSyscallInstruction(report.error) && freezeAndClone(report, pages)
        && finishCorpse(report.error) && describeCorpse(report, pages, memory);
    // Whatever step failed, a process that is ending is what the caller needs to hear of.
    CorpseFailure failure = report.error.failure;
    if (!made && failure != CorpseFailure::NoSuchProcess && failure != CorpseFailure::SeccompRefuses
        && targetEnded(endingMilliseconds))
        report.error = { CorpseFailure::NoSuchProcess, ESRCH, "the process exited during the snapshot" };
    return report;
}

} // namespace Zor::Linux
