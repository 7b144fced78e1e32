#include "Inspection.h"

#include "FailureReport.h"
#include "LibraryMessages.h"

#include <details/SnapshotDetails.h>
#include <kiv/MonotonicTime.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

namespace Zor::Inspector {

namespace {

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
    : m_process(snapshot->process())
    , m_snapshot(std::move(snapshot))
    , m_snapshotSeconds(snapshotSeconds)
{
}

Inspection::Inspection(
    RefPtr<Corpse::Process> process, std::unique_ptr<Corpse::ThreadCapture> capture, double captureSeconds)
    : m_process(std::move(process))
    , m_capture(std::move(capture))
    , m_snapshotSeconds(captureSeconds)
{
}

std::unique_ptr<Inspection> Inspection::open(const Options& options, Taking taking)
{
    const pid_t pid = options.pid;
    const std::string of = "PID " + std::to_string(pid);
    LibraryMessages library;
    // zorcorpse's own lines first; the library's after them, with --verbose.
    auto show = [&](const std::string& libraryLines) {
        if (options.verbose)
            std::fputs(libraryLines.c_str(), stderr);
    };
    auto fail = [&](const std::string& error, const std::optional<std::string>& reason) {
        std::string said = library.stop();
        FailureReport::report(options, error, reason);
        show(said);
        return nullptr;
    };
    RefPtr<Corpse::Process> process = Corpse::Process::create(pid);
    if (!process->attach()) {
        if (!exists(pid))
            return fail("No process with " + of, std::nullopt);
        return fail("Could not attach to " + of, attachRefusalReason(pid));
    }
    MonotonicTime start = MonotonicTime::now();
    if (taking == Taking::ThreadsAlone) {
        std::string error;
        std::unique_ptr<Corpse::ThreadCapture> capture = Corpse::ThreadCapture::take(*process, error);
        double seconds = MonotonicTime::now() - start;
        if (!capture) {
            if (!process->holdsLiveTask())
                return fail("Could not capture the threads of " + of, "the process has terminated");
            std::optional<std::string> reason = Corpse::SnapshotDetails::traceRefusalReason(pid);
            return fail("Could not capture the threads of " + of, reason ? *reason : error);
        }
        show(library.stop());
        return std::make_unique<Inspection>(std::move(process), std::move(capture), seconds);
    }
    auto snapshot = std::make_unique<Corpse::Snapshot>(std::move(process));
    double seconds = MonotonicTime::now() - start;
    if (!snapshot->isValid()) {
        const Corpse::Process& target = *snapshot->process();
        if (!target.holdsLiveTask())
            return fail("Could not snapshot " + of, "the process has terminated");
        // A cause the kernel shows says best why it refused; else the tracer's (which thread would not stop, and why).
        std::optional<std::string> reason = Corpse::SnapshotDetails::traceRefusalReason(pid);
        if (!reason)
            reason = Corpse::SnapshotDetails::snapshotFailureReason(target);
        return fail("Could not snapshot " + of, reason);
    }
    show(library.stop());
    return std::make_unique<Inspection>(std::move(snapshot), seconds);
}

} // namespace Zor::Inspector
