#include "ThreadFreezer.h"

#include "InterruptedCall.h"
#include "ProcFiles.h"
#include "ProcessObstacle.h"
#include "ProcessStat.h"
#include "ProcessStatus.h"
#include "TimeLimits.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Zor::Linux {

namespace {

// A thread that was running is stopped last and let go first: its pause is the one a program feels. A sleeping
// thread does not run while it is stopped either way, but each must be woken to stop and to go on.
bool wasRunning(const FrozenTask& task)
{
    return !task.before || task.before->state == 'R';
}

pid_t threadGroupOf(pid_t tid)
{
    std::optional<ProcessStatus> status = ProcessStatus::read(tid);
    return status ? status->tgid : 0;
}

// While threads are stopping, how many in a row may have no stop yet before the rest are left until the next wake-up
// (TimeLimits::quiet without a stop, and every one is asked again).
constexpr size_t frontPatience = 16;

// The running threads run on while the sleeping ones stop for TimeLimits::sleepersFirst at most: a woken sleeper
// queued behind a running thread of the same real-time priority waits for its time slice to end, and the running
// thread then waits behind it; and one that sleeps uninterruptibly would hold them up to the freeze's bound.

// How many times the thread list is read again before the freeze while new threads keep showing up; any left
// are found once every thread held is stopped.
constexpr int seizePasses = 4;

// Threads that were interrupted but not yet seen stopped are waited for when the others are let go
// (TimeLimits::lateStop, lateStops): a freeze that fails before the running threads' turn interrupts them only
// then, and a loaded machine may take a while to run them to their stops.

uint64_t ticksToMicroseconds(uint64_t ticks)
{
    static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    return ticksPerSecond > 0 ? ticks * 1000000u / uint64_t(ticksPerSecond) : 0;
}

} // namespace

ThreadFreezer::ThreadFreezer(PtraceSession& session, pid_t pid, const TargetMemory& targetMemory)
    : m_session(session)
    , m_pid(pid)
    , m_targetMemory(targetMemory)
{
}

ThreadFreezer::~ThreadFreezer()
{
    thaw();
}

FrozenTask* ThreadFreezer::find(pid_t tid)
{
    auto it = m_index.find(tid);
    return it == m_index.end() ? nullptr : &m_tasks[it->second];
}

FrozenTask& ThreadFreezer::add(FrozenTask&& task)
{
    m_index[task.tid] = m_tasks.size();
    m_stoppedCount += task.stopped;
    m_stoppingCount += task.stopping && !task.stopped;
    m_tasks.push_back(std::move(task));
    return m_tasks.back();
}

void ThreadFreezer::forget(pid_t tid)
{
    auto it = m_index.find(tid);
    if (it == m_index.end())
        return;
    size_t index = it->second;
    m_stoppedCount -= m_tasks[index].stopped;
    m_stoppingCount -= m_tasks[index].stopping && !m_tasks[index].stopped;
    m_index.erase(it);
    // The threads keep their order, the process's own; an exit during a freeze is rare.
    m_tasks.erase(m_tasks.begin() + std::ptrdiff_t(index));
    for (; index < m_tasks.size(); ++index)
        m_index[m_tasks[index].tid] = index;
}

std::vector<std::pair<pid_t, ProcessStat>> ThreadFreezer::readNewThreads(const std::vector<pid_t>& tids)
{
    std::vector<std::pair<pid_t, ProcessStat>> fresh;
    for (pid_t tid : tids) {
        m_listedAt.emplace(tid, m_listedAt.size());
        if (find(tid) || m_skipped.count(tid))
            continue;
        std::optional<ProcessStat> stat = ProcessStat::readTask(m_pid, tid);
        if (!stat || stat->hasExited())
            m_skipped.insert(tid);
        else
            fresh.emplace_back(tid, std::move(*stat));
    }
    // Sleeping threads are stopped first and running ones last: those are the ones a program feels held.
    std::stable_partition(fresh.begin(), fresh.end(), [](const auto& thread) { return thread.second.state != 'R'; });
    return fresh;
}

