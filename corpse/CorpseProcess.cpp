/*
 * Obtains and gives up the Mach task port for one pid and checks that the port still stands for
 * that pid. Attaching again keeps a port that passes the check and replaces one that does not.
 */
#include "corpse/CorpseProcess.h"

#include "corpse/Error.h"

#include <mach/mach.h>
#include <sys/sysctl.h>

#include <cerrno>
#include <csignal>

namespace Zor::Corpse {

bool Process::attach()
{
    if (isAttached()) {
        if (holdsLiveTask())
            return true;
        // The held right names a task that is gone or belongs to another pid.
        detach();
    }

    mach_port_t task = MACH_PORT_NULL;
    kern_return_t result = task_for_pid(mach_task_self(), m_pid, &task);
    if (result == KERN_SUCCESS) {
        m_taskPort = task;
        return true;
    }

    // Signal 0 delivers nothing and only tests for the pid. A failure other than ESRCH, such as
    // EPERM, means the process exists, so the Mach error is reported instead.
    if (kill(m_pid, 0) && errno == ESRCH)
        Error::report("No process with PID %d", m_pid);
    else {
        Error::report("Could not attach to PID %u: %s (0x%x) -- may need to run as root or add the appropriate debugger entitlement",
            static_cast<unsigned>(m_pid), mach_error_string(result), static_cast<unsigned>(result));
    }
    return false;
}

void Process::detach()
{
    if (isAttached())
        mach_port_deallocate(mach_task_self(), m_taskPort);
    m_taskPort = MACH_PORT_NULL;
}

bool Process::holdsLiveTask() const
{
    if (!isAttached())
        return false;
    int found = -1;
    return pid_for_task(m_taskPort, &found) == KERN_SUCCESS && found == m_pid;
}

bool Process::isTranslated() const
{
    int name[] = { CTL_KERN, KERN_PROC, KERN_PROC_PID, m_pid };
    struct kinfo_proc info { };
    size_t length = sizeof(info);
    // For a pid that does not exist, sysctl can succeed and write nothing, which only the length
    // shows.
    if (sysctl(name, 4, &info, &length, nullptr, 0) || length < sizeof(info))
        return false;
    return info.kp_proc.p_flag & P_TRANSLATED;
}

} // namespace Zor::Corpse
