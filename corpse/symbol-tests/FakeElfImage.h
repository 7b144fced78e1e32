#pragma once

#include "ScratchPages.h"

#include "corpse/Address.h"

#include <elf.h>

#include <cstdint>
#include <string>
#include <vector>

// One symbol of a laid-out image's dynamic symbol table.
struct FakeSymbol {
    std::string name;
    uint8_t type = STT_FUNC;
    uint8_t binding = STB_GLOBAL;
    uint8_t visibility = STV_DEFAULT;
    uint16_t section = 1; // SHN_UNDEF, SHN_ABS, or an ordinary section index
    uint64_t value = 0;
    uint16_t version = 1; // the version table's entry: 0 local, 1 global, 2 and up a version; 0x8000 marks it hidden
};

// One relocation as the dynamic linker has applied it: its type, the symbol it names (none for an
// R_X86_64_IRELATIVE one), its addend, and what its slot holds now.
struct FakeRelocation {
    uint32_t type = R_X86_64_NONE;
    std::string symbol {};
    int64_t addend = 0;
    uint64_t slotValue = 0;
};

struct FakeElfLayout {
    enum class Hash { Gnu, Sysv } hash = Hash::Gnu;
    // As the dynamic linker leaves a writable dynamic section: pointers already moved by the load bias.
    bool relocated = true;
    // The image's own name (DT_SONAME), when it has one.
    const char* soname = nullptr;
};

// An ELF image as the dynamic linker has it loaded: dynamic section, one hash table, symbols, strings and
// versions in two pages whose first byte is the load bias, and a hole after them.
class FakeElfImage {
public:
    static constexpr size_t dynamicOffset = 0;
    static constexpr size_t hashOffset = 0x200;
    static constexpr size_t symbolsOffset = 0xa00;
    static constexpr size_t stringsOffset = 0x1000;
    static constexpr size_t versionsOffset = 0x1800;
    static constexpr size_t spareOffset = 0x1c00;
    static constexpr size_t slotsOffset = 0x1e00;
    static constexpr size_t holeOffset = 0x2000;
    static constexpr uint32_t bucketCount = 3;
    static constexpr uint32_t bloomWords = 2;
    static constexpr uint32_t bloomShift = 5;

    FakeElfImage(std::vector<FakeSymbol>, FakeElfLayout = {});
    FakeElfImage(const FakeElfImage&) = delete;
    FakeElfImage& operator=(const FakeElfImage&) = delete;

    Zor::Corpse::Address loadBias() const { return m_pages.address(0); }
    Zor::Corpse::Address dynamicSection() const { return m_dynamicSection; }
    ScratchPages& pages() { return m_pages; }

    // Damage, for the tests of what the walk refuses.
    void moveDynamicSection(size_t offset) { m_dynamicSection = m_pages.address(offset); }
    void setDynamicEntry(int64_t tag, uint64_t value);
    void removeDynamicEntry(int64_t tag);
    void appendDynamicEntry(int64_t tag, uint64_t value);
    // Relocation tables in the spare space, the general one (DT_RELA) and the procedure linkage table's
    // (DT_JMPREL), each relocation with its own slot after them.
    void setRelocations(const std::vector<FakeRelocation>& general, const std::vector<FakeRelocation>& procedureLinkage);
    Zor::Corpse::Address slotAddress(size_t relocation) const { return m_pages.address(slotsOffset + relocation * sizeof(uint64_t)); }
    // The table pointer a dynamic entry holds for an offset into the image, as this layout writes it.
    uint64_t pointerTo(size_t offset) const;
    uint32_t symbolIndex(const std::string& name) const;
    size_t symbolCount() const { return m_symbolCount; }

private:
    void layOutGnuHash(const std::vector<FakeSymbol>&);
    void layOutSysvHash(const std::vector<FakeSymbol>&);

    ScratchPages m_pages;
    FakeElfLayout m_layout;
    Zor::Corpse::Address m_dynamicSection;
    std::vector<std::string> m_names;
    size_t m_symbolCount { 0 };
};

uint32_t gnuHashOf(const std::string&);
uint32_t sysvHashOf(const std::string&);
