// Finds the dynamic linker's r_debug in a corpse, as a debugger does: the auxiliary vector gives the
// program headers, PT_PHDR the load bias, PT_DYNAMIC the dynamic section, and DT_DEBUG the address that
// the dynamic linker stored there at start-up.
#pragma once

#include <cstdint>
#include <optional>

namespace Zor::Mach {

class CorpsePort;

namespace DynamicLinkerLocator {

// The address of r_debug; 0 when the program has none (linked statically, or not yet started);
// nothing when the corpse's auxiliary vector or program headers cannot be read or make no sense.
std::optional<uint64_t> rDebugAddress(const CorpsePort& corpse);

} // namespace DynamicLinkerLocator

} // namespace Zor::Mach
