// How many pages of each VMA of a corpse were present at its instant, and how many of those were the process's own
// copies, read after the target runs on again.
//
// The clone copied the page tables of every VMA that held pages of the process's own (anonymous memory, and private
// file mappings once written): there the corpse's pagemap is the instant's, since the target's later writes
// change its own page tables, not the corpse's. A VMA the clone did not copy holds only page-cache or shared pages
// and is empty in the corpse; its pages are counted in the target's pagemap, a few milliseconds after the instant.
#pragma once

#include "CorpseRecords.h"
#include "ProcessPagemap.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Zor::Linux::PageCounter {

// Fills each VMA's resident count (present pages) and dirty count (present and the process's own copy).
void attribute(std::vector<Vma>&, const std::vector<PageRun>&);
// Both counts of a corpse's VMAs: from the runs present in the corpse (ProcessPagemap::allRuns of its pagemap),
// and for each VMA empty there from the target's pagemap.
bool count(std::vector<Vma>&, const std::vector<PageRun>& corpse, int targetPagemap, const std::string& targetMaps,
    PagemapWalk = PagemapWalk::Fastest);

} // namespace Zor::Linux::PageCounter
