// One region of a snapshot as Linux saw it at the instant of the freeze: its bounds, protection, page counts,
// the file behind it and whether the target excluded it from core dumps.
#pragma once

#include <cstdint>
#include <string>

namespace Zor::Corpse {

struct RegionDetails {
    uint64_t start { 0 };
    uint64_t end { 0 };
    bool readable { false };
    bool writable { false };
    bool executable { false };
    bool shared { false };        // MAP_SHARED: its bytes stay live, they are not frozen
    bool dontDump { false };      // the target asked for MADV_DONTDUMP, or the kernel never dumps it
    bool fileBacked { false };    // backed by a file (inode not 0); path is then the file's
    bool pathTruncated { false }; // path was too long to keep whole
    // The file is known to be deleted (path is then its name as it was); where the kernel does not say, a deleted
    // file's path ends with " (deleted)" as in /proc/PID/maps.
    bool fileDeleted { false };
    uint64_t fileOffset { 0 };
    uint64_t inode { 0 };
    uint32_t deviceMajor { 0 };
    uint32_t deviceMinor { 0 };
    uint64_t residentPages { 0 }; // kernel pages present (docs/corpses.md says as of when)
    uint64_t dirtyPages { 0 };    // present and the process's own copy (anonymous, not the zero page)
    std::string path;             // the backing file, or the kernel's name ("[heap]"); empty when anonymous

    uint64_t size() const { return end - start; }
    bool contains(uint64_t address) const { return start <= address && address < end; }
    // "rw-p" as /proc/PID/maps writes it.
    std::string protectionText() const;
};

} // namespace Zor::Corpse
