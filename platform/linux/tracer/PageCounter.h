// Which pages of a process are present, and which of those it maps alone, read from its pagemap while it is
// frozen and before anything shares its pages: a clone's pagemap knows neither.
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
    bool exclusive { false };
};

namespace PageCounter {

// Ascending runs of present pages, from an open pagemap of /proc/PID or /proc/PID/task/TID (whose maps, at
// mapsPath, a kernel without PAGEMAP_SCAN needs too). Nothing, with errno, when the pagemap cannot be read.
std::optional<std::vector<PresentRun>> presentRuns(int pagemap, const std::string& mapsPath);
// Fills each VMA's resident count (present pages) and dirty count (present and mapped by this process alone).
void attribute(std::vector<Vma>&, const std::vector<PresentRun>&);

} // namespace PageCounter

} // namespace Zor::Linux