bool ThreadFreezer::tracesAsParent(const ProcessStatus& status)
{
    return status.tracerPid == status.parentPid
        || ::access(ProcFiles::taskPath(status.parentPid, status.tracerPid, "stat").c_str(), F_OK) == 0;
}

ThreadFreezer::Adoption ThreadFreezer::seize(pid_t tid, ProcessStat&& stat, CorpseError& error)
{
    if (::ptrace(PTRACE_SEIZE, tid, nullptr, PtraceSession::baseOptions) != 0) {
        int seizeError = errno;
        if (seizeError == ESRCH) {
            m_skipped.insert(tid);
            return Adoption::Gone;
        }
        // Listed under the process, so a tid reused since can only be another thread of the same process.
        std::optional<ProcessStatus> status = ProcessStatus::readTask(m_pid, tid);
        // While another tracer lets the thread go, the kernel shows the thread's real parent as its tracer for a
        // moment (it points the thread back at that parent before it clears the tracing): a parent that really
        // traces it still does when we look again.
        if (status && status->tracerPid > 0 && tracesAsParent(*status)) {
            sched_yield();
            status = ProcessStatus::readTask(m_pid, tid);
        }
        std::optional<ProcessStat> now = ProcessStat::readTask(m_pid, tid);
        if (!status || !now || now->hasExited()) {
            m_skipped.insert(tid);
            return Adoption::Gone;
        }
        if (status->tracerPid == ::getpid()) {
            // Attached already, on its creation by a thread we trace; its first stop is on its way.
            addAutoAttached(tid, true);
            return Adoption::Adopted;
        }
        m_refusedForTracer = status->tracerPid;
        error = { CorpseFailure::NotPermitted, seizeError,
            "the kernel refused to trace thread " + std::to_string(tid)
                + (status->tracerPid ? " (it is traced by process " + std::to_string(status->tracerPid) + ")" : "") };
        return Adoption::Refused;
    }
    FrozenTask task;
    task.tid = tid;
    task.before = std::move(stat);
    add(std::move(task));
    return Adoption::Adopted;
}

void ThreadFreezer::interrupt(FrozenTask& task)
{
    if (task.stopped || task.stopping)
        return;
    if (!m_firstInterrupt)
        m_firstInterrupt = MonotonicTime::now();
    task.stopping = true;
    ++m_stoppingCount;
    ::ptrace(PTRACE_INTERRUPT, task.tid, nullptr, nullptr);
}

void ThreadFreezer::addAutoAttached(pid_t tid, bool isThread)
{
    if (find(tid))
        return;
    FrozenTask task;
    task.tid = tid;
    task.isThread = isThread;
    task.stopping = true; // its first stop is on its way
    FrozenTask& added = add(std::move(task));
    auto unclaimed = std::find_if(
        m_unclaimed.begin(), m_unclaimed.end(), [tid](const TraceStop& stop) { return stop.tid == tid; });
    if (unclaimed != m_unclaimed.end()) {
        markStopped(added, unclaimed->event());
        m_unclaimed.erase(unclaimed);
    }
}

void ThreadFreezer::markStopped(FrozenTask& task, int event)
{
    m_stoppedCount += !task.stopped;
    m_stoppingCount -= task.stopping && !task.stopped;
    task.stopped = true;
    task.stopEvent = event;
    ::ptrace(PTRACE_GETREGS, task.tid, nullptr, &task.registers);
    // Wound back at once, so that a thread the kernel lets go without us (the tracer killed) runs its call again
    // rather than fail; letting it go decides again, knowing of signals that came meanwhile.
    if (interruptedForNothingMaybe(task))
        windBack(task);
}

bool ThreadFreezer::allStopped() const
{
    return m_stoppedCount == m_tasks.size();
}

