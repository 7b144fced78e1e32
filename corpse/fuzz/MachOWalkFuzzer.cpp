// Feeds fake address spaces to the Mach-O walk: the all-image-infos record, the image array, and each image's
// header, load commands and exports trie. Inputs are FuzzedTarget's (the auxiliary vector is not read); the seeds
// are image lists laid out as the dynamic linker leaves them.
//
// Whatever the input, the walk maps no more pages than its budget, lets go of every handle, and ends in time.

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
    auto walk = [](FakeAddressSpace& space, ReadBudget& budget, Address from, const FuzzedTarget& target) {
        std::string exportName = "_" + target.name;
        MachOImageList<FakeAddressSpace> list(space, budget);
        list.lookUp(from, exportName);
        list.resolveInImage(from, exportName);
    };
    Fuzz::checkWalk({ data, size }, start, walk);
    return 0;
}
