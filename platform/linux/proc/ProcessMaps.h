// The kernel's list of a process's VMAs: /proc/PID/maps, or smaps, which adds lines of detail under each.
#pragma once

#include "Vma.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace Zor::Linux::ProcessMaps {

// "start-end perms offset major:minor inode [path]"; nothing when the line is not one.
std::optional<Vma> parseMapping(std::string_view line);
// Every VMA, in the kernel's order, with the dump flag when the text is smaps. Lines that are not a VMA's are
// skipped. VMAs the kernel lists apart stay apart, even when adjacent and alike.
std::vector<Vma> parse(std::string_view text);
// The first VMA with that path or pseudo-path.
std::optional<Vma> find(std::string_view text, std::string_view path);
// The first VMA that ends above address: the one holding it, or else the next one up.
std::optional<Vma> firstEndingAbove(std::string_view text, uint64_t address);

} // namespace Zor::Linux::ProcessMaps
