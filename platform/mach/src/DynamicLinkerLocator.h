// Finds the dynamic linker's r_debug in a corpse, as a debugger does: the auxiliary vector gives the
// program headers, PT_PHDR the load bias, PT_DYNAMIC the dynamic section, and DT_DEBUG the address that
// the dynamic linker stored there at start-up.
#pragma once

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Zor::Mach {

class CorpsePort;

namespace DynamicLinkerLocator {

// Bounds on what the target claims, so that damaged headers cost little.
inline constexpr uint64_t maximumProgramHeaders = 4096;
inline constexpr uint64_t maximumDynamicEntries = 4096;

// The address of r_debug; 0 when the program has none (linked statically, or not yet started);
// nothing when the corpse's auxiliary vector or program headers cannot be read or make no sense.
std::optional<uint64_t> rDebugAddress(const CorpsePort& corpse);

// The value of key in an auxiliary vector of key, value pairs; 0 when it has none.
inline uint64_t auxiliaryValue(std::span<const uint64_t> auxv, uint64_t key)
{
    for (size_t i = 0; i + 1 < auxv.size() && auxv[i] != AT_NULL; i += 2) {
        if (auxv[i] == key)
            return auxv[i + 1];
    }
    return 0;
}

// The same from an auxiliary vector and any memory that reads a process's bytes with
// readExactly(address, buffer, length), as the corpse's does.
template<typename Memory> std::optional<uint64_t> rDebugAddress(std::span<const uint64_t> auxv, Memory& memory)
{
    const uint64_t headersAddress = auxiliaryValue(auxv, AT_PHDR);
    const uint64_t headerCount = auxiliaryValue(auxv, AT_PHNUM);
    if (headersAddress == 0 || headerCount == 0 || headerCount > maximumProgramHeaders
        || auxiliaryValue(auxv, AT_PHENT) != sizeof(Elf64_Phdr))
        return std::nullopt;
    std::vector<Elf64_Phdr> headers(headerCount);
    if (!memory.readExactly(headersAddress, headers.data(), headers.size() * sizeof(Elf64_Phdr)))
        return std::nullopt;

    // Without PT_PHDR the program is taken to be loaded where it was linked, as the dynamic linker does.
    uint64_t bias = 0;
    for (const auto& header : headers) {
        if (header.p_type == PT_PHDR)
            bias = headersAddress - header.p_vaddr;
    }
    for (const auto& header : headers) {
        if (header.p_type != PT_DYNAMIC)
            continue;
        std::vector<Elf64_Dyn> entries(std::min<uint64_t>(header.p_memsz / sizeof(Elf64_Dyn), maximumDynamicEntries));
        if (!memory.readExactly(bias + header.p_vaddr, entries.data(), entries.size() * sizeof(Elf64_Dyn)))
            return std::nullopt;
        for (const auto& entry : entries) {
            if (entry.d_tag == DT_NULL)
                break;
            if (entry.d_tag == DT_DEBUG)
                return entry.d_un.d_ptr;
        }
        return 0;
    }
    return 0;
}

} // namespace DynamicLinkerLocator

} // namespace Zor::Mach
