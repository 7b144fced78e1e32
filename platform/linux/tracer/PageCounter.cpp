#include "PageCounter.h"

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
constexpr uint64_t pageIsZero = 1u << 5; // the shared zero page, or the huge zero page
constexpr uint64_t entryPresent = 1ull << 63;
constexpr uint64_t entryFileOrShared = 1ull << 61;
constexpr size_t entriesPerRead = 8192;
using UserMemory::pageSize;

void appendPages(std::vector<PresentRun>& runs, uint64_t start, uint64_t end, bool dirty)
{
    if (!runs.empty() && runs.back().end == start && runs.back().dirty == dirty)
        runs.back().end = end;
    else
        runs.push_back({ start, end, dirty });
}

// The kernel walks only the page tables that exist and hands back runs of pages alike: a few calls for any size.
bool scanPresent(int pagemap, uint64_t start, uint64_t end, std::vector<PresentRun>& runs)
{
    PageRegion regions[256];
    while (start < end) {
        PagemapScanArguments arguments {};
        arguments.size = sizeof arguments;
        arguments.start = start;
        arguments.end = end;
        arguments.vector = uint64_t(uintptr_t(regions));
        arguments.vectorLength = std::size(regions);
        arguments.categoryMask = pageIsPresent;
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

// For kernels without PAGEMAP_SCAN: every entry of every mapping in the range.
bool readPresent(int pagemap, const std::string& mapsPath, uint64_t start, uint64_t end, std::vector<PresentRun>& runs)
{
    std::optional<std::string> maps = ProcFiles::read(mapsPath);
    if (!maps)
        return false;
    std::vector<uint64_t> entries(entriesPerRead);
    for (const Vma& vma : ProcessMaps::parse(*maps)) {
        for (uint64_t address = std::max(vma.start, start); address < std::min({ vma.end, end, UserMemory::end });) {
            size_t wanted = size_t(std::min<uint64_t>(entriesPerRead, (std::min(vma.end, end) - address) / pageSize()));
            ssize_t got = 0;
            do {
                got = ::pread(pagemap, entries.data(), wanted * sizeof(uint64_t), off_t(address / pageSize() * sizeof(uint64_t)));
            } while (got < 0 && errno == EINTR);
            if (got <= 0)
                return false;
            size_t count = size_t(got) / sizeof(uint64_t);
            for (size_t index = 0; index < count; ++index) {
                uint64_t page = address + index * pageSize();
                if (entries[index] & entryPresent)
                    appendPages(runs, page, page + pageSize(), !(entries[index] & entryFileOrShared));
            }
            address += count * pageSize();
        }
    }
    return true;
}

} // namespace

std::optional<std::vector<PresentRun>> PageCounter::presentRuns(
    int pagemap, const std::string& mapsPath, uint64_t start, uint64_t end, PagemapWalk walk)
{
    std::vector<PresentRun> runs;
    if (walk != PagemapWalk::EveryEntry) {
        if (scanPresent(pagemap, start, end, runs))
            return runs;
        if (walk == PagemapWalk::Scan || !scanMissing(errno))
            return std::nullopt;
        runs.clear();
    }
    if (!readPresent(pagemap, mapsPath, start, end, runs))
        return std::nullopt;
    return runs;
}

std::optional<std::vector<PresentRun>> PageCounter::allPresentRuns(
    int pagemap, const std::string& mapsPath, PagemapWalk walk)
{
    return presentRuns(pagemap, mapsPath, 0, UserMemory::end, walk);
}

bool PageCounter::scanMissing(int error)
{
    // Before 6.7 the pagemap has no ioctl at all; EINVAL is what a kernel says of an argument layout it does not know.
    return error == ENOTTY || error == EINVAL;
}

void PageCounter::attribute(std::vector<Vma>& vmas, const std::vector<PresentRun>& runs)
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

bool PageCounter::count(std::vector<Vma>& vmas, const std::vector<PresentRun>& corpse, int targetPagemap,
    const std::string& targetMaps, PagemapWalk walk)
{
    attribute(vmas, corpse);
    for (Vma& vma : vmas) {
        if (vma.residentPages || vma.end > UserMemory::end)
            continue;
        std::optional<std::vector<PresentRun>> target
            = presentRuns(targetPagemap, targetMaps, vma.start, vma.end, walk);
        if (!target)
            return false;
        // A page of the target's own here is newer than the instant: had it been there, the clone would hold it.
        target->erase(std::remove_if(target->begin(), target->end(), [](const PresentRun& run) { return run.dirty; }),
            target->end());
        std::vector<Vma> one { vma };
        attribute(one, *target);
        vma.residentPages = one.front().residentPages;
    }
    return true;
}

} // namespace Zor::Linux
