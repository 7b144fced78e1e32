#include "PageCounter.h"

#include "UserMemory.h"

#include <algorithm>

namespace Zor::Linux {

using UserMemory::pageSize;

void PageCounter::attribute(std::vector<Vma>& vmas, const std::vector<PageRun>& runs)
{
    size_t first = 0;
    for (Vma& vma : vmas) {
        vma.residentPages = 0;
        vma.dirtyPages = 0;
        while (first < runs.size() && runs[first].end <= vma.start)
            ++first;
        for (size_t index = first; index < runs.size() && runs[index].start < vma.end; ++index) {
            uint64_t low = std::max(runs[index].start, vma.start);
            uint64_t high = std::min(runs[index].end, vma.end);
            if (high <= low)
                continue;
            uint64_t pages = (high - low) / pageSize();
            vma.residentPages += pages;
            if (runs[index].dirty)
                vma.dirtyPages += pages;
        }
    }
}

bool PageCounter::count(std::vector<Vma>& vmas, const std::vector<PageRun>& corpse, int targetPagemap,
    const std::string& targetMaps, PagemapWalk walk)
{
    attribute(vmas, corpse);
    for (Vma& vma : vmas) {
        if (vma.residentPages || vma.end > UserMemory::end)
            continue;
        std::optional<std::vector<PageRun>> target
            = ProcessPagemap::runsInMaps(targetPagemap, targetMaps, vma.start, vma.end, walk);
        if (!target)
            return false;
        // A page of the target's own here is newer than the instant: had it been there, the clone would hold it.
        target->erase(std::remove_if(target->begin(), target->end(), [](const PageRun& run) { return run.dirty; }),
            target->end());
        std::vector<Vma> one { vma };
        attribute(one, *target);
        vma.residentPages = one.front().residentPages;
    }
    return true;
}

} // namespace Zor::Linux
