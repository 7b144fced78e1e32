// Feeds fake address spaces to the Mach-O walk: the all-image-infos record, the image array, and each image's
// header, load commands and exports trie. Inputs are FuzzedTarget's (the auxiliary vector is not read); the seeds
// are image lists laid out as the dynamic linker leaves them.
//
// Whatever the input, the walk maps no more pages than its budget, lets go of every handle, and ends in time.

#include "FakeAddressSpace.h"
#include "FuzzLimits.h"
#include "FuzzedTarget.h"

#include "corpse/MachOImageList.h"
#include "corpse/SymbolLimits.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

using namespace Zor::Corpse;
using Zor::Corpse::Fuzz::FakeAddressSpace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FakeAddressSpace space;
    Fuzz::FuzzedTarget target;
    if (!Fuzz::FuzzedTarget::decode({ data, size }, target, space))
        return 0;
    auto started = std::chrono::steady_clock::now();

    // The list from the start address, and the start address taken as one image's header.
    std::string exportName = "_" + target.name;
    ReadBudget budget { SymbolLimits::readBudgetPages };
    MachOImageList<FakeAddressSpace> list(space, budget);
    list.lookUp(target.start, exportName);
    list.resolveInImage(target.start, exportName);

    Fuzz::require(space.pagesRead() <= SymbolLimits::readBudgetPages);
    Fuzz::require(SymbolLimits::readBudgetPages - budget.pages == space.pagesRead());
    Fuzz::require(!space.liveHandles());
    Fuzz::require(std::chrono::steady_clock::now() - started < Fuzz::maximumWalkTime);
    return 0;
}
