// The code of a capture's images, read from the files the process maps, since a capture holds no memory but its
// threads' stacks. Only executable mappings of a file that the process cannot write are served: their bytes are
// the file's (a page it wrote before making it read-only, as relocations do, is data, never code).
#pragma once

#include <details/RegionDetails.h>

#include "UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace Zor::Stacks {

class ImageCode {
public:
    // filesPid's map_files show the files behind regions.
    ImageCode(std::vector<Corpse::RegionDetails> regions, pid_t filesPid);

    // All size bytes at address, from one region's file; false when they are not code of a file.
    bool read(uint64_t address, void* buffer, size_t size);

private:
    std::vector<Corpse::RegionDetails> m_code; // ascending
    pid_t m_filesPid;
    std::unordered_map<uint64_t, Linux::UniqueFd> m_files; // by region start; invalid when it cannot be opened
};

} // namespace Zor::Stacks
