// Feeds fake address spaces to the Mach-O walk: the all-image-infos record, the image array, and each image's
// header, load commands and exports trie. Inputs are FuzzedTarget's (the auxiliary vector is not read); the seeds
// are image lists laid out as the dynamic linker leaves them.
//
// Whatever the input, no name reads more pages than its budget, the walk lets go of every handle, and it ends in
// time.

#include "FuzzedWalk.h"

#include "corpse/MachOImageList.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace Zor::Corpse;
using Zor::Corpse::Fuzz::FakeAddressSpace;
using Zor::Corpse::Fuzz::FuzzedTarget;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto start = [](const FuzzedTarget& target, FakeAddressSpace&) { return target.start; };
    // The list from the start address, and the start address taken as one image's header.
    auto walk = [](FakeAddressSpace& space, PageCache& pages, std::span<ReadBudget, 2> budgets, Address from, const FuzzedTarget& target) {
        std::string exportName = "_" + target.name;
        MachOImageList<FakeAddressSpace>(space, pages, budgets[0]).answer(from, exportName);
        MachOImageList<FakeAddressSpace>(space, pages, budgets[1]).resolveInImage(from, exportName);
    };
    Fuzz::checkWalk({ data, size }, start, walk);
    return 0;
}
