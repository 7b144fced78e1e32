#pragma once

#include <cstdint>

// Bounds on the walks that resolve a name in a target, whatever its image lists hold.
namespace Zor::Corpse::SymbolLimits {

// The most images a walk visits, in the dynamic linker's list of either kind.
inline constexpr uint32_t maximumImageCount = 0x4000;

// The most bytes of load commands and of exports trie a Mach-O image may claim.
inline constexpr uint32_t maximumLoadCommandsSize = 0x20000;
inline constexpr uint32_t maximumExportsTrieSize = 0x1000000;

// Pages that the look-ups of one snapshot may map between them. A page costs about 10 microseconds to map and
// let go of here, and up to five times that on a machine busy with other work, so this keeps all the names one
// caller asks within a second, while an honest miss over a program of a hundred images maps a few hundred.
inline constexpr uint64_t readBudgetPages = 0x4000;

// Pages one image may cost a look-up, some tens of milliseconds: an honest image answers within a few dozen,
// and a hostile one may not spend the rest of the budget on itself.
inline constexpr uint64_t readBudgetPagesPerImage = 0x400;

} // namespace Zor::Corpse::SymbolLimits
