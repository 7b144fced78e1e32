#include "Inspection.h"

#include "FailureReport.h"

#include <details/SnapshotDetails.h>
#include <kiv/MonotonicTime.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>

namespace Zor::Inspector {

namespace {

using Written = FailureReport::Written;

bool exists(pid_t pid)
{
    return !(::kill(pid, 0) && errno == ESRCH);
}

// When attaching failed the kernel's ptrace check said no, or the process has exited since: something always
// stands in the way, and when none of the causes that can be seen does, it is one that cannot.
std::string attachRefusalReason(pid_t pid)
{
    if (std::optional<std::string> reason = Corpse::SnapshotDetails::traceRefusalReason(pid))
        return *reason;
    return "the kernel refused to let this process trace PID " + std::to_string(pid)
        + " for no cause it shows: a security module (AppArmor, SELinux, Landlock) or the sandbox this runs in may forbid it";
}

} // namespace

Inspection::Inspection(std::unique_ptr<Corpse::Snapshot> snapshot, double snapshotSeconds)
    : m_snapshot(std::move(snapshot))
    , m_snapshotSeconds(snapshotSeconds)
{
}

std::unique_ptr<Inspection> Inspection::open(const Options& options)
{
    const pid_t pid = options.pid;
    const std::string of = "PID " + std::to_string(pid);
    RefPtr<Corpse::Process> process = Corpse::Process::create(pid);
    if (!process->attach()) {
        if (exists(pid))
            FailureReport::report(options, "Could not attach to " + of, attachRefusalReason(pid), Written::Error);
        else
            FailureReport::report(options, "No process with " + of, std::nullopt, Written::Error);
        return nullptr;
    }
    MonotonicTime start = MonotonicTime::now();
    auto snapshot = std::make_unique<Corpse::Snapshot>(std::move(process));
    double seconds = MonotonicTime::now() - start;
    if (!snapshot->isValid()) {
        const Corpse::Process& target = *snapshot->process();
        if (!target.holdsLiveTask()) {
            FailureReport::report(options, "Could not snapshot " + of, "the process has terminated", Written::ErrorAndReason);
            return nullptr;
        }
        // A cause the kernel shows says best why it refused; else the tracer's (which thread would not stop, and why).
        std::optional<std::string> reason = Corpse::SnapshotDetails::traceRefusalReason(pid);
        if (!reason)
            reason = Corpse::SnapshotDetails::snapshotFailureReason(target);
        FailureReport::report(options, "Could not snapshot " + of, reason, Written::Error);
        return nullptr;
    }
    return std::make_unique<Inspection>(std::move(snapshot), seconds);
}

} // namespace Zor::Inspector