bool ThreadFreezer::knowsEveryThread() const
{
    // Every thread we hold is stopped and so starts none; any other thread would count in the process's total.
    std::optional<size_t> count = ProcFiles::threadCount(m_pid);
    size_t threads = size_t(std::count_if(m_tasks.begin(), m_tasks.end(), [](const FrozenTask& task) { return task.isThread; }));
    return count == threads;
}

bool ThreadFreezer::handle(const TraceStop& stop, CorpseError& error)
{
    FrozenTask* task = find(stop.tid);
    if (!task) {
        if (stop.exited())
            return true;
        if (threadGroupOf(stop.tid) == m_pid) {
            addAutoAttached(stop.tid, true);
            task = find(stop.tid);
        } else {
            m_unclaimed.push_back(stop);
            return true;
        }
    }
    if (stop.exited()) {
        pid_t tid = stop.tid;
        forget(tid);
        if (tid == m_pid) {
            error = { CorpseFailure::NoSuchProcess, ESRCH, "the process exited during the snapshot" };
            return false;
        }
        return true;
    }
    if (stop.isSignalDeliveryStop()) {
        // The signal came before our interrupt: it is delivered now, and the pending interrupt stops the thread
        // before it runs a single instruction of the handler.
        ::ptrace(PTRACE_CONT, stop.tid, nullptr, stop.signal());
        return true;
    }
    int event = stop.event();
    if (stop.isCreationStop()) {
        pid_t childTid = stop.createdTask();
        if (event == PTRACE_EVENT_VFORK) {
            addAutoAttached(childTid, false);
        } else if (threadGroupOf(childTid) == m_pid) {
            addAutoAttached(childTid, true);
        } else {
            // A new process: not ours to hold.
            auto unclaimed = std::find_if(m_unclaimed.begin(), m_unclaimed.end(),
                [childTid](const TraceStop& pending) { return pending.tid == childTid; });
            if (unclaimed != m_unclaimed.end()) {
                m_unclaimed.erase(unclaimed);
                ::ptrace(PTRACE_DETACH, childTid, nullptr, nullptr);
            } else {
                m_session.releaseOnStop(childTid);
            }
        }
        task = find(stop.tid);
    }
    markStopped(*task, event);
    return true;
}

bool ThreadFreezer::collectStops(size_t patience, CorpseError& error)
{
    std::vector<pid_t> waiting;
    for (const FrozenTask& task : m_tasks) {
        // One not interrupted yet stops only for something of its own (a signal, a clone, job control).
        if (!task.stopped && (task.stopping || patience == SIZE_MAX))
            waiting.push_back(task.tid);
    }
    size_t misses = 0;
    for (auto tid = waiting.begin(); tid != waiting.end() && misses < patience; ++tid) {
        FrozenTask* task = find(*tid);
        std::optional<TraceStop> stop = task && !task->stopped ? m_session.readyOf(*tid) : std::nullopt;
        misses = stop ? 0 : misses + 1;
        if (stop && !handle(*stop, error))
            return false;
    }
    return true;
}

