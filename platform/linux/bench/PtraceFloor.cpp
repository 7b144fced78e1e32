#include "PtraceFloor.h"

#include "ProcFiles.h"
#include "ProcessStat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <kiv/MonotonicTime.h>

namespace Zor::Linux::Bench {

namespace {

// An idle thread stops within microseconds of its interrupt; one that takes this long is held somewhere ptrace
// cannot reach soon (an uninterruptible sleep), and the floor is not worth waiting for.
constexpr uint64_t stopBound = 2000;

} // namespace

std::unique_ptr<PtraceFloor> PtraceFloor::seize(PtraceSession& session, pid_t pid, std::string& error)
{
    std::optional<std::vector<pid_t>> tids = ProcFiles::tasks(pid);
    if (!tids) {
        error = "the threads of process " + std::to_string(pid) + " cannot be listed: " + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<PtraceFloor> floor(new PtraceFloor(session));
    floor->m_tracees.reserve(tids->size());
    for (pid_t tid : *tids) {
        // A main thread that has ended stays listed, a zombie, until the whole process ends: it would never stop.
        std::optional<ProcessStat> stat = ProcessStat::readTask(pid, tid);
        if (!stat || stat->hasExited())
            continue;
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) == 0) {
            floor->m_tracees.push_back({ tid });
        } else if (errno != ESRCH) {
            error = "thread " + std::to_string(tid) + " cannot be seized: " + std::strerror(errno);
            return nullptr; // those seized so far are let go
        }
    }
    // The main thread is waited for last: in a process killed meanwhile its end is reported only once every
    // other thread's has been collected.
    std::stable_partition(floor->m_tracees.begin(), floor->m_tracees.end(),
        [pid](const Tracee& tracee) { return tracee.tid != pid; });
    return floor;
}

PtraceFloor::~PtraceFloor()
{
    // Whatever an early return left seized: stopped and let go, or its exit collected. A thread seized cannot be
    // let go while it runs; one that never stops stays traced, running, until this program ends.
    for (Tracee& tracee : m_tracees)
        interrupt(tracee);
    Deadline deadline = Deadline::after(stopBound);
    for (Tracee& tracee : m_tracees) {
        while (tracee.state != State::Released && awaitStop(tracee, deadline))
            release(tracee);
    }
}

std::optional<PtraceFloor::Span> PtraceFloor::stopAndRelease(std::string& error)
{
    MonotonicTime start = MonotonicTime::now();
    for (Tracee& tracee : m_tracees)
        interrupt(tracee);
    Deadline deadline = Deadline::after(stopBound);
    for (Tracee& tracee : m_tracees) {
        if (!awaitStop(tracee, deadline)) {
            error = "thread " + std::to_string(tracee.tid) + " did not stop within " + std::to_string(stopBound)
                + " ms";
            return std::nullopt;
        }
    }
    Span span;
    span.stopNanoseconds = uint64_t((MonotonicTime::now() - start) * 1e9);
    for (Tracee& tracee : m_tracees) {
        if (tracee.state == State::Stopped) {
            ::ptrace(PTRACE_GETREGS, tracee.tid, nullptr, &tracee.registers);
            ++span.threads;
        }
    }
    for (Tracee& tracee : m_tracees)
        release(tracee);
    span.nanoseconds = uint64_t((MonotonicTime::now() - start) * 1e9);
    return span;
}

void PtraceFloor::interrupt(Tracee& tracee)
{
    if (tracee.state != State::Running)
        return;
    // Refused only when the thread has exited: its end is then waiting to be collected, as a stop would be.
    ::ptrace(PTRACE_INTERRUPT, tracee.tid, nullptr, nullptr);
    tracee.state = State::Interrupted;
}

bool PtraceFloor::awaitStop(Tracee& tracee, const Deadline& deadline)
{
    if (tracee.state != State::Interrupted)
        return true;
    for (;;) {
        // By its tid, never any child: the bench's own children (the target, the library's helpers) are not ours
        // to reap here.
        if (std::optional<TraceStop> stop = m_session.readyOf(tracee.tid)) {
            if (stop->exited()) {
                tracee.state = State::Released;
            } else {
                tracee.state = State::Stopped;
                tracee.signal = stop->isSignalDeliveryStop() ? stop->signal() : 0;
            }
            return true;
        }
        if (deadline.passed())
            return false;
        m_session.waitForChildSignal(deadline);
    }
}

void PtraceFloor::release(Tracee& tracee)
{
    if (tracee.state != State::Stopped)
        return;
    // Refused when the thread was killed since it stopped: it is no longer stopped, and its end is yet to come.
    void* signal = reinterpret_cast<void*>(uintptr_t(tracee.signal));
    tracee.state = ::ptrace(PTRACE_DETACH, tracee.tid, nullptr, signal) == 0 ? State::Released : State::Interrupted;
}

} // namespace Zor::Linux::Bench
