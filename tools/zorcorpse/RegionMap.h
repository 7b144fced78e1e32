// The regions of a corpse with what a user asks of them: bounds, protection and page counts from the Mach
// interface, the backing file and the core-dump exclusion from the Linux extension of it.
#pragma once

#include <mach/port.h>
#include <mach/vm_prot.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Zor::Inspector {

struct RegionDescription {
    uint64_t start { 0 };
    uint64_t end { 0 };
    vm_prot_t protection { VM_PROT_NONE };
    bool shared { false };
    uint64_t residentPages { 0 };
    uint64_t dirtyPages { 0 };
    bool dontDump { false };
    bool fileBacked { false };
    uint64_t fileOffset { 0 };
    std::string path; // the backing file, or the kernel's name for the region ("[heap]"); empty when anonymous

    uint64_t size() const { return end - start; }
    bool readable() const { return protection & VM_PROT_READ; }
    // "rw-p" as /proc/PID/maps writes it.
    std::string protectionText() const;
};

class RegionMap {
public:
    // The first region of the corpse that ends above address: the one holding it, or else the next one up.
    static std::optional<RegionDescription> firstEndingAbove(mach_port_t corpse, uint64_t address);
    // Every region in ascending order.
    static std::vector<RegionDescription> all(mach_port_t corpse);
};

} // namespace Zor::Inspector
