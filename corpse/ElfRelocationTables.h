#pragma once

#include "corpse/Address.h"
#include "corpse/BudgetedMemory.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <optional>

namespace Zor::Corpse {

// Where an image's relocations lie, as its dynamic section gives them: the general table (DT_RELA, DT_RELASZ)
// and the procedure linkage table's (DT_JMPREL, DT_PLTRELSZ), both of Elf64_Rela entries. A null address for a
// table the image does not have, or one whose entries are not Elf64_Rela.
struct ElfRelocationTableBounds {
    Address general;
    uint64_t generalSize { 0 };
    Address procedureLinkage;
    uint64_t procedureLinkageSize { 0 };
};

// The relocations of one loaded image, read in place through the look-up's budget, for what the dynamic linker
// wrote where: the slot that an indirect function's own R_X86_64_IRELATIVE relocation filled with the choice of
// its resolver, and the slots bound to a name that the image takes from another. Each table is mapped once,
// whole, when the budget covers it; a table whose size is not a whole number of entries, or that holds more
// than the cap, is left unread. A slot's value is only given when nothing shows it unresolved.
template<typename Reader> class ElfRelocationTables {
public:
    ElfRelocationTables(BudgetedMemory<Reader>&, Address loadBias, const ElfRelocationTableBounds&);
    ElfRelocationTables(const ElfRelocationTables&) = delete;
    ElfRelocationTables& operator=(const ElfRelocationTables&) = delete;

    static constexpr uint64_t maximumRelocationCount = 1u << 18;

    // What the slot of an R_X86_64_IRELATIVE relocation whose addend is the resolver's offset from the load
    // bias holds: the implementation the resolver chose.
    std::optional<Address> resolvedBy(uint64_t resolverOffset);

    // One past the highest symbol index that an R_X86_64_GLOB_DAT or R_X86_64_JUMP_SLOT relocation names.
    uint32_t referencedSymbolBound();
    // The value of the first slot bound to a symbol index that isTheName accepts, among R_X86_64_GLOB_DAT and
    // R_X86_64_JUMP_SLOT relocations. A procedure linkage slot still aimed at its lazy stub is passed over.
    template<typename IsTheName> std::optional<Address> boundTo(IsTheName&& isTheName);

    // Whether a table was left unread for holding more than the cap: what it records is not known.
    bool limitReached() const { return m_limitReached; }

private:
    using Span = typename BudgetedMemory<Reader>::template Span<Elf64_Rela>;

    bool readTables();
    std::optional<Span> readTable(Address, uint64_t size);
    std::optional<Address> slotValue(uint64_t offset);
    bool isLazyStub(Address target, uint64_t relocationIndex);

    BudgetedMemory<Reader>& m_memory;
    Address m_loadBias;
    ElfRelocationTableBounds m_bounds;
    bool m_tablesRead { false };
    bool m_limitReached { false };
    std::optional<Span> m_general;
    std::optional<Span> m_procedureLinkage;
};

template<typename Reader>
ElfRelocationTables<Reader>::ElfRelocationTables(BudgetedMemory<Reader>& memory, Address loadBias, const ElfRelocationTableBounds& bounds)
    : m_memory(memory)
    , m_loadBias(loadBias)
    , m_bounds(bounds)
{
}

template<typename Reader> auto ElfRelocationTables<Reader>::readTable(Address table, uint64_t size) -> std::optional<Span>
{
    if (!table || !size || size % sizeof(Elf64_Rela) || table.value() % alignof(Elf64_Rela))
        return std::nullopt;
    if (size / sizeof(Elf64_Rela) > maximumRelocationCount) {
        m_limitReached = true;
        return std::nullopt;
    }
    return m_memory.template span<Elf64_Rela>(table, size / sizeof(Elf64_Rela));
}

template<typename Reader> bool ElfRelocationTables<Reader>::readTables()
{
    if (!m_tablesRead) {
        m_tablesRead = true;
        m_general = readTable(m_bounds.general, m_bounds.generalSize);
        m_procedureLinkage = readTable(m_bounds.procedureLinkage, m_bounds.procedureLinkageSize);
    }
    return m_general || m_procedureLinkage;
}

template<typename Reader> std::optional<Address> ElfRelocationTables<Reader>::slotValue(uint64_t offset)
{
    uint64_t slot;
    if (__builtin_add_overflow(m_loadBias.value(), offset, &slot) || slot % alignof(uint64_t))
        return std::nullopt;
    auto value = m_memory.template ptr<uint64_t>(Address(slot));
    if (!value || !**value)
        return std::nullopt;
    return Address(**value);
}

template<typename Reader> std::optional<Address> ElfRelocationTables<Reader>::resolvedBy(uint64_t resolverOffset)
{
    if (!readTables())
        return std::nullopt;
    // The dynamic linker runs these at load time, lazy binding or not, in either table.
    for (auto* table : { &m_general, &m_procedureLinkage }) {
        if (!*table)
            continue;
        for (const Elf64_Rela& relocation : **table) {
            if (ELF64_R_TYPE(relocation.r_info) != R_X86_64_IRELATIVE || relocation.r_addend < 0
                || static_cast<uint64_t>(relocation.r_addend) != resolverOffset)
                continue;
            // A slot still holding the resolver's own address has not been relocated yet.
            auto value = slotValue(relocation.r_offset);
            if (value && *value != m_loadBias + resolverOffset)
                return value;
        }
    }
    return std::nullopt;
}

template<typename Reader> uint32_t ElfRelocationTables<Reader>::referencedSymbolBound()
{
    uint32_t bound = 0;
    if (!readTables())
        return bound;
    for (auto* table : { &m_general, &m_procedureLinkage }) {
        if (!*table)
            continue;
        for (const Elf64_Rela& relocation : **table) {
            unsigned type = ELF64_R_TYPE(relocation.r_info);
            uint32_t symbol = ELF64_R_SYM(relocation.r_info);
            if ((type == R_X86_64_GLOB_DAT || type == R_X86_64_JUMP_SLOT) && symbol >= bound)
                bound = symbol + 1;
        }
    }
    return bound;
}

template<typename Reader>
template<typename IsTheName>
std::optional<Address> ElfRelocationTables<Reader>::boundTo(IsTheName&& isTheName)
{
    if (!readTables())
        return std::nullopt;
    for (auto* table : { &m_general, &m_procedureLinkage }) {
        if (!*table)
            continue;
        uint64_t index = 0;
        for (const Elf64_Rela& relocation : **table) {
            uint64_t relocationIndex = index++;
            unsigned type = ELF64_R_TYPE(relocation.r_info);
            if ((type != R_X86_64_GLOB_DAT && type != R_X86_64_JUMP_SLOT) || !isTheName(uint32_t(ELF64_R_SYM(relocation.r_info))))
                continue;
            auto value = slotValue(relocation.r_offset);
            if (!value)
                continue;
            if (type == R_X86_64_JUMP_SLOT && isLazyStub(*value, relocationIndex))
                continue;
            return value;
        }
    }
    return std::nullopt;
}

// Under lazy binding a procedure linkage slot first points back into its own stub, at the instruction that
// pushes the relocation's index for the dynamic linker (after an endbr64 where the stubs carry one). A slot
// whose target cannot be read is no more to be trusted than one aimed at its stub.
template<typename Reader> bool ElfRelocationTables<Reader>::isLazyStub(Address target, uint64_t relocationIndex)
{
    constexpr uint8_t endBranch[] { 0xf3, 0x0f, 0x1e, 0xfa };
    constexpr uint8_t pushImmediate = 0x68;
    auto code = m_memory.template span<uint8_t>(target, sizeof(endBranch) + 1 + sizeof(uint32_t));
    if (!code)
        return true;
    const uint8_t* bytes = code->data();
    if (!std::memcmp(bytes, endBranch, sizeof(endBranch)))
        bytes += sizeof(endBranch);
    if (bytes[0] != pushImmediate)
        return false;
    uint32_t pushed;
    std::memcpy(&pushed, bytes + 1, sizeof(pushed));
    return pushed == relocationIndex;
}

} // namespace Zor::Corpse
