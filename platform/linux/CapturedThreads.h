// A capture of a Linux process's threads alone: every thread's registers, extended state and stack bytes as they
// were at one instant, the mappings of that instant, and the vDSO's bytes. Nothing is cloned: the process ran on
// before the capture reached us, and only the bytes copied here can be read. (FrozenClone holds all the memory.)
#pragma once

#include "CapturedStacks.h"
#include "CorpseRecords.h"

#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <vector>

namespace Zor::Linux {

class CapturedThreads {
public:
    // pidfd must refer to pid; it guards against pid reuse.
    static std::unique_ptr<CapturedThreads> take(int pidfd, pid_t pid, CorpseError&);
    ~CapturedThreads();
    CapturedThreads(const CapturedThreads&) = delete;
    CapturedThreads& operator=(const CapturedThreads&) = delete;

    pid_t targetPid() const;
    const std::vector<CorpseThread>& threads() const;
    const std::vector<Vma>& vmas() const;      // ascending, non-overlapping, as of the instant
    const std::vector<uint64_t>& auxv() const; // key, value pairs up to and including AT_NULL
    const std::vector<StackSegment>& segments() const;
    uint64_t pauseNanoseconds() const;   // how long the target's threads were stopped
    uint64_t freezeNanoseconds() const;  // the part of it spent stopping every thread
    uint64_t captureNanoseconds() const; // the part of it spent copying the stacks
    uint64_t capturedBytes() const;      // every segment's, the vDSO's included

    // Captured bytes: those of one segment from address on, at most length; -1 with EFAULT when address is in no
    // segment. Nothing outside the segments is ever read.
    ssize_t read(uint64_t address, void* buffer, size_t length) const;
    // The segment holding address, or null.
    const StackSegment* segmentHolding(uint64_t address) const;
    // The segments of one thread, its own stack first.
    std::vector<const StackSegment*> segmentsOf(pid_t tid) const;

private:
    CapturedThreads() = default;

    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace Zor::Linux
