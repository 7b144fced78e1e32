#include "PageCounter.h"

#include "ProcFiles.h"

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
constexpr uint64_t entryPresent = 1ull << 63;
constexpr uint64_t entryExclusive = 1ull << 56;
constexpr uint64_t userSpaceEnd = 0x7ffffffff000ull;
constexpr size_t entriesPerRead = 8192;
constexpr uint64_t pagesPerWorker = 65536; // below this a second reader costs more than it saves

uint64_t pageSize()
{
    static const uint64_t size = uint64_t(::sysconf(_SC_PAGESIZE));
    return size;
}

// Ranges holding at least one present page, found by walking only the page tables that exist.
std::optional<std::vector<AddressRange>> scanPresent(int pagemap)
{
    std::vector<AddressRange> ranges;
    PageRegion regions[256];
    for (uint64_t start = 0; start < userSpaceEnd;) {
        PagemapScanArguments arguments {};
        arguments.size = sizeof arguments;
        arguments.start = start;
        arguments.end = userSpaceEnd;
        arguments.vector = uint64_t(uintptr_t(regions));
        arguments.vectorLength = std::size(regions);
        arguments.categoryMask = pageIsPresent;
        arguments.returnMask = pageIsPresent;
        long found = ::ioctl(pagemap, pagemapScanRequest, &arguments);
        if (found < 0)
            return std::nullopt;
        for (long index = 0; index < found; ++index)
            ranges.push_back({ regions[index].start, regions[index].end });
        if (arguments.walkEnd <= start)
            break;
        start = arguments.walkEnd;
    }
    return ranges;
}

// For kernels without PAGEMAP_SCAN: every mapping, present or not.
std::optional<std::vector<AddressRange>> mappedRanges(const std::string& procDirectory)
{
    std::string maps;
    if (!ProcFiles::read(procDirectory + "/maps", maps))
        return std::nullopt;
    std::vector<AddressRange> ranges;
    for (const CorpseVma& vma : ProcFiles::parseSmaps(maps)) {
        if (vma.end <= userSpaceEnd)
            ranges.push_back({ vma.start, vma.end });
    }
    return ranges;
}

void appendPage(std::vector<PresentRun>& runs, uint64_t address, bool exclusive)
{
    if (!runs.empty() && runs.back().end == address && runs.back().exclusive == exclusive)
        runs.back().end += pageSize();
    else
        runs.push_back({ address, address + pageSize(), exclusive });
}

bool readRuns(int pagemap, const std::vector<AddressRange>& pieces, std::vector<PresentRun>& runs)
{
    std::vector<uint64_t> entries(entriesPerRead);
    for (const AddressRange& piece : pieces) {
        for (uint64_t address = piece.start; address < piece.end;) {
            size_t wanted = size_t(std::min<uint64_t>(entriesPerRead, (piece.end - address) / pageSize()));
            ssize_t got = ::pread(pagemap, entries.data(), wanted * sizeof(uint64_t), off_t(address / pageSize() * 8));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            size_t count = size_t(got) / sizeof(uint64_t);
            for (size_t index = 0; index < count; ++index) {
                if (entries[index] & entryPresent)
                    appendPage(runs, address + index * pageSize(), entries[index] & entryExclusive);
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

std::optional<std::vector<PresentRun>> PageCounter::presentRuns(int pagemap, const std::string& procDirectory)
{
    std::optional<std::vector<AddressRange>> ranges = scanPresent(pagemap);
    if (!ranges)
        ranges = mappedRanges(procDirectory);
    if (!ranges)
        return std::nullopt;

    // The whole process is stopped, so every processor we may use reads a share of the pagemap.
    uint64_t totalPages = 0;
    for (const AddressRange& range : *ranges)
        totalPages += (range.end - range.start) / pageSize();
    unsigned workers = unsigned(std::min<uint64_t>({ usableProcessors(), 1 + totalPages / pagesPerWorker, 8 }));
    uint64_t share = (totalPages + workers - 1) / std::max(1u, workers);
    std::vector<std::vector<AddressRange>> pieces(workers);
    size_t worker = 0;
    uint64_t taken = 0;
    for (const AddressRange& range : *ranges) {
        for (uint64_t start = range.start; start < range.end;) {
            uint64_t limit = worker + 1 < workers ? share - taken : UINT64_MAX;
            uint64_t pages = std::min((range.end - start) / pageSize(), limit);
            pieces[worker].push_back({ start, start + pages * pageSize() });
            start += pages * pageSize();
            taken += pages;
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
        for (const PresentRun& run : part) {
            if (!merged.empty() && merged.back().end == run.start && merged.back().exclusive == run.exclusive)
                merged.back().end = run.end;
            else
                merged.push_back(run);
        }
    }
    return merged;
}

void PageCounter::attribute(std::vector<CorpseVma>& vmas, const std::vector<PresentRun>& runs)
{
    size_t first = 0;
    for (CorpseVma& vma : vmas) {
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
