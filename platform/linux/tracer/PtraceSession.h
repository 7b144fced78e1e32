// The tracer's one view of every task it traces: the stops the kernel reports, in order, with a bound on
// every wait. A process can wait for its tracees only on the thread that traces them, so this is single-threaded.
#pragma once

#include "Deadline.h"
#include "UniqueFd.h"

#include <deque>
#include <optional>
#include <set>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace Zor::Linux {

struct TraceStop {
    pid_t tid { 0 };
    int status { 0 };

    bool exited() const { return WIFEXITED(status) || WIFSIGNALED(status); }
    bool stopped() const { return WIFSTOPPED(status); }
    int event() const { return stopped() ? status >> 16 : 0; }
    int signal() const { return WSTOPSIG(status); }
    bool isSyscallStop() const { return stopped() && event() == 0 && signal() == (SIGTRAP | 0x80); }
    // PTRACE_INTERRUPT, a group stop, or the first stop of a task attached on its creation.
    bool isInterruptStop() const { return event() == PTRACE_EVENT_STOP; }
    bool isSignalDeliveryStop() const { return stopped() && event() == 0 && !isSyscallStop(); }
    // Held as it makes a task (clone, fork or vfork), the task made traced from its birth.
    bool isCreationStop() const
    {
        return event() == PTRACE_EVENT_CLONE || event() == PTRACE_EVENT_FORK || event() == PTRACE_EVENT_VFORK;
    }
    // At a creation stop, the task made; 0 if the kernel will not say.
    pid_t createdTask() const;
};

class PtraceSession {
public:
    static constexpr long baseOptions
        = PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACESYSGOOD;

    PtraceSession();
    PtraceSession(const PtraceSession&) = delete;
    PtraceSession& operator=(const PtraceSession&) = delete;

    bool valid() const { return m_childSignals.valid(); }
    // Readable when some tracee has something to report; for a poll that also waits on other things.
    int childSignalFd() const { return m_childSignals.get(); }

    // The next stop or exit of any task; nothing (errno ETIMEDOUT) once the deadline passes.
    std::optional<TraceStop> next(const Deadline&);
    // The next stop or exit of this task; the others' stay queued in their order.
    std::optional<TraceStop> nextOf(pid_t tid, const Deadline&);
    // This task's stop or exit if the kernel has one ready, without waiting. The kernel finds it by its tid, where
    // a wait for any task walks every task traced: with thousands of threads, a stop each at a time, that adds up.
    std::optional<TraceStop> readyOf(pid_t tid);
    // Whether the task is still ours to hear of: false once the report of its end has been taken, when it waits
    // only for its parent (or for nothing).
    bool stillTraces(pid_t tid) const;

    // A task we no longer want: detached the moment it stops (a signal it stopped for is delivered),
    // forgotten when it exits. Used for threads that would not stop in time and for the target's fork children.
    void releaseOnStop(pid_t tid);
    // Collects what the kernel has ready, releasing what releaseOnStop asked for, without waiting.
    void serviceReleased();
    // The same for a while, for a tracer that waits for something else.
    void serviceReleasedFor(const Deadline&);
    // Until some tracee has something to report since the last call, or the deadline; false if it passed.
    bool waitForChildSignal(const Deadline&);

private:
    bool collectReady();
    bool consumeIfReleased(const TraceStop&);

    UniqueFd m_childSignals;
    std::deque<TraceStop> m_pending;
    std::set<pid_t> m_released;
};

} // namespace Zor::Linux
