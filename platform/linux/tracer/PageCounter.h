// How many pages of each VMA of a corpse were present at its instant, and how many of those were the process's own
// copies, read after the target runs on again.
//
// The clone copied the page tables of every VMA that held pages of the process's own (anonymous memory, and private
// file mappings once written): there the corpse's pagemap is the instant's, since the target's later writes
// change its own page tables, not the corpse's. A VMA the clone did not copy holds only page-cache or shared pages
// and is empty in the corpse; its pages are counted in the target's pagemap, a few milliseconds after the instant.
#pragma once

#include "CorpseRecords.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Zor::Linux {

struct PresentRun {
    uint64_t start { 0 };
    uint64_t end { 0 };
    bool dirty { false }; // a private copy of the process's own: anonymous, and not the shared zero page
};

// How a pagemap is read. Scan asks the kernel for runs of pages alike (PAGEMAP_SCAN, Linux 6.7), which walks only
// the page tables that exist and tells the shared zero page from a page of the process's own; EveryEntry reads each
// entry of each mapping in the process's maps, as any kernel allows, and counts the zero page as the process's own.
// Fastest is Scan where the kernel has it and EveryEntry where not; the other two force one way, so that both run
// on any kernel.
enum class PagemapWalk { Fastest, Scan, EveryEntry };

namespace PageCounter {

// Ascending runs of present pages in [start, end) from an open pagemap (of /proc/PID or /proc/PID/task/TID), whose
// process's maps are at mapsPath. Nothing, with errno, when the pagemap cannot be read, or when Scan is forced on a
// kernel without it (scanMissing says which).
std::optional<std::vector<PresentRun>> presentRuns(
    int pagemap, const std::string& mapsPath, uint64_t start, uint64_t end, PagemapWalk = PagemapWalk::Fastest);
// The same over the whole of user memory.
std::optional<std::vector<PresentRun>> allPresentRuns(
    int pagemap, const std::string& mapsPath, PagemapWalk = PagemapWalk::Fastest);
// Whether errno after a failed scan says the kernel has no PAGEMAP_SCAN.
bool scanMissing(int error);
// Fills each VMA's resident count (present pages) and dirty count (present and the process's own copy).
void attribute(std::vector<Vma>&, const std::vector<PresentRun>&);
// Both counts of a corpse's VMAs: from the runs present in the corpse (allPresentRuns of its pagemap), and for
// each VMA empty there from the target's pagemap.
bool count(std::vector<Vma>&, const std::vector<PresentRun>& corpse, int targetPagemap, const std::string& targetMaps,
    PagemapWalk = PagemapWalk::Fastest);

} // namespace PageCounter

} // namespace Zor::Linux
