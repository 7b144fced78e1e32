// Which pages of a process hold something, from its pagemap (/proc/PID/pagemap or /proc/PID/task/TID/pagemap), in
// runs of pages alike: what a snapshot counts, and what a reader of its memory need not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Zor::Linux {

struct PageRun {
    uint64_t start { 0 };
    uint64_t end { 0 };
    bool dirty { false }; // a private copy of the process's own: anonymous, and not the shared zero page
};

// How a pagemap is read. Scan asks the kernel for runs of pages alike (PAGEMAP_SCAN, Linux 6.7), which walks only
// the page tables that exist and tells the shared zero page from a page of the process's own; EveryEntry reads each
// entry, as any kernel allows, and counts the zero page as the process's own. Fastest is Scan where the kernel has
// it and EveryEntry where not; the other two force one way, so that both run on any kernel.
enum class PagemapWalk { Fastest, Scan, EveryEntry };

// Which pages a run holds: those in memory, or those swapped out too, whose bytes the kernel still has.
enum class PagesHeld { Present, PresentOrSwapped };

namespace ProcessPagemap {

// Ascending runs of the pages in [start, end) held as asked, from an open pagemap. The walk of every entry reads each
// entry of the range, holes and all: it is for a range that lies in mappings. Nothing, with errno, when the pagemap
// cannot be read, or when Scan is forced on a kernel without it (scanMissing says which).
std::optional<std::vector<PageRun>> runs(int pagemap, uint64_t start, uint64_t end, PagemapWalk = PagemapWalk::Fastest,
    PagesHeld = PagesHeld::Present);
// Runs of present pages as above, in a range that may hold wide holes: the walk of every entry reads only the
// entries of the mappings listed in mapsPath, the maps of the pagemap's process.
std::optional<std::vector<PageRun>> runsInMaps(int pagemap, const std::string& mapsPath, uint64_t start, uint64_t end,
    PagemapWalk = PagemapWalk::Fastest);
// The same over the whole of user memory.
std::optional<std::vector<PageRun>> allRuns(
    int pagemap, const std::string& mapsPath, PagemapWalk = PagemapWalk::Fastest);
// Whether errno after a failed scan says the kernel has no PAGEMAP_SCAN.
bool scanMissing(int error);

} // namespace ProcessPagemap

} // namespace Zor::Linux