bool ThreadFreezer::settle(const Deadline& deadline, CorpseError& error)
{
    // Threads stop about in the order they were interrupted. Each is asked for by its tid, from the first not yet
    // stopped on, until a few in a row have nothing: a wait for any task walks every task traced, each time, and
    // with thousands of threads that costs more than stopping them. When no stop comes for a while, every one is
    // asked, and the kernel's other reports are collected (a child the target forked meanwhile is let go).
    for (size_t patience = frontPatience;;) {
        if (!collectStops(patience, error))
            return false;
        if (m_stoppingCount == 0) {
            // The rest of what the kernel has to say, among it the end of a thread already stopped: a SIGKILL
            // ends stopped threads too.
            while (std::optional<TraceStop> stop = m_session.next(Deadline::after(0))) {
                if (!handle(*stop, error))
                    return false;
            }
            if (m_stoppingCount == 0)
                return true;
        }
        Deadline quiet = Deadline::after(TimeLimits::quiet);
        bool quietFirst = quiet.remainingMilliseconds() < deadline.remainingMilliseconds();
        if (m_session.waitForChildSignal(quietFirst ? quiet : deadline)) {
            patience = frontPatience;
            continue;
        }
        patience = SIZE_MAX;
        m_session.serviceReleased();
        if (!deadline.passed())
            continue;
        if (!collectStops(patience, error))
            return false;
        std::optional<TraceStop> stop = m_session.next(deadline);
        if (!stop) {
            std::string stuck;
            std::optional<std::string> reason;
            for (const FrozenTask& task : m_tasks) {
                if (task.stopped || !task.stopping)
                    continue;
                stuck += (stuck.empty() ? "" : ", ") + std::to_string(task.tid);
                if (!reason)
                    reason = ProcessObstacle::findInThread(m_pid, task.tid);
            }
            // The report carries why, when the kernel shows it: the caller has no other way to learn it.
            error = { CorpseFailure::Timeout, ETIMEDOUT, reason.value_or("thread " + stuck + " did not stop in time") };
            return false;
        }
        if (!handle(*stop, error))
            return false;
    }
}

bool ThreadFreezer::seizeListed(std::vector<pid_t>& seized, CorpseError& error)
{
    for (int pass = 0; pass < seizePasses; ++pass) {
        std::optional<std::vector<pid_t>> tids = ProcFiles::tasks(m_pid);
        if (!tids) {
            error = { errno == ENOENT || errno == ESRCH ? CorpseFailure::NoSuchProcess : CorpseFailure::Internal,
                errno, "could not list the threads of process " + std::to_string(m_pid) };
            return false;
        }
        size_t before = seized.size();
        for (auto& [tid, stat] : readNewThreads(*tids)) {
            switch (seize(tid, std::move(stat), error)) {
            case Adoption::Refused:
                return false;
            case Adoption::Adopted:
                // One that a thread we trace started is traced already, and stops by itself.
                if (find(tid) && find(tid)->before)
                    seized.push_back(tid);
                break;
            case Adoption::Gone:
                break;
            }
        }
        // Every thread listed is traced, and a thread started by a traced one is traced from its birth: a listing
        // with none new holds every thread there is, and the list cannot grow behind our back.
        if (seized.size() == before)
            break;
    }
    if (std::none_of(m_tasks.begin(), m_tasks.end(), [](const FrozenTask& task) { return task.isThread; })) {
        error = { CorpseFailure::NoSuchProcess, ESRCH, "the process has no thread left" };
        return false;
    }
    // Sleeping threads first: their stops are waited for while the running ones run on.
    std::stable_partition(seized.begin(), seized.end(), [this](pid_t tid) {
        const FrozenTask* task = find(tid);
        return task && task->before && task->before->state != 'R';
    });
    return true;
}

bool ThreadFreezer::settleSleepers(const Deadline& bound, CorpseError& error)
{
    // One that will not stop in time holds up the running threads no longer; the freeze's own bound decides.
    if (settle(bound, error))
        return true;
    if (error.failure != CorpseFailure::Timeout)
        return false;
    error = {};
    return true;
}

