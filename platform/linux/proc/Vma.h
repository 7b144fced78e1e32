// One VMA of a process as the kernel lists it in /proc/PID/maps and smaps, with the page counts a corpse adds.
#pragma once

#include <cstdint>
#include <string>

namespace Zor::Linux {

struct Vma {
    uint64_t start { 0 };
    uint64_t end { 0 };
    bool readable { false };
    bool writable { false };
    bool executable { false };
    bool shared { false };
    uint64_t fileOffset { 0 };
    uint64_t inode { 0 };
    unsigned deviceMajor { 0 };
    unsigned deviceMinor { 0 };
    std::string path;             // backing file or pseudo-path ([heap], [stack], [vdso]); empty when anonymous
    bool deleted { false };       // the backing file is known to be deleted; path is then its name without " (deleted)"
    uint64_t residentPages { 0 }; // kernel pages present in a corpse (docs/corpses.md says as of when)
    uint64_t dirtyPages { 0 };    // present and the process's own copy (anonymous, not the zero page)
    bool dontDump { false };      // MADV_DONTDUMP (smaps only)
};

} // namespace Zor::Linux
