// Feeds fake address spaces to the ELF walk: the program headers and dynamic section the auxiliary vector leads
// to, the r_debug record, the link_map chain, and each image's dynamic section, hash tables, symbols, strings,
// versions and, for an indirect function, relocations and the slots they name. Inputs are FuzzedTarget's; the
// seeds are walks recorded in a real process (memcpy's and strstr's through relocations), and tables built to
// keep a walk going.
//
// Whatever the input, no name reads more pages than its budget, the walk lets go of every handle, and it ends in
// time.

#include "FuzzedWalk.h"

#include "DynamicLinkerLocator.h"
#include "corpse/ElfImageList.h"

#include <cstddef>
#include <cstdint>

using namespace Zor::Corpse;
using Zor::Corpse::Fuzz::FakeAddressSpace;
using Zor::Corpse::Fuzz::FuzzedTarget;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // r_debug where the auxiliary vector leads to it, else the start address.
    auto start = [](const FuzzedTarget& target, FakeAddressSpace& space) {
        if (!target.auxv.empty()) {
            auto located = Zor::Mach::DynamicLinkerLocator::rDebugAddress(target.auxv, space);
            if (located && *located)
                return Address(*located);
        }
        return target.start;
    };
    // Two names share one page cache, as the names of one command do.
    auto walk = [](FakeAddressSpace& space, PageCache& pages, std::span<ReadBudget, 2> budgets, Address rDebug, const FuzzedTarget& target) {
        ElfImageList<FakeAddressSpace>(space, pages, budgets[0]).answer(rDebug, target.name);
        ElfImageList<FakeAddressSpace>(space, pages, budgets[1]).answer(rDebug, "tolower");
    };
    Fuzz::checkWalk({ data, size }, start, walk);
    return 0;
}
