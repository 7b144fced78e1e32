#include "PageCounter.h"

#include "ProcFiles.h"
#include "ProcessMaps.h"

#include <algorithm>
#include <cerrno>
#include <sched.h>
#include <sys/ioctl.h>
#include <thread>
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
constexpr uint64_t pageIsPresent = 1u << 1;
constexpr uint64_t pageIsHuge = 1u << 6;
constexpr uint64_t entryPresent = 1ull << 63;
constexpr uint64_t entryExclusive = 1ull << 56;
constexpr uint64_t userSpaceEnd = 0x7ffffffff000ull;
constexpr uint64_t hugeBlock = 2u << 20; // what one page-middle-directory entry maps
constexpr size_t entriesPerRead = 8192;
// Costs in entries read: a read of one entry costs about what reading 64 entries at a time costs per entry.
constexpr uint64_t hugeBlockCost = 64;
constexpr uint64_t costPerWorker = 16384; // below this a second reader costs more than it saves

uint64_t pageSize()
{
    static const uint64_t size = uint64_t(::sysconf(_SC_PAGESIZE));
    return size;
}

// A range to read the pagemap of. In a range mapped by huge pages every page of a block has the same entry.
struct ScanRange {
    uint64_t start { 0 };
    uint64_t end { 0 };
    bool huge { false };

    // Ranges are read, and cut between readers, in units: a huge-page block, or a page.
    uint64_t unit() const { return huge ? hugeBlock : pageSize(); }
    uint64_t unitCost() const { return huge ? hugeBlockCost : 1; }
    uint64_t units() const { return (end - start + unit() - 1) / unit(); }
};

// Ranges holding at least one present page, found by walking only the page tables that exist.
std::optional<std::vector<ScanRange>> scanPresent(int pagemap)
{
    std::vector<ScanRange> ranges;
    PageRegion regions[256];
    for (uint64_t start = 0; start < userSpaceEnd;) {
        PagemapScanArguments arguments {};
        arguments.size = sizeof arguments;
        arguments.start = start;
        arguments.end = userSpaceEnd;
        arguments.vector = uint64_t(uintptr_t(regions));
        arguments.vectorLength = std::size(regions);
        arguments.categoryMask = pageIsPresent;
        arguments.returnMask = pageIsPresent | pageIsHuge;
        long found = ::ioctl(pagemap, pagemapScanRequest, &arguments);
        if (found < 0)
            return std::nullopt;
        for (long index = 0; index < found; ++index)
            ranges.push_back({ regions[index].start, regions[index].end, bool(regions[index].categories & pageIsHuge) });
        if (arguments.walkEnd <= start)
            break;
        start = arguments.walkEnd;
    }
    return ranges;
}

// For kernels without PAGEMAP_SCAN: every mapping, present or not.
std::optional<std::vector<ScanRange>> mappedRanges(const std::string& mapsPath)
{
    std::optional<std::string> maps = ProcFiles::read(mapsPath);
    if (!maps)
        return std::nullopt;
    std::vector<ScanRange> ranges;
    for (const Vma& vma : ProcessMaps::parse(*maps)) {
        if (vma.end <= userSpaceEnd)
            ranges.push_back({ vma.start, vma.end, false });
    }
    return ranges;
}

void appendPages(std::vector<PresentRun>& runs, uint64_t start, uint64_t end, bool exclusive)
{
    if (!runs.empty() && runs.back().end == start && runs.back().exclusive == exclusive)
        runs.back().end = end;
    else
        runs.push_back({ start, end, exclusive });
}

bool readEntries(int pagemap, uint64_t address, uint64_t* entries, size_t count, ssize_t& got)
{
    do {
        got = ::pread(pagemap, entries, count * sizeof(uint64_t), off_t(address / pageSize() * sizeof(uint64_t)));
    } while (got < 0 && errno == EINTR);
    return got > 0;
}

