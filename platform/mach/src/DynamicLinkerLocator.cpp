#include "DynamicLinkerLocator.h"

#include "CorpsePort.h"

#include <elf.h>
#include <vector>

namespace Zor::Mach {

namespace {

// Bounds on what the target claims, so that damaged headers cost little.
constexpr uint64_t maximumProgramHeaders = 4096;
constexpr uint64_t maximumDynamicEntries = 4096;

uint64_t auxiliaryValue(const std::vector<uint64_t>& auxv, uint64_t key)
{
    for (size_t i = 0; i + 1 < auxv.size() && auxv[i] != AT_NULL; i += 2) {
        if (auxv[i] == key)
            return auxv[i + 1];
    }
    return 0;
}

} // namespace

std::optional<uint64_t> DynamicLinkerLocator::rDebugAddress(const CorpsePort& corpse)
{
    const auto& auxv = corpse.corpse().auxv();
    const uint64_t headersAddress = auxiliaryValue(auxv, AT_PHDR);
    const uint64_t headerCount = auxiliaryValue(auxv, AT_PHNUM);
    if (headersAddress == 0 || headerCount == 0 || headerCount > maximumProgramHeaders
        || auxiliaryValue(auxv, AT_PHENT) != sizeof(Elf64_Phdr))
        return std::nullopt;
    std::vector<Elf64_Phdr> headers(headerCount);
    if (!corpse.readExactly(headersAddress, headers.data(), headers.size() * sizeof(Elf64_Phdr)))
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
        if (!corpse.readExactly(bias + header.p_vaddr, entries.data(), entries.size() * sizeof(Elf64_Dyn)))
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

} // namespace Zor::Mach
