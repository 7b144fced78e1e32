// One process attached and frozen into a snapshot, or its threads alone captured: where every subcommand starts.
// When the kernel refuses, this says what failed and why, in Linux's terms and words a user can act on, and with
// --json the failure's object; the library's own lines show only with --verbose.
#pragma once

#include "CommandLine.h"

#include "corpse/CorpseSnapshot.h"

#include <details/ThreadCapture.h>

#include <memory>
#include <sys/types.h>

namespace Zor::Inspector {

class Inspection {
public:
    enum class Taking { Snapshot, ThreadsAlone };
    // Nothing when the process cannot be attached, snapshotted or captured; the failure has then been reported.
    static std::unique_ptr<Inspection> open(const Options&, Taking = Taking::Snapshot);

    bool isCapture() const { return m_capture != nullptr; }
    // Only of the kind taken.
    Corpse::Snapshot& snapshot() { return *m_snapshot; }
    Corpse::ThreadCapture& capture() { return *m_capture; }
    Corpse::Process& process() { return *m_process; }
    pid_t pid() { return process().pid(); }
    // Wall time that making the snapshot or the capture took, as the caller saw it.
    double snapshotSeconds() const { return m_snapshotSeconds; }

    Inspection(std::unique_ptr<Corpse::Snapshot>, double snapshotSeconds);
    Inspection(RefPtr<Corpse::Process>, std::unique_ptr<Corpse::ThreadCapture>, double captureSeconds);

private:
    RefPtr<Corpse::Process> m_process;
    std::unique_ptr<Corpse::Snapshot> m_snapshot;
    std::unique_ptr<Corpse::ThreadCapture> m_capture;
    double m_snapshotSeconds;
};

} // namespace Zor::Inspector
