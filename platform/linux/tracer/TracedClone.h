// A clone the tracer made inside the target and traces: killed when it goes, with the kernel's report of its end
// collected, so that nothing of it stays behind in the session. Reaping it is its parent's part: the target,
// through an injected wait4, or the target's reaper once the target has ended.
#pragma once

#include "PtraceSession.h"

namespace Zor::Linux {

class TracedClone {
public:
    explicit TracedClone(PtraceSession& session)
        : m_session(session)
    {
    }
    ~TracedClone() { kill(); }
    TracedClone(const TracedClone&) = delete;
    TracedClone& operator=(const TracedClone&) = delete;

    // The clone a call made, if it made one.
    void adopt(pid_t pid);
    pid_t pid() const { return m_pid; }
    explicit operator bool() const { return m_pid > 0; }

    // Kills it and waits, within a bound, until the kernel reports its end; it is no longer ours then.
    void kill();
    // Sends it SIGKILL and returns: its end is reported to the session (and through it to its parent) while we wait
    // for other stops, and kill() then finds it.
    void sendKill() const;

private:
    PtraceSession& m_session;
    pid_t m_pid { 0 };
};

} // namespace Zor::Linux
