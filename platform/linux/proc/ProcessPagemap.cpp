#include "ProcessPagemap.h"

#include "ProcFiles.h"
#include "ProcessMaps.h"
#include "UserMemory.h"

#include <algorithm>
#include <cerrno>
#include <sys/ioctl.h>
#include <unistd.h>

namespace Zor::Linux {

namespace {

// The kernel's PAGEMAP_SCAN request (Linux 6.7), declared here because the C library's headers predate it.
struct PageRegion {
    uint64_t start;
    uint64_t end;
    uint64_t categories;
};

struct PagemapScanArguments {
    uint64_t size;
    uint64_t flags;
    uint64_t start;
    uint64_t end;
    uint64_t walkEnd;
    uint64_t vector;
    uint64_t vectorLength;
    uint64_t maximumPages;
    uint64_t categoryInverted;
    uint64_t categoryMask;
    uint64_t categoryAnyOfMask;
    uint64_t returnMask;
};

constexpr unsigned long pagemapScanRequest = _IOWR('f', 16, PagemapScanArguments);
constexpr uint64_t pageIsFile = 1u << 2; // page cache or shared memory: not the process's own copy
constexpr uint64_t pageIsPresent = 1u << 3;
constexpr uint64_t pageIsSwapped = 1u << 4;
constexpr uint64_t pageIsZero = 1u << 5; // the shared zero page, or the huge zero page
// The same in a pagemap entry.
constexpr uint64_t entryPresent = 1ull << 63;
constexpr uint64_t entrySwapped = 1ull << 62;
constexpr uint64_t entryFileOrShared = 1ull << 61;
constexpr size_t entriesPerRead = 8192;
using UserMemory::pageSize;

void appendPages(std::vector<PageRun>& runs, uint64_t start, uint64_t end, bool dirty)
{
    if (!runs.empty() && runs.back().end == start && runs.back().dirty == dirty)
        runs.back().end = end;
    else
        runs.push_back({ start, end, dirty });
}

// The kernel walks only the page tables that exist and hands back runs of pages alike: a few calls for any size.
bool scanRuns(int pagemap, uint64_t start, uint64_t end, PagesHeld held, std::vector<PageRun>& runs)
{
    PageRegion regions[256];
    while (start < end) {
        PagemapScanArguments arguments {};
        arguments.size = sizeof arguments;
        arguments.start = start;
        arguments.end = end;
        arguments.vector = uint64_t(uintptr_t(regions));
        arguments.vectorLength = std::size(regions);
        arguments.categoryAnyOfMask = held == PagesHeld::Present ? pageIsPresent : pageIsPresent | pageIsSwapped;
        arguments.returnMask = pageIsPresent | pageIsFile | pageIsZero;
        long found = ::ioctl(pagemap, pagemapScanRequest, &arguments);
        if (found < 0)
            return false;
        for (long index = 0; index < found; ++index) {
            appendPages(runs, regions[index].start, regions[index].end,
                !(regions[index].categories & (pageIsFile | pageIsZero)));
        }
        if (arguments.walkEnd <= start)
            break;
        start = arguments.walkEnd;
    }
    return true;
}

// For kernels without PAGEMAP_SCAN: every entry of the range, read into entries a buffer at a time.
bool readEntries(int pagemap, uint64_t start, uint64_t end, PagesHeld held, std::vector<uint64_t>& entries,
    std::vector<PageRun>& runs)
{
    const uint64_t wantedBits = held == PagesHeld::Present ? entryPresent : entryPresent | entrySwapped;
    const uint64_t limit = std::min(end, UserMemory::end);
    entries.resize(entriesPerRead);
    for (uint64_t address = start; address < limit;) {
        size_t wanted = size_t(std::min<uint64_t>(entriesPerRead, (limit - address) / pageSize()));
        ssize_t got = 0;
        do {
            const auto offset = off_t(address / pageSize() * sizeof(uint64_t));
            got = ::pread(pagemap, entries.data(), wanted * sizeof(uint64_t), offset);
        } while (got < 0 && errno == EINTR);
        if (got <= 0 || got % sizeof(uint64_t))
            return false;
        size_t count = size_t(got) / sizeof(uint64_t);
        for (size_t index = 0; index < count; ++index) {
            uint64_t page = address + index * pageSize();
            if (entries[index] & wantedBits)
                appendPages(runs, page, page + pageSize(), !(entries[index] & entryFileOrShared));
        }
        address += count * pageSize();
    }
    return true;
}

// The walk asked for, the scan giving way to the walk of every entry (readEveryEntry) where the kernel has none.
template<typename ReadEveryEntry>
std::optional<std::vector<PageRun>> walkAsked(
    int pagemap, uint64_t start, uint64_t end, PagemapWalk walk, PagesHeld held, ReadEveryEntry readEveryEntry)
{
    std::vector<PageRun> runs;
    if (walk != PagemapWalk::EveryEntry) {
        if (scanRuns(pagemap, start, end, held, runs))
            return runs;
        if (walk == PagemapWalk::Scan || !ProcessPagemap::scanMissing(errno))
            return std::nullopt;
        runs.clear();
    }
    if (!readEveryEntry(runs))
        return std::nullopt;
    return runs;
}

} // namespace

std::optional<std::vector<PageRun>> ProcessPagemap::runs(
    int pagemap, uint64_t start, uint64_t end, PagemapWalk walk, PagesHeld held)
{
    return walkAsked(pagemap, start, end, walk, held, [&](std::vector<PageRun>& found) {
        std::vector<uint64_t> entries;
        return readEntries(pagemap, start, end, held, entries, found);
    });
}

std::optional<std::vector<PageRun>> ProcessPagemap::runsInMaps(
    int pagemap, const std::string& mapsPath, uint64_t start, uint64_t end, PagemapWalk walk)
{
    return walkAsked(pagemap, start, end, walk, PagesHeld::Present, [&](std::vector<PageRun>& found) {
        std::optional<std::string> maps = ProcFiles::read(mapsPath);
        if (!maps)
            return false;
        std::vector<uint64_t> entries;
        for (const Vma& vma : ProcessMaps::parse(*maps)) {
            const uint64_t low = std::max(vma.start, start);
            if (!readEntries(pagemap, low, std::min(vma.end, end), PagesHeld::Present, entries, found))
                return false;
        }
        return true;
    });
}

std::optional<std::vector<PageRun>> ProcessPagemap::allRuns(
    int pagemap, const std::string& mapsPath, PagemapWalk walk)
{
    return runsInMaps(pagemap, mapsPath, 0, UserMemory::end, walk);
}

bool ProcessPagemap::scanMissing(int error)
{
    // Before 6.7 the pagemap has no ioctl at all; EINVAL is what a kernel says of an argument layout it does not know.
    return error == ENOTTY || error == EINVAL;
}

} // namespace Zor::Linux
