// One process attached and frozen into a snapshot: where every subcommand starts. When the kernel refuses, this
// says what failed and why, in Linux's terms and words a user can act on, and with --json the failure's object;
// the library's own lines show only with --verbose.
#pragma once

#include "CommandLine.h"

#include "corpse/CorpseSnapshot.h"

#include <memory>
#include <sys/types.h>

namespace Zor::Inspector {

class Inspection {
public:
    // Nothing when the process cannot be attached or snapshotted; the failure has then been reported.
    static std::unique_ptr<Inspection> open(const Options&);

    Corpse::Snapshot& snapshot() { return *m_snapshot; }
    Corpse::Process& process() { return *m_snapshot->process(); }
    pid_t pid() { return process().pid(); }
    // Wall time that making the snapshot took, as the caller saw it.
    double snapshotSeconds() const { return m_snapshotSeconds; }

    Inspection(std::unique_ptr<Corpse::Snapshot>, double snapshotSeconds);

private:
    std::unique_ptr<Corpse::Snapshot> m_snapshot;
    double m_snapshotSeconds;
};

} // namespace Zor::Inspector