bool ThreadFreezer::freezeAll(const Deadline& deadline, CorpseError& error)
{
    // Traced first, stopped after: inside the freeze each thread costs only its interrupt, its stop and its
    // registers. A signal that comes to a traced thread before its interrupt stops it on delivery, and is
    // passed on untouched while its stop is collected.
    std::vector<pid_t> seized;
    if (!seizeListed(seized, error))
        return false;
    // The sleeping threads are woken to stop while the running ones still run, and only then are those stopped:
    // a thread that was running waits for no other thread's wake-up, and is held the shortest. That holds while the
    // running threads have a processor each. With more of them than processors, most only wait for one, and a woken
    // sleeper waits behind them too (the kernel lets no thread preempt another of the same real-time priority):
    // then every thread is interrupted at once, the running ones last.
    auto firstRunning = std::find_if(seized.begin(), seized.end(), [this](pid_t tid) {
        const FrozenTask* task = find(tid);
        return !task || wasRunning(*task);
    });
    static const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    for (auto tid = seized.begin(); tid != firstRunning; ++tid) {
        if (FrozenTask* task = find(*tid))
            interrupt(*task);
    }
    if (seized.end() - firstRunning <= processors) {
        // Never more than half the freeze's bound, so that the running ones are always stopped too, as a release
        // needs even when some thread will not stop.
        Deadline sleepersFirst = Deadline::after(
            std::min<uint64_t>(TimeLimits::sleepersFirst, uint64_t(deadline.remainingMilliseconds()) / 2));
        if (!settleSleepers(sleepersFirst, error))
            return false;
    }
    for (FrozenTask& task : m_tasks)
        interrupt(task);
    for (;;) {
        if (!settle(deadline, error))
            return false;
        if (allStopped() && knowsEveryThread()) {
            m_allStopped = MonotonicTime::now();
            return true;
        }
        // A thread we do not know: started, before we held its creator, by one that was not listed yet.
        std::vector<pid_t> late;
        if (!seizeListed(late, error))
            return false;
        // A listing taken while every thread we know is stopped, that shows none we do not know, is complete.
        if (late.empty() && allStopped()) {
            m_allStopped = MonotonicTime::now();
            return true;
        }
        for (pid_t tid : late) {
            if (FrozenTask* task = find(tid))
                interrupt(*task);
        }
    }
}

bool ThreadFreezer::interruptedForNothingMaybe(const FrozenTask& task) const
{
    const user_regs_struct& registers = task.registers;
    long call = long(registers.orig_rax);
    return task.isThread && task.stopEvent == PTRACE_EVENT_STOP && InterruptedCall::insideCall(registers)
        && long(registers.rax) == -EINTR && InterruptedCall::failsWithEintrAfterAnyStop(call)
        && m_targetMemory.holdsSyscallInstruction(registers.rip - InterruptedCall::syscallInstructionLength);
}

void ThreadFreezer::windBack(const FrozenTask& task)
{
    // What the kernel does for a call it restarts.
    user_regs_struct registers = InterruptedCall::woundBack(task.registers);
    ::ptrace(PTRACE_SETREGS, task.tid, nullptr, &registers);
}

void ThreadFreezer::rewindIfInterruptedForNothing(FrozenTask& task)
{
    if (!interruptedForNothingMaybe(task))
        return;
    // With a handler about to run for a pending signal, EINTR is the truth: the thread gets its registers as they
    // were at the stop, not wound back as they were held meanwhile.
    std::optional<ProcessStatus> status = ProcessStatus::readTask(m_pid, task.tid);
    uint64_t deliverable = status ? (status->pendingSignals | status->sharedPendingSignals) & ~status->blockedSignals : 0;
    if (status && !(deliverable & status->caughtSignals))
        windBack(task);
    else
        ::ptrace(PTRACE_SETREGS, task.tid, nullptr, &task.registers);
}

void ThreadFreezer::thaw(const LastLook& lastLook)
{
    // A thread is let go from a stop only: one traced but not interrupted yet, when a freeze fails before its turn,
    // is interrupted now, and let go from that stop as the late ones are.
    for (FrozenTask& task : m_tasks)
        interrupt(task);
    bool detachedAny = false;
    std::vector<FrozenTask> late;
    for (bool running : { true, false }) {
        for (FrozenTask& task : m_tasks) {
            if (wasRunning(task) != running)
                continue;
            if (!task.stopped) {
                late.push_back(task);
            } else {
                if (lastLook)
                    lastLook(task);
                letGo(task);
                detachedAny = true;
            }
        }
    }
    if (detachedAny)
        m_lastDetach = MonotonicTime::now();
    if (!m_tasks.empty())
        m_thawed = std::move(m_tasks);
    m_tasks.clear();
    m_index.clear();
    m_stoppedCount = 0;
    letGoOnceStopped(late);
    // Processes the target started meanwhile whose parent's event never came: not ours to hold either.
    for (const TraceStop& stop : m_unclaimed)
        ::ptrace(PTRACE_DETACH, stop.tid, nullptr, stop.isSignalDeliveryStop() ? stop.signal() : 0);
    m_unclaimed.clear();
}

