// The least that ptrace itself costs, on the running machine, to stop every thread of a process and let each go
// again, for a bench to set beside the library's own pause. Every thread is seized beforehand; then each is
// interrupted, waited for, has its general registers read and is detached, in four passes with nothing between,
// in the order the process lists them, its main thread last. It winds back no call: one the kernel does not
// restart after a stop (an epoll_wait) fails in the target with EINTR, which the library's freeze spares it.
#pragma once

#include "PtraceSession.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <sys/user.h>
#include <vector>

namespace Zor::Linux::Bench {

class PtraceFloor {
public:
    // Every thread listed for pid seized and left running; a thread that has ended by then is left out. Nothing,
    // with error saying why, when the threads cannot be listed or one of them cannot be seized (another tracer
    // holds it). The session's stops are waited for one thread at a time: it reaps no other child of ours.
    static std::unique_ptr<PtraceFloor> seize(PtraceSession&, pid_t pid, std::string& error);
    ~PtraceFloor(); // every thread still seized is stopped, within a bound, and let go
    PtraceFloor(const PtraceFloor&) = delete;
    PtraceFloor& operator=(const PtraceFloor&) = delete;

    size_t seizedThreads() const { return m_tracees.size(); }

    struct Span {
        uint64_t nanoseconds { 0 };     // from the first interrupt to the last detach
        uint64_t stopNanoseconds { 0 }; // the part of it until every thread was seen stopped
        size_t threads { 0 };           // those stopped and let go; the others exited meanwhile
    };
    // Interrupts every thread seized, waits for each one's stop, reads each one's registers, then detaches each.
    // Nothing, with error naming it, when a thread did not stop within the bound (it is let go when this goes).
    // Once only: afterwards no thread is seized.
    std::optional<Span> stopAndRelease(std::string& error);

private:
    enum class State { Running, Interrupted, Stopped, Released };
    struct Tracee {
        pid_t tid { 0 };
        State state { State::Running };
        int signal { 0 }; // one the thread stopped to take, given back to it when it is let go
        user_regs_struct registers {};
    };

    explicit PtraceFloor(PtraceSession& session)
        : m_session(session)
    {
    }
    void interrupt(Tracee&);
    // False when the deadline passed first; an exit counts as an end, and the thread is then left alone.
    bool awaitStop(Tracee&, const Deadline&);
    void release(Tracee&);

    PtraceSession& m_session;
    std::vector<Tracee> m_tracees;
};

} // namespace Zor::Linux::Bench
