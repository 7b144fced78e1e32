/*
 * Runs the header's search for r_debug over a corpse, with the port itself as the memory to read;
 * this needs the full CorpsePort, which the header only declares.
 */
#include "DynamicLinkerLocator.h"

#include "CorpsePort.h"

namespace Zor::Mach {

std::optional<uint64_t> DynamicLinkerLocator::rDebugAddress(const CorpsePort& corpse)
{
    return rDebugAddress(corpse.corpse().auxv(), corpse);
}

} // namespace Zor::Mach