bool readRuns(int pagemap, const std::vector<ScanRange>& pieces, std::vector<PresentRun>& runs)
{
    std::vector<uint64_t> entries(entriesPerRead);
    for (const ScanRange& piece : pieces) {
        for (uint64_t address = piece.start; address < piece.end;) {
            ssize_t got = 0;
            if (piece.huge) {
                // One entry stands for the whole block.
                uint64_t blockEnd = std::min(piece.end, (address & ~(hugeBlock - 1)) + hugeBlock);
                if (!readEntries(pagemap, address, entries.data(), 1, got))
                    return false;
                if (entries[0] & entryPresent)
                    appendPages(runs, address, blockEnd, entries[0] & entryExclusive);
                address = blockEnd;
                continue;
            }
            size_t wanted = size_t(std::min<uint64_t>(entriesPerRead, (piece.end - address) / pageSize()));
            if (!readEntries(pagemap, address, entries.data(), wanted, got))
                return false;
            size_t count = size_t(got) / sizeof(uint64_t);
            for (size_t index = 0; index < count; ++index) {
                uint64_t page = address + index * pageSize();
                if (entries[index] & entryPresent)
                    appendPages(runs, page, page + pageSize(), entries[index] & entryExclusive);
            }
            address += count * pageSize();
        }
    }
    return true;
}

unsigned usableProcessors()
{
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return unsigned(std::max(1, CPU_COUNT(&set)));
}

} // namespace

std::optional<std::vector<PresentRun>> PageCounter::presentRuns(int pagemap, const std::string& mapsPath)
{
    std::optional<std::vector<ScanRange>> ranges = scanPresent(pagemap);
    if (!ranges)
        ranges = mappedRanges(mapsPath);
    if (!ranges)
        return std::nullopt;

    // The whole process is stopped, so every processor we may use reads a share of the pagemap.
    uint64_t totalCost = 0;
    for (const ScanRange& range : *ranges)
        totalCost += range.units() * range.unitCost();
    unsigned workers = unsigned(std::min<uint64_t>({ usableProcessors(), 1 + totalCost / costPerWorker, 8 }));
    uint64_t share = (totalCost + workers - 1) / workers;
    std::vector<std::vector<ScanRange>> pieces(workers);
    size_t worker = 0;
    uint64_t taken = 0;
    for (const ScanRange& range : *ranges) {
        for (uint64_t start = range.start; start < range.end;) {
            uint64_t affordable = worker + 1 == workers ? UINT64_MAX
                : std::max<uint64_t>((share > taken ? share - taken : 0) / range.unitCost(), 1);
            // A cut falls on a unit boundary, so that a huge-page block is read by one reader.
            uint64_t end = std::min(range.end, ((start / range.unit()) + std::min(affordable, range.units())) * range.unit());
            pieces[worker].push_back({ start, end, range.huge });
            taken += ((end - start + range.unit() - 1) / range.unit()) * range.unitCost();
            start = end;
            if (taken >= share && worker + 1 < workers) {
                ++worker;
                taken = 0;
            }
        }
    }

    std::vector<std::vector<PresentRun>> runs(workers);
    std::vector<char> succeeded(workers, 0);
    std::vector<std::thread> helpers;
    for (unsigned index = 1; index < workers; ++index) {
        helpers.emplace_back([&, index] { succeeded[index] = readRuns(pagemap, pieces[index], runs[index]); });
    }
    succeeded[0] = readRuns(pagemap, pieces[0], runs[0]);
    for (std::thread& helper : helpers)
        helper.join();
    if (std::count(succeeded.begin(), succeeded.end(), 0)) {
        errno = EIO;
        return std::nullopt;
    }
    std::vector<PresentRun> merged;
    for (const std::vector<PresentRun>& part : runs) {
        for (const PresentRun& run : part)
            appendPages(merged, run.start, run.end, run.exclusive);
    }
    return merged;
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
            if (runs[index].exclusive)
                vma.dirtyPages += pages;
        }
    }
}

} // namespace Zor::Linux
