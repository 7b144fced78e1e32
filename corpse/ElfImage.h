#pragma once

#include "corpse/Address.h"
#include "corpse/BudgetedMemory.h"
#include "corpse/CorpseMemory.h"

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace Zor::Corpse {

// One ELF image loaded in the target, as the dynamic linker's list names it: its load bias and its dynamic
// section. Looks a name up in the image's dynamic symbol table as dlsym would find it there, reading the tables
// in place through the look-up's budget. A table that is damaged or lies where nothing is mapped makes the image
// define nothing; it never makes the look-up loop or read outside the sizes the tables give.
class ElfImage {
public:
    ElfImage(BudgetedMemory&, Address loadBias, Address dynamicSection);
    ElfImage(const ElfImage&) = delete;
    ElfImage& operator=(const ElfImage&) = delete;

    // Nothing when the image does not define the name. A null address when it defines it with no one address a
    // caller could use (thread-local data, an indirect function whose address is only its resolver's).
    std::optional<Address> lookUp(std::string_view name);

    // Bounds on counts read from the target, checked before anything is mapped or walked by them.
    static constexpr size_t maximumDynamicEntries = 4096;
    static constexpr uint32_t maximumSymbolCount = 1u << 24;
    static constexpr uint32_t maximumBucketCount = 1u << 24;
    static constexpr uint32_t maximumBloomWords = 1u << 24;

private:
    bool readDynamicSection();
    std::optional<Address> tableAddress(uint64_t pointer) const;
    std::optional<Address> lookUpGnuHash(std::string_view name);
    std::optional<Address> lookUpSysvHash(std::string_view name);
    bool defines(uint32_t index, std::string_view name, Address& address);
    bool nameAt(uint32_t stringOffset, std::string_view name);
    bool versionIsHidden(uint32_t index);

    BudgetedMemory& m_memory;
    Address m_loadBias;
    Address m_dynamicSection;
    // The section's last page stays mapped for the look-up: small images keep their hash table on it too.
    std::optional<Memory::Span<Elf64_Dyn>> m_dynamicTail;

    // From the dynamic section; addresses in the target, null when the image has no such table.
    Address m_symbolTable;
    Address m_stringTable;
    uint64_t m_stringTableSize { 0 };
    Address m_gnuHash;
    Address m_sysvHash;
    Address m_versionTable;
};

} // namespace Zor::Corpse
