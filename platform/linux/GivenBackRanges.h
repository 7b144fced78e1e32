// The address ranges of a corpse given back so far: each range joined with every one it overlaps or touches, so
// that a walk over an address space meets each boundary once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace Zor::Linux {

class GivenBackRanges {
public:
    // [start, end); an empty range, or one that wraps around, adds nothing.
    void add(uint64_t start, uint64_t end);
    // Whether address was given back, and where that changes: the end of its range, or the start of the next range
    // above it (UINT64_MAX when none is).
    std::pair<bool, uint64_t> runAt(uint64_t address) const;
    // The first part of [start, end) that was not given back and ends above from, as [start, end); nothing when
    // none is.
    std::optional<std::pair<uint64_t, uint64_t>> keptPart(uint64_t start, uint64_t end, uint64_t from) const;

private:
    std::map<uint64_t, uint64_t> m_ranges; // start to end, apart and not touching
};

} // namespace Zor::Linux
