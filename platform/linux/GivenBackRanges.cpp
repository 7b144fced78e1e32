/*
 * Keeps a sorted map of disjoint ranges, joined as they are added, and answers from it which
 * stretches of an address span are still kept.
 */
#include "GivenBackRanges.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace Zor::Linux {

void GivenBackRanges::add(uint64_t start, uint64_t end)
{
    if (start >= end)
        return;
    auto first = m_ranges.upper_bound(start);
    if (first != m_ranges.begin() && std::prev(first)->second >= start)
        --first;
    // With 10-20 and 30-40 stored, adding 20-30 steps back to 10-20, swallows both neighbours and
    // stores one range, 10-40.
    auto last = first;
    while (last != m_ranges.end() && last->first <= end) {
        start = std::min(start, last->first);
        end = std::max(end, last->second);
        ++last;
    }
    m_ranges.erase(first, last);
    m_ranges.emplace(start, end);
}

std::pair<bool, uint64_t> GivenBackRanges::runAt(uint64_t address) const
{
    auto above = m_ranges.upper_bound(address);
    if (above != m_ranges.begin() && address < std::prev(above)->second)
        return { true, std::prev(above)->second };
    return { false, above == m_ranges.end() ? std::numeric_limits<uint64_t>::max() : above->first };
}

std::optional<std::pair<uint64_t, uint64_t>> GivenBackRanges::keptPart(
    uint64_t start, uint64_t end, uint64_t from) const
{
    // The boundary lies above the cursor, so each pass advances. With 10-20 given back, asking
    // 0-30 from 15 skips 0-10 and returns 20-30.
    for (uint64_t cursor = start; cursor < end;) {
        auto [gone, boundary] = runAt(cursor);
        const uint64_t partEnd = std::min(end, boundary);
        if (!gone && partEnd > from)
            return std::pair { cursor, partEnd };
        cursor = partEnd;
    }
    return std::nullopt;
}

} // namespace Zor::Linux
