// A frozen copy-on-write clone of a Linux process, taken while the process runs on.
// This is the mechanism under the kernel layer's corpses; nothing above platform/ sees it.
#pragma once

#include "CorpseRecords.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>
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
    // Reads stop at the first byte outside a readable VMA: EFAULT for a hole, EACCES for a VMA without read access.
    ssize_t read(uint64_t address, void* buffer, size_t length) const;

    // The VMA holding the address, or null for a hole.
    const Vma* vmaContaining(uint64_t address) const;

private:
    FrozenClone() = default;
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace Zor::Linux
