#pragma once

#include "corpse/Address.h"
#include "corpse/BudgetedMemory.h"
#include "corpse/CorpseMemory.h"
#include "corpse/ElfRelocationTables.h"

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace Zor::Corpse {

// One ELF image loaded in the target, as the dynamic linker's list names it: its load bias and its dynamic
// section. Looks a name up in the image's dynamic symbol table as dlsym would find it there, reading the tables
// in place through the look-up's budget. A table that is damaged or lies where nothing is mapped makes the image
// define nothing; it never makes the look-up loop or read outside the sizes the tables give.
template<typename Reader> class ElfImage {
public:
    ElfImage(BudgetedMemory<Reader>&, Address loadBias, Address dynamicSection);
    ElfImage(const ElfImage&) = delete;
    ElfImage& operator=(const ElfImage&) = delete;

    // Nothing when the image does not define the name. A null address when it defines it with no one address a
    // caller could use: thread-local data, or an indirect function whose choice the image's own relocations do
    // not show. An indirect function's address is what its resolver chose, as the slot of the image's own
    // R_X86_64_IRELATIVE relocation for that resolver holds it.
    std::optional<Address> lookUp(std::string_view name);
    // Whether the image's dynamic section gives it this name (DT_SONAME); asked after a look-up.
    bool isNamed(std::string_view soname);
    // Whether the last look-up found an indirect function left without an address, or thread-local data: a null
    // address otherwise is an absolute symbol's value.
    bool foundUnresolvedIndirectFunction() const { return m_foundUnresolvedIndirect; }
    bool foundThreadLocal() const { return m_foundThreadLocal; }
    // After a look-up that found an indirect function left without an address: the version that another image's
    // reference must name to have been bound to it, empty when the definition is unversioned. Nothing otherwise,
    // or when the definition's version cannot be read.
    const std::optional<std::string>& unresolvedIndirectFunctionVersion() const { return m_unresolvedIndirectVersion; }
    // Whether one of the bounds below stopped a walk over the image's tables before it could tell (a chain, a
    // table or a list longer than the walk takes): then what the image defines is not known.
    bool limitReached() const { return m_limitReached; }
    // What the dynamic linker bound this image's own reference to the name, of that version (empty for an
    // unversioned one), to: the value of its R_X86_64_GLOB_DAT or resolved R_X86_64_JUMP_SLOT slot.
    std::optional<Address> boundAddress(std::string_view name, std::string_view version);

    // Bounds on counts read from the target, checked before anything is mapped or walked by them.
    static constexpr size_t maximumDynamicEntries = 4096;
    static constexpr uint32_t maximumSymbolCount = 1u << 24;
    static constexpr uint32_t maximumBucketCount = 1u << 24;
    static constexpr uint32_t maximumBloomWords = 1u << 24;
    // Entries one hash chain may take: an honest table keeps its chains a few entries long, and a chain that
    // loops or has no end is left here even when the tables claim millions of symbols.
    static constexpr uint32_t maximumChainLength = 4096;
    // Entries of the version definition and need tables one look-up may visit, and the longest version name.
    static constexpr uint32_t maximumVersionEntries = 4096;
    static constexpr size_t maximumVersionNameLength = 256;

private:
    struct GnuHashHeader {
        uint32_t bucketCount;
        uint32_t symbolOffset;
        uint32_t bloomWords;
        uint32_t bloomShift;
    };

    struct SysvHashHeader {
        uint32_t bucketCount;
        uint32_t chainCount;
    };

    bool readDynamicSection();
    bool parseDynamicSection();
    std::optional<Address> tableAddress(uint64_t pointer) const;
    uint32_t symbolCountBound() const;
    std::optional<Address> lookUpGnuHash(std::string_view name);
    std::optional<Address> lookUpSysvHash(std::string_view name);
    bool defines(uint32_t index, std::string_view name, Address& address);
    bool nameAt(uint32_t stringOffset, std::string_view name);
    bool versionIsHidden(uint32_t index);
    Address indirectFunctionAddress(uint32_t index, uint64_t resolverOffset);
    std::optional<std::string> definedVersion(uint32_t index);
    std::optional<std::string> stringAt(uint64_t stringOffset);
    template<typename Strings> bool referenceNamesVersion(Elf64_Half versionIndex, std::string_view version, const Strings&);
    template<typename Strings> static bool stringIs(const Strings&, uint64_t stringOffset, std::string_view);

    static std::optional<Address> advance(Address base, uint64_t bytes);
    static bool isAligned(Address address, uint64_t alignment) { return !(address.value() % alignment); }
    static uint32_t gnuHash(std::string_view name);
    static uint32_t sysvHash(std::string_view name);

    BudgetedMemory<Reader>& m_memory;
    Address m_loadBias;
    Address m_dynamicSection;
    // The section's last page stays mapped for the look-up: small images keep their hash table on it too.
    typename BudgetedMemory<Reader>::template Span<Elf64_Dyn> m_dynamicTail;

    // From the dynamic section; addresses in the target, null when the image has no such table.
    Address m_symbolTable;
    Address m_stringTable;
    uint64_t m_stringTableSize { 0 };
    std::optional<uint64_t> m_sonameOffset;
    Address m_gnuHash;
    Address m_sysvHash;
    Address m_versionTable;
    Address m_versionDefinitions;
    uint64_t m_versionDefinitionCount { 0 };
    Address m_versionNeeds;
    uint64_t m_versionNeedCount { 0 };
    ElfRelocationTableBounds m_relocations;
    // Whether the dynamic section has been read, and what it gave.
    std::optional<bool> m_tablesUsable;
    std::optional<std::string> m_unresolvedIndirectVersion;
    bool m_foundUnresolvedIndirect { false };
    bool m_foundThreadLocal { false };
    bool m_limitReached { false };
};

extern template class ElfImage<Memory>;

template<typename Reader>
ElfImage<Reader>::ElfImage(BudgetedMemory<Reader>& memory, Address loadBias, Address dynamicSection)
    : m_memory(memory)
    , m_loadBias(loadBias)
    , m_dynamicSection(dynamicSection)
{
}

template<typename Reader> std::optional<Address> ElfImage<Reader>::advance(Address base, uint64_t bytes)
{
    uint64_t sum;
    if (__builtin_add_overflow(base.value(), bytes, &sum))
        return std::nullopt;
    return Address(sum);
}

template<typename Reader> uint32_t ElfImage<Reader>::gnuHash(std::string_view name)
{
    uint32_t hash = 5381;
    for (unsigned char c : name)
        hash = hash * 33 + c;
    return hash;
}

template<typename Reader> uint32_t ElfImage<Reader>::sysvHash(std::string_view name)
{
    uint32_t hash = 0;
    for (unsigned char c : name) {
        hash = (hash << 4) + c;
        uint32_t high = hash & 0xf0000000;
        if (high)
            hash ^= high >> 24;
        hash &= ~high;
    }
    return hash;
}

template<typename Reader> std::optional<Address> ElfImage<Reader>::lookUp(std::string_view name)
{
    if (name.empty() || !readDynamicSection())
        return std::nullopt;
    // The GNU table is the one the dynamic linker itself prefers; the old one serves images without it.
    if (m_gnuHash)
        return lookUpGnuHash(name);
    return lookUpSysvHash(name);
}

// The dynamic linker rewrites most pointers of a loaded image's dynamic section in place, adding the load bias,
// but leaves those of an image whose section is read-only (the vDSO's among them) as they were linked. A
// rewritten pointer lies at or above the bias; one below it can only be an offset still to be moved.
template<typename Reader> std::optional<Address> ElfImage<Reader>::tableAddress(uint64_t pointer) const
{
    if (pointer >= m_loadBias.value())
        return Address(pointer);
    return advance(m_loadBias, pointer);
}

template<typename Reader> bool ElfImage<Reader>::readDynamicSection()
{
    if (!m_tablesUsable)
        m_tablesUsable = parseDynamicSection();
    return *m_tablesUsable;
}

template<typename Reader> bool ElfImage<Reader>::parseDynamicSection()
{
    if (!m_dynamicSection || !isAligned(m_dynamicSection, alignof(Elf64_Dyn)))
        return false;
    uint64_t symbolTable = 0;
    uint64_t stringTable = 0;
    uint64_t gnuHashTable = 0;
    uint64_t sysvHashTable = 0;
    uint64_t versionTable = 0;
    uint64_t versionDefinitions = 0;
    uint64_t versionNeeds = 0;
    uint64_t relocations = 0;
    uint64_t relocationEntrySize = sizeof(Elf64_Rela);
    uint64_t jumpRelocations = 0;
    uint64_t jumpRelocationKind = 0;
    bool sawStringTableSize = false;
    Address next = m_dynamicSection;
    size_t read = 0;
    bool ended = false;
    while (!ended && read < maximumDynamicEntries) {
        auto chunk = m_memory.template spanToPageEnd<Elf64_Dyn>(next, maximumDynamicEntries - read);
        if (!chunk)
            return false;
        m_dynamicTail = std::move(*chunk);
        for (const Elf64_Dyn& entry : m_dynamicTail) {
            ++read;
            switch (entry.d_tag) {
            case DT_NULL:
                ended = true;
                break;
            case DT_SYMTAB:
                symbolTable = entry.d_un.d_ptr;
                break;
            case DT_STRTAB:
                stringTable = entry.d_un.d_ptr;
                break;
            case DT_STRSZ:
                m_stringTableSize = entry.d_un.d_val;
                sawStringTableSize = true;
                break;
            case DT_SONAME:
                m_sonameOffset = entry.d_un.d_val;
                break;
            case DT_SYMENT:
                if (entry.d_un.d_val != sizeof(Elf64_Sym))
                    return false;
                break;
            case DT_GNU_HASH:
                gnuHashTable = entry.d_un.d_ptr;
                break;
            case DT_HASH:
                sysvHashTable = entry.d_un.d_ptr;
                break;
            case DT_VERSYM:
                versionTable = entry.d_un.d_ptr;
                break;
            case DT_VERDEF:
                versionDefinitions = entry.d_un.d_ptr;
                break;
            case DT_VERDEFNUM:
                m_versionDefinitionCount = entry.d_un.d_val;
                break;
            case DT_VERNEED:
                versionNeeds = entry.d_un.d_ptr;
                break;
            case DT_VERNEEDNUM:
                m_versionNeedCount = entry.d_un.d_val;
                break;
            case DT_RELA:
                relocations = entry.d_un.d_ptr;
                break;
            case DT_RELASZ:
                m_relocations.generalSize = entry.d_un.d_val;
                break;
            case DT_RELAENT:
                relocationEntrySize = entry.d_un.d_val;
                break;
            case DT_JMPREL:
                jumpRelocations = entry.d_un.d_ptr;
                break;
            case DT_PLTRELSZ:
                m_relocations.procedureLinkageSize = entry.d_un.d_val;
                break;
            case DT_PLTREL:
                jumpRelocationKind = entry.d_un.d_val;
                break;
            default:
                break;
            }
            if (ended)
                break;
        }
        next = next + m_dynamicTail.sizeInBytes();
    }
    if (!ended)
        m_limitReached |= read == maximumDynamicEntries;
    if (!ended || !symbolTable || !stringTable || !sawStringTableSize || (!gnuHashTable && !sysvHashTable))
        return false;

    auto symbols = tableAddress(symbolTable);
    auto strings = tableAddress(stringTable);
    if (!symbols || !strings || !isAligned(*symbols, alignof(Elf64_Sym)))
        return false;
    m_symbolTable = *symbols;
    m_stringTable = *strings;
    if (gnuHashTable) {
        auto table = tableAddress(gnuHashTable);
        if (!table || !isAligned(*table, alignof(uint64_t)))
            return false;
        m_gnuHash = *table;
    } else {
        auto table = tableAddress(sysvHashTable);
        if (!table || !isAligned(*table, alignof(uint32_t)))
            return false;
        m_sysvHash = *table;
    }
    if (versionTable) {
        auto table = tableAddress(versionTable);
        if (!table || !isAligned(*table, alignof(Elf64_Half)))
            return false;
        m_versionTable = *table;
    }
    // Tables that only indirect functions need: one that is damaged leaves the image's symbols as they are.
    if (versionDefinitions)
        m_versionDefinitions = tableAddress(versionDefinitions).value_or(Address());
    if (versionNeeds)
        m_versionNeeds = tableAddress(versionNeeds).value_or(Address());
    if (relocations && relocationEntrySize == sizeof(Elf64_Rela))
        m_relocations.general = tableAddress(relocations).value_or(Address());
    if (jumpRelocations && jumpRelocationKind == DT_RELA)
        m_relocations.procedureLinkage = tableAddress(jumpRelocations).value_or(Address());
    return true;
}

// Tables do not overlap: when the string table lies above the symbol table, every symbol lies below it. That
// bounds a GNU table's chains, which carry no symbol count of their own.
template<typename Reader> uint32_t ElfImage<Reader>::symbolCountBound() const
{
    if (m_stringTable <= m_symbolTable)
        return maximumSymbolCount;
    uint64_t count = (m_stringTable.value() - m_symbolTable.value()) / sizeof(Elf64_Sym);
    return count < maximumSymbolCount ? static_cast<uint32_t>(count) : maximumSymbolCount;
}

template<typename Reader> std::optional<Address> ElfImage<Reader>::lookUpGnuHash(std::string_view name)
{
    auto header = m_memory.template ptr<GnuHashHeader>(m_gnuHash);
    if (!header)
        return std::nullopt;
    uint32_t bucketCount = (*header)->bucketCount;
    uint32_t symbolOffset = (*header)->symbolOffset;
    uint32_t bloomWords = (*header)->bloomWords;
    uint32_t bloomShift = (*header)->bloomShift;
    // The second Bloom bit comes from the 32-bit hash shifted right: a shift of its width or more shifts out
    // everything, and no linker writes one.
    if (!bucketCount || bucketCount > maximumBucketCount || !bloomWords || bloomWords > maximumBloomWords
        || bloomShift >= 32 || symbolOffset > maximumSymbolCount)
        return std::nullopt;

    // With the counts bounded, no offset below can wrap; only the sums with the table's address are checked.
    uint32_t hash = gnuHash(name);
    uint64_t bloomOffset = sizeof(GnuHashHeader) + uint64_t { (hash / 64) & (bloomWords - 1) } * sizeof(uint64_t);
    uint64_t bucketsOffset = sizeof(GnuHashHeader) + uint64_t { bloomWords } * sizeof(uint64_t);
    uint64_t chainOffset = bucketsOffset + uint64_t { bucketCount } * sizeof(uint32_t);
    auto bloomAddress = advance(m_gnuHash, bloomOffset);
    auto bucketAddress = advance(m_gnuHash, bucketsOffset + uint64_t { hash % bucketCount } * sizeof(uint32_t));
    if (!bloomAddress || !bucketAddress)
        return std::nullopt;

    // Most misses end at the filter: both bits of the name's hash must be set for the name to be here.
    auto bloom = m_memory.template ptr<uint64_t>(*bloomAddress);
    if (!bloom)
        return std::nullopt;
    uint64_t bits = (uint64_t { 1 } << (hash % 64)) | (uint64_t { 1 } << ((hash >> bloomShift) % 64));
    if ((**bloom & bits) != bits)
        return std::nullopt;

    auto bucket = m_memory.template ptr<uint32_t>(*bucketAddress);
    if (!bucket)
        return std::nullopt;
    uint32_t index = **bucket;
    if (!index || index < symbolOffset)
        return std::nullopt;

    // The chain of a bucket runs over consecutive symbols until an entry with its low bit set. It is read a page
    // at a time, so that a chain without an end costs one mapping per page, not one per word.
    uint32_t end = symbolCountBound();
    if (index >= end)
        return std::nullopt;
    bool capped = end - index > maximumChainLength;
    if (capped)
        end = index + maximumChainLength;
    while (index < end) {
        auto chainAddress = advance(m_gnuHash, chainOffset + uint64_t { index - symbolOffset } * sizeof(uint32_t));
        if (!chainAddress)
            return std::nullopt;
        auto chain = m_memory.template spanToPageEnd<uint32_t>(*chainAddress, end - index);
        if (!chain)
            return std::nullopt;
        for (uint32_t entry : *chain) {
            Address address;
            if (!((entry ^ hash) >> 1) && defines(index, name, address))
                return address;
            if (entry & 1)
                return std::nullopt;
            ++index;
        }
    }
    m_limitReached |= capped;
    return std::nullopt;
}

template<typename Reader> std::optional<Address> ElfImage<Reader>::lookUpSysvHash(std::string_view name)
{
    auto header = m_memory.template ptr<SysvHashHeader>(m_sysvHash);
    if (!header)
        return std::nullopt;
    uint32_t bucketCount = (*header)->bucketCount;
    uint32_t chainCount = (*header)->chainCount;
    if (!bucketCount || bucketCount > maximumBucketCount || chainCount > maximumSymbolCount)
        return std::nullopt;

    uint32_t hash = sysvHash(name);
    uint64_t chainOffset = sizeof(SysvHashHeader) + uint64_t { bucketCount } * sizeof(uint32_t);
    auto bucketAddress = advance(m_sysvHash, sizeof(SysvHashHeader) + uint64_t { hash % bucketCount } * sizeof(uint32_t));
    if (!bucketAddress)
        return std::nullopt;
    auto bucket = m_memory.template ptr<uint32_t>(*bucketAddress);
    if (!bucket)
        return std::nullopt;

    // Every symbol has one chain slot, so an honest chain visits each at most once: more steps mean a cycle,
    // and so does a link back to the entry itself.
    uint32_t symbolCount = chainCount < symbolCountBound() ? chainCount : symbolCountBound();
    uint32_t steps = symbolCount < maximumChainLength ? symbolCount : maximumChainLength;
    uint32_t index = **bucket;
    uint32_t step = 0;
    for (; index != STN_UNDEF && index < symbolCount && step < steps; ++step) {
        Address address;
        if (defines(index, name, address))
            return address;
        auto chainAddress = advance(m_sysvHash, chainOffset + uint64_t { index } * sizeof(uint32_t));
        if (!chainAddress)
            return std::nullopt;
        auto chain = m_memory.template ptr<uint32_t>(*chainAddress);
        if (!chain || **chain == index)
            return std::nullopt;
        index = **chain;
    }
    // Below the cap, a chain that takes every step has a cycle; at it, the chain may only be long.
    m_limitReached |= step == steps && steps < symbolCount && index != STN_UNDEF && index < symbolCount;
    return std::nullopt;
}

template<typename Reader> bool ElfImage<Reader>::isNamed(std::string_view soname)
{
    return m_stringTable && m_sonameOffset && *m_sonameOffset <= UINT32_MAX
        && nameAt(static_cast<uint32_t>(*m_sonameOffset), soname);
}

// Whether the symbol at index is the image's definition of the name, as dlsym picks one: global or weak,
// visible outside the image, of a kind that has an address, with a value, and of the default version when
// versioned. A symbol the image leaves undefined counts when it carries a value: a program that is not
// position-independent and takes a function's address gives the function a canonical address in its own
// procedure linkage table, which every caller of dlsym, and every pointer to the function, then shares.
template<typename Reader> bool ElfImage<Reader>::defines(uint32_t index, std::string_view name, Address& address)
{
    auto symbolAddress = advance(m_symbolTable, uint64_t { index } * sizeof(Elf64_Sym));
    if (!symbolAddress)
        return false;
    auto symbol = m_memory.template ptr<Elf64_Sym>(*symbolAddress);
    if (!symbol)
        return false;
    const Elf64_Sym& entry = **symbol;
    unsigned type = ELF64_ST_TYPE(entry.st_info);
    unsigned binding = ELF64_ST_BIND(entry.st_info);
    unsigned visibility = ELF64_ST_VISIBILITY(entry.st_other);
    bool global = binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE;
    if (!global || visibility == STV_HIDDEN || visibility == STV_INTERNAL)
        return false;
    bool hasAddress = type == STT_NOTYPE || type == STT_OBJECT || type == STT_FUNC || type == STT_COMMON;
    bool addressPerCaller = type == STT_TLS || type == STT_GNU_IFUNC;
    if (!hasAddress && !addressPerCaller)
        return false;
    // A value of 0 marks no definition, except for a thread-local offset or an absolute symbol.
    if (!entry.st_value && entry.st_shndx != SHN_ABS && type != STT_TLS)
        return false;
    if (!nameAt(entry.st_name, name) || versionIsHidden(index))
        return false;
    if (type == STT_GNU_IFUNC)
        address = indirectFunctionAddress(index, entry.st_value);
    else if (type == STT_TLS) {
        address = Address();
        m_foundThreadLocal = true;
    }
    else if (entry.st_shndx == SHN_ABS)
        address = Address(entry.st_value);
    else
        address = m_loadBias + entry.st_value;
    return true;
}

template<typename Reader> bool ElfImage<Reader>::nameAt(uint32_t stringOffset, std::string_view name)
{
    // The name and its terminator must both lie inside the string table.
    if (stringOffset >= m_stringTableSize || m_stringTableSize - stringOffset <= name.size())
        return false;
    auto start = advance(m_stringTable, stringOffset);
    if (!start)
        return false;
    auto text = m_memory.template span<char>(*start, name.size() + 1);
    return text && !std::memcmp(text->data(), name.data(), name.size()) && !(*text)[name.size()];
}

// Of the versions of one name, an unversioned look-up takes the default: the one not marked hidden. Indexes 0
// and 1 (local and global) are unversioned definitions, whatever their hidden bit says.
template<typename Reader> bool ElfImage<Reader>::versionIsHidden(uint32_t index)
{
    if (!m_versionTable)
        return false;
    auto versionAddress = advance(m_versionTable, uint64_t { index } * sizeof(Elf64_Half));
    if (!versionAddress)
        return true;
    auto version = m_memory.template ptr<Elf64_Half>(*versionAddress);
    return !version || ((**version & 0x7fff) >= 2 && (**version & 0x8000));
}

// The resolver ran when the image was relocated, and its choice is in the slot of the image's own relocation
// for it. Without one, the choice may still be in another image's slot for the name: what the definition's
// version is tells which of those slots were bound to it.
template<typename Reader> Address ElfImage<Reader>::indirectFunctionAddress(uint32_t index, uint64_t resolverOffset)
{
    ElfRelocationTables<Reader> relocations(m_memory, m_loadBias, m_relocations);
    auto chosen = relocations.resolvedBy(resolverOffset);
    m_limitReached |= relocations.limitReached();
    if (chosen)
        return *chosen;
    m_foundUnresolvedIndirect = true;
    m_unresolvedIndirectVersion = definedVersion(index);
    return Address();
}

// The name of the version a definition carries, from the version definition table; empty for an unversioned one.
template<typename Reader> std::optional<std::string> ElfImage<Reader>::definedVersion(uint32_t index)
{
    if (!m_versionTable)
        return std::string();
    auto versionAddress = advance(m_versionTable, uint64_t { index } * sizeof(Elf64_Half));
    auto version = versionAddress ? m_memory.template ptr<Elf64_Half>(*versionAddress) : std::nullopt;
    if (!version)
        return std::nullopt;
    Elf64_Half wanted = **version & 0x7fff;
    if (wanted < 2)
        return std::string();
    Address at = m_versionDefinitions;
    uint64_t count = std::min<uint64_t>(m_versionDefinitionCount, maximumVersionEntries);
    uint64_t seen = 0;
    for (; at && seen < count && isAligned(at, alignof(Elf64_Verdef)); ++seen) {
        auto definition = m_memory.template ptr<Elf64_Verdef>(at);
        if (!definition)
            return std::nullopt;
        if (((*definition)->vd_ndx & 0x7fff) == wanted) {
            auto auxiliaryAddress = advance(at, (*definition)->vd_aux);
            if (!auxiliaryAddress || !isAligned(*auxiliaryAddress, alignof(Elf64_Verdaux)))
                return std::nullopt;
            auto auxiliary = m_memory.template ptr<Elf64_Verdaux>(*auxiliaryAddress);
            if (!auxiliary)
                return std::nullopt;
            return stringAt((*auxiliary)->vda_name);
        }
        if (!(*definition)->vd_next)
            break;
        at = advance(at, (*definition)->vd_next).value_or(Address());
    }
    m_limitReached |= seen == count && count < m_versionDefinitionCount;
    return std::nullopt;
}

// A name from the string table, ended inside it and no longer than a version name may be.
template<typename Reader> std::optional<std::string> ElfImage<Reader>::stringAt(uint64_t stringOffset)
{
    if (stringOffset >= m_stringTableSize)
        return std::nullopt;
    auto start = advance(m_stringTable, stringOffset);
    if (!start)
        return std::nullopt;
    uint64_t length = std::min<uint64_t>(m_stringTableSize - stringOffset, maximumVersionNameLength + 1);
    auto text = m_memory.template span<char>(*start, length);
    if (!text)
        return std::nullopt;
    const void* end = std::memchr(text->data(), 0, length);
    if (!end)
        return std::nullopt;
    return std::string(text->data(), static_cast<const char*>(end));
}

template<typename Reader>
template<typename Strings>
bool ElfImage<Reader>::stringIs(const Strings& strings, uint64_t stringOffset, std::string_view name)
{
    uint64_t size = strings.size();
    return stringOffset < size && size - stringOffset > name.size()
        && !std::memcmp(strings.data() + stringOffset, name.data(), name.size()) && !strings.data()[stringOffset + name.size()];
}

// A reference is bound to a versioned definition only when it names that version: an unversioned one goes to
// the oldest version instead. An unversioned definition takes unversioned references alone.
template<typename Reader>
template<typename Strings>
bool ElfImage<Reader>::referenceNamesVersion(Elf64_Half versionIndex, std::string_view version, const Strings& strings)
{
    Elf64_Half wanted = versionIndex & 0x7fff;
    if (version.empty() || wanted < 2)
        return version.empty() && wanted < 2;
    Address at = m_versionNeeds;
    uint64_t count = std::min<uint64_t>(m_versionNeedCount, maximumVersionEntries);
    uint32_t entries = 0;
    uint64_t files = 0;
    for (; at && files < count && isAligned(at, alignof(Elf64_Verneed)); ++files) {
        auto need = m_memory.template ptr<Elf64_Verneed>(at);
        if (!need)
            return false;
        auto auxiliaryAddress = advance(at, (*need)->vn_aux);
        for (uint32_t i = 0; i < (*need)->vn_cnt && auxiliaryAddress; ++i) {
            if (++entries > maximumVersionEntries) {
                m_limitReached = true;
                return false;
            }
            if (!isAligned(*auxiliaryAddress, alignof(Elf64_Vernaux)))
                return false;
            auto auxiliary = m_memory.template ptr<Elf64_Vernaux>(*auxiliaryAddress);
            if (!auxiliary)
                return false;
            if (((*auxiliary)->vna_other & 0x7fff) == wanted)
                return stringIs(strings, (*auxiliary)->vna_name, version);
            if (!(*auxiliary)->vna_next)
                break;
            auxiliaryAddress = advance(*auxiliaryAddress, (*auxiliary)->vna_next);
        }
        if (!(*need)->vn_next)
            break;
        at = advance(at, (*need)->vn_next).value_or(Address());
    }
    m_limitReached |= files == count && count < m_versionNeedCount;
    return false;
}

// The symbols and strings are mapped once, as far as the relocations name them, rather than read one by one:
// a program takes hundreds of names from its libraries. Only references the image leaves undefined count: its
// own definitions may be bound to themselves.
template<typename Reader> std::optional<Address> ElfImage<Reader>::boundAddress(std::string_view name, std::string_view version)
{
    if (name.empty() || !readDynamicSection() || !m_stringTableSize)
        return std::nullopt;
    ElfRelocationTables<Reader> relocations(m_memory, m_loadBias, m_relocations);
    uint32_t count = std::min(relocations.referencedSymbolBound(), symbolCountBound());
    m_limitReached |= relocations.limitReached();
    if (!count)
        return std::nullopt;
    auto symbols = m_memory.template span<Elf64_Sym>(m_symbolTable, count);
    auto strings = m_memory.template span<char>(m_stringTable, m_stringTableSize);
    using Versions = typename BudgetedMemory<Reader>::template Span<Elf64_Half>;
    std::optional<Versions> versions;
    if (m_versionTable)
        versions = m_memory.template span<Elf64_Half>(m_versionTable, count);
    if (!symbols || !strings || (m_versionTable && !versions))
        return std::nullopt;
    return relocations.boundTo([&](uint32_t index) {
        if (!index || index >= count)
            return false;
        const Elf64_Sym& symbol = (*symbols)[index];
        return symbol.st_shndx == SHN_UNDEF && stringIs(*strings, symbol.st_name, name)
            && referenceNamesVersion(versions ? (*versions)[index] : Elf64_Half { 0 }, version, *strings);
    });
}

} // namespace Zor::Corpse
