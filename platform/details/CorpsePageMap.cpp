#include <details/CorpsePageMap.h>

#include <details/SnapshotDetails.h>

#include "ProcFiles.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace Zor::Corpse {

namespace {

// The kernel's page map entry: bit 63 present, bit 62 swapped out.
constexpr uint64_t present = 1ull << 63;
constexpr uint64_t swapped = 1ull << 62;
constexpr size_t entriesPerRead = 4096;

} // namespace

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
    held.assign(pageCount, false);
    uint64_t entries[entriesPerRead];
    for (size_t done = 0; done < pageCount;) {
        const size_t wanted = std::min(entriesPerRead, pageCount - done);
        const auto offset = static_cast<off_t>((start / pageSize + done) * sizeof(uint64_t));
        ssize_t got = ::pread(m_descriptor, entries, wanted * sizeof(uint64_t), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || got % sizeof(uint64_t))
            return false;
        const size_t count = static_cast<size_t>(got) / sizeof(uint64_t);
        for (size_t index = 0; index < count; ++index)
            held[done + index] = entries[index] & (present | swapped);
        done += count;
    }
    return true;
}

} // namespace Zor::Corpse
