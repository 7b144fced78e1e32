/*
 * Serves instruction bytes from mapped files: the constructor keeps the regions that count as
 * code, and read finds the one around an address and reads its file, opened on first use.
 */
#include "stacks/ImageCode.h"

#include "stacks/ImageFile.h"

#include <algorithm>
#include <unistd.h>

namespace Zor::Stacks {

ImageCode::ImageCode(std::vector<Corpse::RegionDetails> regions, pid_t filesPid)
    : m_filesPid(filesPid)
{
    for (Corpse::RegionDetails& region : regions) {
        if (region.executable && region.readable && !region.writable && !region.shared && region.fileBacked)
            m_code.push_back(std::move(region));
    }
}

bool ImageCode::read(uint64_t address, void* buffer, size_t size)
{
    // Finds the first region that starts above address, so only the one before it can hold it. The
    // search relies on ascending regions; the filter keeps the given order and does not sort.
    auto after = std::upper_bound(m_code.begin(), m_code.end(), address,
        [](uint64_t value, const Corpse::RegionDetails& region) { return value < region.start; });
    if (after == m_code.begin())
        return false;
    const Corpse::RegionDetails& region = *(after - 1);
    if (!region.contains(address) || size > region.end - address)
        return false;
    // A failed open stays here as an invalid descriptor, so it is not tried again.
    auto [file, added] = m_files.try_emplace(region.start);
    if (added)
        file->second = ImageFile::openMappedRegion(region, m_filesPid);
    if (!file->second.valid())
        return false;
    // With a region at 0x401000 mapped from offset 0x1000, address 0x401010 is read at 0x1010.
    off_t at = off_t(region.fileOffset + (address - region.start));
    return ::pread(file->second.get(), buffer, size, at) == ssize_t(size);
}

} // namespace Zor::Stacks
