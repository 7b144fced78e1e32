#pragma once

#include <cstdint>

// Bounds on the walks that resolve a name in a target, whatever its image lists hold.
namespace Zor::Corpse::SymbolLimits {

// The most images a walk visits, in the dynamic linker's list of either kind.
inline constexpr uint32_t maximumImageCount = 0x4000;

// Pages that the look-ups of one snapshot may map between them. A page costs about 10 microseconds to map and
// let go of here, up to three times that on a busy machine, so this keeps all the names one caller asks within
// a second, while an honest miss over a program of a hundred images maps a few hundred.
inline constexpr uint64_t readBudgetPages = 0x8000;

// Pages one image may cost a look-up, some tens of milliseconds: an honest image answers within a few dozen,
// and a hostile one may not spend the rest of the budget on itself.
inline constexpr uint64_t readBudgetPagesPerImage = 0x400;

} // namespace Zor::Corpse::SymbolLimits