void ThreadFreezer::letGo(FrozenTask& task)
{
    rewindIfInterruptedForNothing(task);
    ::ptrace(PTRACE_DETACH, task.tid, nullptr, nullptr);
}

void ThreadFreezer::letGoOnceStopped(std::vector<FrozenTask>& late)
{
    // Interrupted, so each stops in a moment unless it sleeps uninterruptibly; it is let go from that stop the way
    // the others were, so that a call it was in is wound back just the same.
    Deadline last = Deadline::after(TimeLimits::lateStops);
    Deadline deadline = Deadline::after(TimeLimits::lateStop);
    for (FrozenTask& task : late) {
        for (;;) {
            std::optional<TraceStop> stop = m_session.nextOf(task.tid, deadline);
            if (!stop) {
                m_session.releaseOnStop(task.tid);
                break;
            }
            deadline = Deadline::after(std::min<uint64_t>(TimeLimits::lateStop, uint64_t(last.remainingMilliseconds())));
            if (stop->exited())
                break;
            if (stop->isSignalDeliveryStop()) {
                ::ptrace(PTRACE_CONT, task.tid, nullptr, stop->signal());
                continue;
            }
            if (stop->isCreationStop())
                m_session.releaseOnStop(stop->createdTask());
            task.stopEvent = stop->event();
            ::ptrace(PTRACE_GETREGS, task.tid, nullptr, &task.registers);
            letGo(task);
            break;
        }
    }
}

uint64_t ThreadFreezer::pauseNanoseconds() const
{
    if (!m_firstInterrupt || !m_lastDetach)
        return 0;
    return uint64_t(std::llround(std::max(0.0, *m_lastDetach - *m_firstInterrupt) * 1e9));
}

uint64_t ThreadFreezer::freezeNanoseconds() const
{
    if (!m_firstInterrupt || !m_allStopped)
        return 0;
    return uint64_t(std::llround(std::max(0.0, *m_allStopped - *m_firstInterrupt) * 1e9));
}

std::vector<CorpseThread> ThreadFreezer::record() const
{
    std::vector<CorpseThread> threads;
    for (const FrozenTask& task : m_thawed) {
        if (!task.isThread)
            continue;
        CorpseThread thread;
        thread.tid = task.tid;
        thread.state = task.before ? task.before->state : 'R'; // born during the freeze, runnable
        thread.registers = task.registers;
        // Ours since its birth, so its tid is not anyone else's yet.
        std::optional<ProcessStat> stat = task.before;
        if (!stat)
            stat = ProcessStat::readTask(m_pid, task.tid);
        if (stat) {
            thread.name = stat->name;
            thread.userTimeMicroseconds = ticksToMicroseconds(stat->userTicks);
            thread.systemTimeMicroseconds = ticksToMicroseconds(stat->systemTicks);
        }
        threads.push_back(std::move(thread));
    }
    // Listed in the process's own order, its first thread first, whatever order they were stopped in; one born
    // during the freeze comes last.
    auto listedAt = [this](pid_t tid) {
        auto it = m_listedAt.find(tid);
        return it == m_listedAt.end() ? m_listedAt.size() : it->second;
    };
    std::stable_sort(threads.begin(), threads.end(),
        [&](const CorpseThread& a, const CorpseThread& b) { return listedAt(a.tid) < listedAt(b.tid); });
    return threads;
}

} // namespace Zor::Linux
