/*
 * Touches one page in each of two separate mappings, then works out what the kernel put there from
 * two sources. The pagemap gives presence and frame number, smaps gives the resident size. The
 * size decides between the zero page and a page of the process's own, and the frames, where
 * visible, can only confirm or contradict it. Both pages must be touched before either source is
 * read.
 */
#include "KernelPages.h"

#include "IsolatedPages.h"
#include "ProcFiles.h"
#include "ProcessMaps.h"
#include "UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace Zor::Linux::KernelPages {

namespace {

constexpr uint64_t entryPresent = 1ull << 63;
// Keeps bits 0 to 54. They are a frame number only while the page is present; for a swapped page
// they describe its place in swap.
constexpr uint64_t entryFrame = (1ull << 55) - 1;

uint64_t pageSize()
{
    return uint64_t(::sysconf(_SC_PAGESIZE));
}

// The Rss of the VMA that starts at start, in kB, from smaps text.
std::optional<uint64_t> residentKilobytes(std::string_view smaps, uint64_t start)
{
    bool inVma = false;
    while (!smaps.empty()) {
        size_t end = smaps.find('\n');
        std::string_view line = smaps.substr(0, end);
        // The last line may lack a newline: npos + 1 would wrap to 0 and hand back the same text
        // for ever.
        smaps = end == std::string_view::npos ? std::string_view {} : smaps.substr(end + 1);
        if (std::optional<Vma> vma = ProcessMaps::parseMapping(line)) {
            // Each mapping header turns inVma on or off, so an Rss line counts only beneath the
            // header with the wanted start.
            inVma = vma->start == start;
            continue;
        }
        constexpr std::string_view key = "Rss:";
        if (!inVma || !line.starts_with(key))
            continue;
        line.remove_prefix(key.size());
        line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
        uint64_t kilobytes = 0;
        // Parsing stops at the first non-digit, so "4 kB" gives 4; a line with nothing after the
        // key fails here.
        if (std::from_chars(line.data(), line.data() + line.size(), kilobytes).ec != std::errc())
            return std::nullopt;
        return kilobytes;
    }
    return std::nullopt;
}

} // namespace

std::optional<PagemapEntry> entry(int pagemap, uint64_t address)
{
    uint64_t raw = 0;
    ssize_t got = 0;
    do {
        // The pagemap holds 8 bytes per page: with 4096-byte pages, address 0x7000 is page 7, read
        // at offset 56.
        got = ::pread(pagemap, &raw, sizeof raw, off_t(address / pageSize() * sizeof raw));
    } while (got < 0 && errno == EINTR);
    if (got != ssize_t(sizeof raw)) {
        // A short read sets no errno of its own.
        if (got >= 0)
            errno = EIO;
        return std::nullopt;
    }
    return PagemapEntry { (raw & entryPresent) != 0, raw & entryFrame };
}

std::optional<FirstTouch> firstTouch(Touch touch, std::string& failure)
{
    // Both mappings live until the return, so pages of the process's own cannot share a frame by
    // reuse.
    IsolatedPages first(1);
    IsolatedPages second(1);
    for (const IsolatedPages* pages : { &first, &second }) {
        // The volatile access keeps the compiler from dropping a read whose value goes unused.
        if (touch == Touch::Write)
            pages->page(0)[0] = 1;
        else
            (void)*static_cast<volatile uint8_t*>(pages->page(0));
    }
    UniqueFd pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
    std::optional<PagemapEntry> firstEntry = entry(pagemap.get(), first.address(0));
    std::optional<PagemapEntry> secondEntry = entry(pagemap.get(), second.address(0));
    std::optional<std::string> smaps = ProcFiles::read("/proc/self/smaps");
    if (!firstEntry || !secondEntry || !smaps) {
        failure = "could not read this process's pagemap or smaps";
        return std::nullopt;
    }
    if (!firstEntry->present || !secondEntry->present) {
        failure = "a page just touched is not present in the pagemap";
        return std::nullopt;
    }
    std::optional<uint64_t> firstResident = residentKilobytes(*smaps, first.address(0));
    std::optional<uint64_t> secondResident = residentKilobytes(*smaps, second.address(0));
    if (!firstResident || !secondResident) {
        failure = "smaps has no Rss for a page just touched";
        return std::nullopt;
    }
    const uint64_t pageKilobytes = pageSize() / 1024;
    // With 4 kB pages, 0 and 0 or 4 and 4 pass; 0 and 4 do not.
    if (*firstResident != *secondResident || (*firstResident != 0 && *firstResident != pageKilobytes)) {
        failure = "smaps counts " + std::to_string(*firstResident) + " and " + std::to_string(*secondResident)
            + " kB resident in two pages touched alike";
        return std::nullopt;
    }
    // The zero page is no page of the process's: smaps counts it nowhere, though the pagemap shows it present.
    Page page = *firstResident == 0 ? Page::SharedZeroPage : Page::OwnPage;
    const bool oneFrame = firstEntry->frame == secondEntry->frame;
    // Hidden frames are both 0 and would look like one shared frame, so they are left out of the
    // comparison.
    if (firstEntry->frame && secondEntry->frame && oneFrame != (page == Page::SharedZeroPage)) {
        failure = std::string("smaps says ") + (oneFrame ? "pages of the process's own" : "the zero page")
            + " but the two pages are in " + (oneFrame ? "one frame" : "two frames");
        return std::nullopt;
    }
    return FirstTouch { page, firstEntry->frame };
}

} // namespace Zor::Linux::KernelPages
