// What the tracer helper tells the caller about a corpse it made, and the bytes that carry it (framed on the wire
// as TracerWire.h says). The caller and the helper are built together, so the format only has to reject damage, not
// evolve.
#pragma once

#include "CapturedStacks.h"
#include "CorpseRecords.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace Zor::Linux {

struct CorpseReport {
    CorpseError error;
    uint64_t pauseNanoseconds { 0 };
    uint64_t cloneNanoseconds { 0 }; // the clone() made inside the target: its own fork() cost
    uint64_t freezeNanoseconds { 0 }; // the part of the pause spent stopping every thread
    uint64_t captureNanoseconds { 0 }; // a capture of threads: the part of the pause spent copying their stacks
    pid_t corpsePid { 0 }; // the clone holding the frozen copy; 0 for a capture of threads
    std::vector<CorpseThread> threads;
    std::vector<Vma> vmas;
    std::vector<uint64_t> auxv;
    // A capture of threads only: where each thread's stack bytes are in the memory file that comes with it.
    std::vector<StackSegment> stackSegments;

    std::vector<uint8_t> encode() const;
    // Nothing when the bytes are short, overlong or carry counts beyond any real process.
    static std::optional<CorpseReport> decode(const uint8_t* data, size_t size);
};

} // namespace Zor::Linux
