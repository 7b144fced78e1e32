#pragma once

#include "corpse/Address.h"
#include "corpse/BudgetedMemory.h"
#include "corpse/CorpseMemory.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <optional>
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
    // caller could use (thread-local data, an indirect function whose address is only its resolver's).
    std::optional<Address> lookUp(std::string_view name);
    // Whether the image's dynamic section gives it this name (DT_SONAME); asked after a look-up.
    bool isNamed(std::string_view soname);

    // Bounds on counts read from the target, checked before anything is mapped or walked by them.
    static constexpr size_t maximumDynamicEntries = 4096;
    static constexpr uint32_t maximumSymbolCount = 1u << 24;
    static constexpr uint32_t maximumBucketCount = 1u << 24;
    static constexpr uint32_t maximumBloomWords = 1u << 24;
    // Entries one hash chain may take: an honest table keeps its chains a few entries long, and a chain that
    // loops or has no end is left here even when the tables claim millions of symbols.
    static constexpr uint32_t maximumChainLength = 4096;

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
    std::optional<Address> tableAddress(uint64_t pointer) const;
    uint32_t symbolCountBound() const;
    std::optional<Address> lookUpGnuHash(std::string_view name);
    std::optional<Address> lookUpSysvHash(std::string_view name);
    bool defines(uint32_t index, std::string_view name, Address& address);
    bool nameAt(uint32_t stringOffset, std::string_view name);
    bool versionIsHidden(uint32_t index);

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
    if (!m_dynamicSection || !isAligned(m_dynamicSection, alignof(Elf64_Dyn)))
        return false;
    uint64_t symbolTable = 0;
    uint64_t stringTable = 0;
    uint64_t gnuHashTable = 0;
    uint64_t sysvHashTable = 0;
    uint64_t versionTable = 0;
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
            default:
                break;
            }
            if (ended)
                break;
        }
        next = next + m_dynamicTail.sizeInBytes();
    }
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
    if (end - index > maximumChainLength)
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
    for (uint32_t step = 0; index != STN_UNDEF && index < symbolCount && step < steps; ++step) {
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
    if (addressPerCaller)
        address = Address();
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

} // namespace Zor::Corpse
