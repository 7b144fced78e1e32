#include "stacks/MappedImage.h"

#include <algorithm>

namespace Zor::Stacks {

namespace {

bool sameFile(const Corpse::RegionDetails& a, const Corpse::RegionDetails& b)
{
    return a.fileBacked && b.fileBacked && a.inode == b.inode && a.deviceMajor == b.deviceMajor
        && a.deviceMinor == b.deviceMinor && a.path == b.path;
}

bool startsImage(const Corpse::RegionDetails& region)
{
    return (region.fileBacked && region.fileOffset == 0 && !region.path.empty() && !region.pathTruncated) || region.path == "[vdso]";
}

} // namespace

std::vector<MappedImage> MappedImage::find(const std::vector<Corpse::RegionDetails>& regions)
{
    std::vector<MappedImage> images;
    for (size_t first = 0; first < regions.size(); ++first) {
        if (!startsImage(regions[first]))
            continue;
        // A deleted file is named as the kernel names it, so that a reader can tell it from a live one.
        MappedImage image { regions[first].path + (regions[first].fileDeleted ? " (deleted)" : ""), { regions[first] } };
        // The dynamic linker reserves an image's whole span before it maps the segments into it, so they follow
        // one another, with the anonymous .bss among them, until the next image begins.
        for (size_t next = first + 1; next < regions.size() && regions[first].fileBacked; ++next) {
            const Corpse::RegionDetails& region = regions[next];
            if (startsImage(region))
                break;
            if (sameFile(region, regions[first]))
                image.regions.push_back(region);
        }
        bool holdsCode = std::any_of(image.regions.begin(), image.regions.end(),
            [](const Corpse::RegionDetails& region) { return region.executable; });
        if (holdsCode)
            images.push_back(std::move(image));
    }
    return images;
}

} // namespace Zor::Stacks
