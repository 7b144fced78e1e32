// A frozen copy-on-write clone of a Linux process, taken while the process runs on.
// This is the mechanism under the kernel layer's corpses; nothing above platform/ sees it.
#pragma once

#include "CorpseRecords.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace Zor::Linux {

class FrozenClone {
public:
    // pidfd must refer to pid; it guards against pid reuse.
    static std::unique_ptr<FrozenClone> create(int pidfd, pid_t pid, CorpseError&);
    ~FrozenClone();

    FrozenClone(const FrozenClone&) = delete;
    FrozenClone& operator=(const FrozenClone&) = delete;

    pid_t targetPid() const;
    pid_t corpsePid() const;                   // the clone that holds the frozen copy
    const std::vector<CorpseThread>& threads() const;
    const std::vector<Vma>& vmas() const;      // ascending, non-overlapping
    const std::vector<uint64_t>& auxv() const; // key, value pairs up to and including AT_NULL
    uint64_t pauseNanoseconds() const;         // how long the target's threads were stopped
    uint64_t cloneNanoseconds() const;         // how long the clone made inside the target took: its fork() cost
    uint64_t freezeNanoseconds() const;        // the part of the pause spent stopping every thread

    // Frozen bytes, read with pread on the clone's memory file. Returns bytes read, or -1 with errno.
    // Reads stop at the first byte outside a readable VMA: EFAULT for a hole or a range given back, EACCES for a
    // VMA without read access, EIO for a page the kernel would not give. ESRCH says the clone has ended (killed,
    // or with its helper), and nothing of it can be read any more.
    ssize_t read(uint64_t address, void* buffer, size_t length) const;

    // The VMA holding the address as frozen, or null for a hole. A range given back stays in its VMA here.
    const Vma* vmaContaining(uint64_t address) const;

    // Gives back whole pages the caller has read and needs no more: from now on they read as a hole, and the
    // clone unmaps them while the caller goes on, so that its release has less to tear down. The target is
    // never touched. Any thread may call it.
    void giveBack(uint64_t start, uint64_t length);
    // The first part of a VMA that was not given back and ends above from, as [start, end); nothing when none is.
    std::optional<std::pair<uint64_t, uint64_t>> keptPart(const Vma&, uint64_t from) const;

private:
    FrozenClone() = default;
    // Whether address was given back, and where that changes: the end of its range given back, or the start of
    // the next one above it.
    std::pair<bool, uint64_t> givenBackRun(uint64_t address) const;

    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace Zor::Linux
