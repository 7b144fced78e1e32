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

} // namespace Zor::Linux
