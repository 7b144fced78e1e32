// What only Linux knows about a snapshot, for programs built on the library (an inspector, a core writer, a
// stack unwinder): the regions with their files, the full registers of each thread, the auxiliary vector, how
// long the freeze held the target, who the process is, why the kernel refuses to trace a pid, and why a snapshot
// failed.
#pragma once

#include <details/ProcessIdentity.h>
#include <details/RegionDetails.h>

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <sys/user.h>
#include <vector>

namespace Zor::Corpse {

class Process;
class Snapshot;

class SnapshotDetails {
public:
    // The snapshot is lent and must outlive this. An invalid snapshot has no regions, registers, auxiliary vector,
    // pause or corpse pid.
    explicit SnapshotDetails(const Snapshot&);

    // Every region in ascending order.
    std::vector<RegionDetails> regions() const;
    // The region holding address; nothing for an address in a hole.
    std::optional<RegionDetails> regionHolding(uint64_t address) const;
    // The registers a thread had at the freeze, by its kernel thread id (Thread::id()); nothing for another id.
    std::optional<user_regs_struct> registersOf(uint64_t threadId) const;
    // Its floating-point and vector registers at the freeze, as the kernel's XSAVE area (a core file's
    // NT_X86_XSTATE), whose first 512 bytes are the FXSAVE area (user_fpregs_struct); empty when the kernel gave
    // none; nothing for another id.
    std::optional<std::vector<uint8_t>> extendedStateOf(uint64_t threadId) const;
    // The auxiliary vector, key and value words up to and including AT_NULL; empty when the snapshot has none.
    std::vector<uint64_t> auxiliaryVector() const;
    // How long the target's threads were held stopped to make the snapshot.
    std::optional<uint64_t> pauseNanoseconds() const;
    // How long the copy of the memory took inside the target: its own fork()'s cost, the floor of the pause.
    std::optional<uint64_t> cloneNanoseconds() const;
    // Who the snapshot's process is, read now from the kernel; nothing once it has exited.
    std::optional<ProcessIdentity> processIdentity() const;
    // The process holding the frozen copy, whose /proc/PID/map_files and /proc/PID/root name the snapshot's files.
    std::optional<pid_t> corpsePid() const;

    // Why the kernel will not let this process trace pid, in words a user can act on; nothing when no known
    // cause applies.
    static std::optional<std::string> traceRefusalReason(pid_t);
    // Why the last snapshot of an attached process failed ("thread 12 is in uninterruptible sleep", "the process
    // has terminated"); nothing when it did not fail or was never tried.
    static std::optional<std::string> snapshotFailureReason(const Process&);

private:
    const Snapshot& m_snapshot;
};

} // namespace Zor::Corpse
