#include "FileExtents.h"

#include "UniqueFd.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace Zor::Testing {

namespace {

// More than a test's file needs; a file of more extents than this still shows those it has first.
constexpr unsigned extentCapacity = 256;
constexpr unsigned notYetOnDisk = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNWRITTEN;

} // namespace

std::optional<bool> FileExtents::allOnDisk(const std::filesystem::path& path)
{
    const Linux::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return std::nullopt;
    std::vector<unsigned char> buffer(sizeof(fiemap) + extentCapacity * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = 0;
    map->fm_length = FIEMAP_MAX_OFFSET;
    // No FIEMAP_FLAG_SYNC: that would write the file out first, which is what is being looked at.
    map->fm_flags = 0;
    map->fm_extent_count = extentCapacity;
    if (::ioctl(fd.get(), FS_IOC_FIEMAP, map) != 0)
        return std::nullopt; // with the ioctl's errno: closing the file does not change it
    for (unsigned index = 0; index < map->fm_mapped_extents; ++index) {
        if (map->fm_extents[index].fe_flags & notYetOnDisk)
            return false;
    }
    return true;
}

} // namespace Zor::Testing
