/*
 * Builds one description of a region from two kernel queries, the Mach one for bounds, protection
 * and page counts and the Linux one for the file behind it. all() walks the address space by
 * asking firstEndingAbove() again from the end of each region it gets. A Mach query that fails
 * gives nothing, which the walk takes as the end of the map.
 */
#include "RegionMap.h"

#include <mach/corpse_linux.h>
#include <mach/mach_vm.h>
#include <mach/vm_region.h>

namespace Zor::Inspector {

std::string RegionDescription::protectionText() const
{
    std::string text = "---p";
    if (protection & VM_PROT_READ)
        text[0] = 'r';
    if (protection & VM_PROT_WRITE)
        text[1] = 'w';
    if (protection & VM_PROT_EXECUTE)
        text[2] = 'x';
    if (shared)
        text[3] = 's';
    return text;
}

std::optional<RegionDescription> RegionMap::firstEndingAbove(mach_port_t corpse, uint64_t address)
{
    // The call moves start up when address lies in a gap, so the bounds below come from start, not
    // from address.
    mach_vm_address_t start = address;
    mach_vm_size_t size = 0;
    natural_t depth = 0;
    vm_region_submap_info_data_64_t info {};
    mach_msg_type_number_t count = VM_REGION_SUBMAP_INFO_COUNT_64;
    if (mach_vm_region_recurse(corpse, &start, &size, &depth, reinterpret_cast<vm_region_recurse_info_t>(&info), &count)
        != KERN_SUCCESS)
        return std::nullopt;

    RegionDescription region;
    region.start = start;
    region.end = start + size;
    region.protection = info.protection;
    region.shared = info.share_mode == SM_SHARED || info.share_mode == SM_TRUESHARED;
    region.residentPages = info.pages_resident;
    region.dirtyPages = info.pages_dirtied;
    // The same region as Linux sees it: only the same start is the same region.
    zor_linux_region_t extra {};
    // If the call fails or the starts differ, the Linux fields keep their defaults: no path, not
    // file backed, not left out of dumps.
    if (zor_linux_corpse_region(corpse, start, &extra) == KERN_SUCCESS && extra.start == start) {
        region.dontDump = extra.dont_dump;
        region.fileBacked = extra.file_backed;
        region.fileOffset = extra.file_offset;
        region.path = extra.path;
    }
    return region;
}

std::vector<RegionDescription> RegionMap::all(mach_port_t corpse)
{
    std::vector<RegionDescription> regions;
    uint64_t address = 0;
    while (auto region = firstEndingAbove(corpse, address)) {
        // After a region 0x1000-0x3000 the next query starts at 0x3000; an end that wrapped round
        // to 0 stops here.
        if (region->end <= address)
            break; // a walk that makes no progress would never end
        address = region->end;
        regions.push_back(std::move(*region));
    }
    return regions;
}

} // namespace Zor::Inspector
