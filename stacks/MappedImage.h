// One ELF image as the process mapped it: the regions of one file from its first page on.
#pragma once

#include <details/RegionDetails.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Zor::Stacks {

struct MappedImage {
    std::string path;
    std::vector<Corpse::RegionDetails> regions; // ascending; the first maps the file from offset 0

    uint64_t start() const { return regions.front().start; }
    bool isKernelImage() const { return path == "[vdso]"; }

    // The images among the regions that hold code, in ascending order.
    static std::vector<MappedImage> find(const std::vector<Corpse::RegionDetails>&);
};

} // namespace Zor::Stacks
