// The kernel's list of the VMAs of this process (/proc/self/maps).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace Zor::Mach {

struct MapsEntry {
    uint64_t start { 0 };
    uint64_t end { 0 };
    bool readable { false };
    bool writable { false };
    bool executable { false };
    bool shared { false };
    uint64_t offset { 0 };
    uint64_t inode { 0 };
};

class ProcessMaps {
public:
    // The first VMA that ends above address: the one holding it, or else the next one up. Nothing when
    // there is none, or with errno set when the list cannot be read. VMAs that the kernel lists apart stay
    // apart, even when adjacent and alike.
    static std::optional<MapsEntry> firstEndingAbove(uint64_t address);
    // One line of the list; nothing when it is not one.
    static std::optional<MapsEntry> parseLine(std::string_view line);
};

} // namespace Zor::Mach
