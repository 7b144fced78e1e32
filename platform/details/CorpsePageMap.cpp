#include <details/CorpsePageMap.h>

#include <details/SnapshotDetails.h>

#include "ProcFiles.h"
#include "ProcessPagemap.h"

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace Zor::Corpse {

CorpsePageMap::CorpsePageMap(const Snapshot& snapshot)
{
    // The frozen copy's own map: it holds what the target held at the freeze, and nothing the target did since.
    if (auto pid = SnapshotDetails(snapshot).corpsePid())
        m_descriptor = ::open(Linux::ProcFiles::processPath(*pid, "pagemap").c_str(), O_RDONLY | O_CLOEXEC);
}

CorpsePageMap::~CorpsePageMap()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

bool CorpsePageMap::pagesHoldingMemory(uint64_t start, size_t pageCount, std::vector<bool>& held) const
{
    if (!isValid())
        return false;
    const uint64_t pageSize = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // A swapped-out page holds memory as much as a present one: the kernel reads it back for the corpse.
    const uint64_t end = start + pageCount * pageSize;
    std::optional<std::vector<Linux::PageRun>> runs = Linux::ProcessPagemap::runs(
        m_descriptor, start, end, Linux::PagemapWalk::Fastest, Linux::PagesHeld::PresentOrSwapped);
    if (!runs)
        return false;
    held.assign(pageCount, false);
    for (const Linux::PageRun& run : *runs) {
        const uint64_t first = (std::max(run.start, start) - start) / pageSize;
        const uint64_t last = (std::min(run.end, end) - start) / pageSize;
        for (uint64_t page = first; page < last; ++page)
            held[page] = true;
    }
    return true;
}

} // namespace Zor::Corpse
