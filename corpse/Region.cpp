#include "corpse/Region.h"

#include "corpse/CorpseMemory.h"

#include <mach/mach_vm.h>

namespace Zor::Corpse {

std::optional<Region> Region::findContaining(mach_port_t task, Address address)
{
    // Every call but the last answers a submap, so the depth is the number of calls made so far.
    for (natural_t depth = 0;; ++depth) {
        mach_vm_address_t start = address.value();
        mach_vm_size_t size = 0;
        natural_t nestingDepth = depth;
        vm_region_submap_info_data_64_t info { };
        mach_msg_type_number_t infoCount = VM_REGION_SUBMAP_INFO_COUNT_64;
        kern_return_t result = mach_vm_region_recurse(task, &start, &size, &nestingDepth,
            reinterpret_cast<vm_region_recurse_info_t>(&info), &infoCount);
        if (result != KERN_SUCCESS)
            return std::nullopt;
        // The kernel ends the descent: it answers a leaf once the depth reaches the bottom, or fails.
        if (info.is_submap)
            continue;
        // The kernel answers the first region at or above the address; below it lies a hole.
        if (start > address.value() || address.value() - start >= size)
            return std::nullopt;
        return Region(Address(start), size, info.pages_resident, info.pages_dirtied);
    }
}

uint64_t Region::pageCount() const
{
    uint64_t pageSize = Memory::pageSize();
    return pageSize ? m_size / pageSize : 0;
}

} // namespace Zor::Corpse
