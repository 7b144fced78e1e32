// What the tracer helper tells the caller about a corpse it made, and the bytes that carry it.
// The caller and the helper are built together, so the format only has to reject damage, not evolve.
#pragma once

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
    pid_t corpsePid { 0 }; // the clone holding the frozen copy
    std::vector<CorpseThread> threads;
    std::vector<Vma> vmas;
    std::vector<uint64_t> auxv;

    std::vector<uint8_t> encode() const;
    // Nothing when the bytes are short, overlong or carry counts beyond any real process.
    static std::optional<CorpseReport> decode(const uint8_t* data, size_t size);

    static constexpr size_t maximumEncodedSize = size_t(1) << 29;
    // A word the helper sends before the report's length, naming the corpse it has just made (its pid below).
    static constexpr uint64_t announcementTag = uint64_t(1) << 63;
    // The byte that begins a range the caller gives back once the report is in, before its start and length.
    static constexpr uint8_t giveBackTag = 'g';
};

} // namespace Zor::Linux
