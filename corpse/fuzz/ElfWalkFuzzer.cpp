// Feeds fake address spaces to the ELF walk: the program headers and dynamic section the auxiliary vector leads
// to, the r_debug record, the link_map chain, and each image's dynamic section, hash tables, symbols, strings
// and versions. Inputs are FuzzedTarget's; the seeds are walks recorded in a real process, and tables built to
// keep a walk going.
//
// Whatever the input, the walk maps no more pages than its budget, lets go of every handle, and ends in time.

#include "FakeAddressSpace.h"
#include "FuzzLimits.h"
#include "FuzzedTarget.h"

#include "DynamicLinkerLocator.h"
#include "corpse/ElfImageList.h"
#include "corpse/SymbolLimits.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

using namespace Zor::Corpse;
using Zor::Corpse::Fuzz::FakeAddressSpace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FakeAddressSpace space;
    Fuzz::FuzzedTarget target;
    if (!Fuzz::FuzzedTarget::decode({ data, size }, target, space))
        return 0;
    auto started = std::chrono::steady_clock::now();

    Address rDebug = target.start;
    if (!target.auxv.empty()) {
        auto located = Zor::Mach::DynamicLinkerLocator::rDebugAddress(target.auxv, space);
        if (located && *located)
            rDebug = Address(*located);
    }

    // Two names share one budget, as the names of one command do.
    uint64_t pagesBefore = space.pagesRead();
    ReadBudget budget { SymbolLimits::readBudgetPages };
    ElfImageList<FakeAddressSpace> list(space, budget);
    list.lookUp(rDebug, target.name);
    list.lookUp(rDebug, "tolower");

    Fuzz::require(space.pagesRead() - pagesBefore <= SymbolLimits::readBudgetPages);
    Fuzz::require(SymbolLimits::readBudgetPages - budget.pages == space.pagesRead() - pagesBefore);
    Fuzz::require(!space.liveHandles());
    Fuzz::require(std::chrono::steady_clock::now() - started < Fuzz::maximumWalkTime);
    return 0;
}
