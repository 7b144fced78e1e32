// What a core file of a snapshot holds, gathered through the same interfaces the live reports use: the
// library's threads, and the snapshot's details for what the library has no call for (full registers,
// auxiliary vector, regions with their backing files and core-dump exclusions, process identity).
// The bytes themselves are read later, through the snapshot's Memory.
#pragma once

#include <details/ProcessIdentity.h>
#include <details/RegionDetails.h>

#include <cstdint>
#include <optional>
#include <string>
#include <sys/user.h>
#include <vector>

namespace Zor::Corpse {
class Snapshot;
}

namespace Zor::Inspector {

struct CoreThread {
    uint64_t id { 0 }; // the kernel's thread id
    int64_t userTimeMicroseconds { 0 };
    int64_t systemTimeMicroseconds { 0 };
    user_regs_struct registers {};
    std::vector<uint8_t> extendedState; // the XSAVE area; empty when the snapshot has none for the thread
};

struct CoreContents {
    Corpse::ProcessIdentity process;
    std::vector<CoreThread> threads; // the main thread first, when the process still has it
    std::vector<Corpse::RegionDetails> regions;
    std::vector<uint64_t> auxv;
    uint64_t pageSize { 0 };

    // Nothing, with the reason in error, when the snapshot lacks something a core file cannot do without.
    static std::optional<CoreContents> gather(Corpse::Snapshot&, std::string& error);

    // A region's bytes go into the file when it is readable and the target did not exclude it (MADV_DONTDUMP).
    static bool holdsMemoryOf(const Corpse::RegionDetails& region) { return region.readable && !region.dontDump; }
};

} // namespace Zor::Inspector
