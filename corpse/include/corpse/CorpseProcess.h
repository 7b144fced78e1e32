#pragma once

#include <kiv/Assertions.h>
#include <kiv/FastMalloc.h>
#include <kiv/RefPtr.h>
#include <mach/port.h>

#include <sys/types.h>

namespace Zor::Corpse {

// One process of the machine, named by its pid, and while attached a send right to its task port.
// Shared through RefPtr<Process>; the last release gives the right back.
class Process : public RefCounted<Process> {
    KIV_MAKE_FAST_ALLOCATED;

public:
    static RefPtr<Process> create(pid_t pid) { return adoptRef(new Process(pid)); }
    ~Process() { detach(); }

    pid_t pid() const { return m_pid; }
    mach_port_t taskPort() const { return m_taskPort; }
    bool isAttached() const { return MACH_PORT_VALID(m_taskPort); }

    // Holds one user reference of a send right to the task port on success; reports why not on failure.
    bool attach();
    void detach();
    // The held port still names a live task with this pid.
    bool holdsLiveTask() const;
    bool isTranslated() const;

private:
    explicit Process(pid_t pid)
        : m_pid(pid)
    {
        RELEASE_ASSERT(pid > 0);
    }

    pid_t m_pid;
    mach_port_t m_taskPort { MACH_PORT_NULL };
};

} // namespace Zor::Corpse
