#pragma once

#include <cstdint>

// Bounds on the walks that resolve a name in a target, whatever its image lists hold.
namespace Zor::Corpse::SymbolLimits {

// The most images a walk visits, in the dynamic linker's list of either kind.
inline constexpr uint32_t maximumImageCount = 0x4000;

// The most bytes of load commands and of exports trie a Mach-O image may claim.
inline constexpr uint32_t maximumLoadCommandsSize = 0x20000;
inline constexpr uint32_t maximumExportsTrieSize = 0x1000000;

// Pages that the look-up of one name may read, each time it reads them, whether the snapshot kept them from an
// earlier read or not. An honest name needs a few hundred at most over a program of a hundred images; a hostile
// list of images that keeps the walk reading is stopped here, some tens of milliseconds of pages never read
// before, and each name asked after it has the same again.
inline constexpr uint64_t readBudgetPages = 0x4000;

// Pages one image may cost the look-up of one name: an honest image answers within a few dozen (a few hundred
// when an indirect function's relocations are read whole), and a hostile one may not spend the rest of the
// budget on itself.
inline constexpr uint64_t readBudgetPagesPerImage = 0x400;

// The longest path of an image that a look-up that gave up names, read outside the look-up's budget.
inline constexpr uint64_t maximumImageNameLength = 4096;

// Pages of copies a snapshot keeps for its look-ups, 32 MiB with 4 KiB pages: the tables that every name of a
// large program walks through fill a few thousand.
inline constexpr uint64_t keptPages = 0x2000;

} // namespace Zor::Corpse::SymbolLimits
