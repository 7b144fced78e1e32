#include "Inspection.h"

#include "corpse/Error.h"

#include <details/SnapshotDetails.h>
#include <kiv/MonotonicTime.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>

namespace Zor::Inspector {

namespace {

// When attaching failed the kernel's ptrace check said no, so something always forbids it; a failed snapshot
// may have other causes, which the library's line names.
void explainRefusal(pid_t pid, bool attaching)
{
    if (std::optional<std::string> reason = Corpse::SnapshotDetails::traceRefusalReason(pid))
        Corpse::Error::report("%s", reason->c_str());
    else if (attaching)
        Corpse::Error::report("the kernel refused to let this process trace PID %d for no cause it shows: a security "
                              "module (AppArmor, SELinux, Landlock) or the sandbox this runs in may forbid it",
            pid);
}

bool exists(pid_t pid)
{
    return !(::kill(pid, 0) && errno == ESRCH);
}

} // namespace

Inspection::Inspection(std::unique_ptr<Corpse::Snapshot> snapshot, double snapshotSeconds)
    : m_snapshot(std::move(snapshot))
    , m_snapshotSeconds(snapshotSeconds)
{
}

std::unique_ptr<Inspection> Inspection::open(pid_t pid)
{
    RefPtr<Corpse::Process> process = Corpse::Process::create(pid);
    if (!process->attach()) {
        if (exists(pid))
            explainRefusal(pid, true);
        return nullptr;
    }
    MonotonicTime start = MonotonicTime::now();
    auto snapshot = std::make_unique<Corpse::Snapshot>(std::move(process));
    double seconds = MonotonicTime::now() - start;
    if (!snapshot->isValid()) {
        if (snapshot->process()->holdsLiveTask())
            explainRefusal(pid, false);
        return nullptr;
    }
    return std::make_unique<Inspection>(std::move(snapshot), seconds);
}

} // namespace Zor::Inspector
