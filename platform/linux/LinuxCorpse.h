// A frozen copy-on-write clone of a Linux process, taken while the process runs on.
// This is the mechanism under the kernel layer's corpses; nothing above platform/ sees it.
#pragma once

#include "Vma.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <sys/user.h>
#include <vector>

namespace Zor::Linux {

struct CorpseThread {
    pid_t tid { 0 };
    std::string name;       // the kernel's comm, at most 15 bytes
    char state { '?' };     // the /proc state letter the thread had at the instant of the freeze
    uint64_t userTimeMicroseconds { 0 };
    uint64_t systemTimeMicroseconds { 0 };
    user_regs_struct registers {};
};

enum class CorpseFailure {
    None,
    NoSuchProcess,   // gone before or during the freeze
    NotPermitted,    // the kernel refuses to let us trace it
    SeccompRefuses,  // a seccomp filter could refuse or kill on clone
    Timeout,         // some thread could not be stopped in time (uninterruptible sleep)
    TracerMissing,   // the helper program could not be found or started
    Internal,        // anything else; detail says what
};

struct CorpseError {
    CorpseFailure failure { CorpseFailure::None };
    int errnoValue { 0 };
    std::string detail;
};

class Corpse {
public:
    // pidfd must refer to pid; it guards against pid reuse.
    static std::unique_ptr<Corpse> create(int pidfd, pid_t pid, CorpseError&);
    ~Corpse();

    Corpse(const Corpse&) = delete;
    Corpse& operator=(const Corpse&) = delete;

    pid_t targetPid() const;
    const std::vector<CorpseThread>& threads() const;
    const std::vector<Vma>& vmas() const;      // ascending, non-overlapping
    const std::vector<uint64_t>& auxv() const;       // key, value pairs up to and including AT_NULL
    uint64_t pauseNanoseconds() const;               // how long the target's threads were stopped

    // Frozen bytes, read with pread on the clone's memory file. Returns bytes read, or -1 with errno.
    // Reads stop at the first byte outside a readable VMA: EFAULT for a hole, EACCES for a VMA without read access.
    ssize_t read(uint64_t address, void* buffer, size_t length) const;

    // The VMA holding the address, or null for a hole.
    const Vma* vmaContaining(uint64_t address) const;

private:
    Corpse() = default;
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace Zor::Linux
