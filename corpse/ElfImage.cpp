#include "corpse/ElfImage.h"

#include <cstring>

namespace Zor::Corpse {

namespace {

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

std::optional<Address> advance(Address base, uint64_t bytes)
{
    uint64_t sum;
    if (__builtin_add_overflow(base.value(), bytes, &sum))
        return std::nullopt;
    return Address(sum);
}

bool isAligned(Address address, uint64_t alignment)
{
    return !(address.value() % alignment);
}

uint32_t gnuHash(std::string_view name)
{
    uint32_t hash = 5381;
    for (unsigned char c : name)
        hash = hash * 33 + c;
    return hash;
}

uint32_t sysvHash(std::string_view name)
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

} // namespace

ElfImage::ElfImage(BudgetedMemory& memory, Address loadBias, Address dynamicSection)
    : m_memory(memory)
    , m_loadBias(loadBias)
    , m_dynamicSection(dynamicSection)
{
}

std::optional<Address> ElfImage::lookUp(std::string_view name)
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
std::optional<Address> ElfImage::tableAddress(uint64_t pointer) const
{
    if (pointer >= m_loadBias.value())
        return Address(pointer);
    return advance(m_loadBias, pointer);
}

bool ElfImage::readDynamicSection()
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
        m_dynamicTail.reset();
        auto chunk = m_memory.spanToPageEnd<Elf64_Dyn>(next, maximumDynamicEntries - read);
        if (!chunk)
            return false;
        m_dynamicTail.emplace(std::move(*chunk));
        for (const Elf64_Dyn& entry : *m_dynamicTail) {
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
        next = next + m_dynamicTail->sizeInBytes();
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

std::optional<Address> ElfImage::lookUpGnuHash(std::string_view name)
{
    auto header = m_memory.ptr<GnuHashHeader>(m_gnuHash);
    if (!header)
        return std::nullopt;
    uint32_t bucketCount = (*header)->bucketCount;
    uint32_t symbolOffset = (*header)->symbolOffset;
    uint32_t bloomWords = (*header)->bloomWords;
    uint32_t bloomShift = (*header)->bloomShift;
    if (!bucketCount || bucketCount > maximumBucketCount || !bloomWords || bloomWords > maximumBloomWords
        || bloomShift >= 64 || symbolOffset > maximumSymbolCount)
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
    auto bloom = m_memory.ptr<uint64_t>(*bloomAddress);
    if (!bloom)
        return std::nullopt;
    uint64_t bits = (uint64_t { 1 } << (hash % 64)) | (uint64_t { 1 } << ((hash >> bloomShift) % 64));
    if ((**bloom & bits) != bits)
        return std::nullopt;

    auto bucket = m_memory.ptr<uint32_t>(*bucketAddress);
    if (!bucket)
        return std::nullopt;
    uint32_t index = **bucket;
    if (!index || index < symbolOffset)
        return std::nullopt;

    // The chain of a bucket runs over consecutive symbols until an entry with its low bit set. It is read a page
    // at a time, so that a chain without an end costs one mapping per page, not one per word.
    while (index < maximumSymbolCount) {
        auto chainAddress = advance(m_gnuHash, chainOffset + uint64_t { index - symbolOffset } * sizeof(uint32_t));
        if (!chainAddress)
            return std::nullopt;
        auto chain = m_memory.spanToPageEnd<uint32_t>(*chainAddress, maximumSymbolCount - index);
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

std::optional<Address> ElfImage::lookUpSysvHash(std::string_view name)
{
    auto header = m_memory.ptr<SysvHashHeader>(m_sysvHash);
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
    auto bucket = m_memory.ptr<uint32_t>(*bucketAddress);
    if (!bucket)
        return std::nullopt;

    // Every symbol has one chain slot, so an honest chain visits each at most once: more steps mean a cycle.
    uint32_t index = **bucket;
    for (uint32_t step = 0; index != STN_UNDEF && index < chainCount && step < chainCount; ++step) {
        Address address;
        if (defines(index, name, address))
            return address;
        auto chainAddress = advance(m_sysvHash, chainOffset + uint64_t { index } * sizeof(uint32_t));
        if (!chainAddress)
            return std::nullopt;
        auto chain = m_memory.ptr<uint32_t>(*chainAddress);
        if (!chain)
            return std::nullopt;
        index = **chain;
    }
    return std::nullopt;
}

// Whether the symbol at index is the image's definition of the name, as dlsym picks one: defined here, global
// or weak, visible outside the image, of a kind that has an address, and of the default version when versioned.
bool ElfImage::defines(uint32_t index, std::string_view name, Address& address)
{
    auto symbolAddress = advance(m_symbolTable, uint64_t { index } * sizeof(Elf64_Sym));
    if (!symbolAddress)
        return false;
    auto symbol = m_memory.ptr<Elf64_Sym>(*symbolAddress);
    if (!symbol)
        return false;
    const Elf64_Sym& entry = **symbol;
    unsigned type = ELF64_ST_TYPE(entry.st_info);
    unsigned binding = ELF64_ST_BIND(entry.st_info);
    unsigned visibility = ELF64_ST_VISIBILITY(entry.st_other);
    if (entry.st_shndx == SHN_UNDEF || binding == STB_LOCAL || visibility == STV_HIDDEN || visibility == STV_INTERNAL)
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

bool ElfImage::nameAt(uint32_t stringOffset, std::string_view name)
{
    // The name and its terminator must both lie inside the string table.
    if (stringOffset >= m_stringTableSize || m_stringTableSize - stringOffset <= name.size())
        return false;
    auto start = advance(m_stringTable, stringOffset);
    if (!start)
        return false;
    auto text = m_memory.span<char>(*start, name.size() + 1);
    return text && !std::memcmp(text->data(), name.data(), name.size()) && !(*text)[name.size()];
}

// Of the versions of one name, an unversioned look-up takes the default: the one not marked hidden. Indexes 0
// and 1 (local and global) are unversioned definitions.
bool ElfImage::versionIsHidden(uint32_t index)
{
    if (!m_versionTable)
        return false;
    auto versionAddress = advance(m_versionTable, uint64_t { index } * sizeof(Elf64_Half));
    if (!versionAddress)
        return true;
    auto version = m_memory.ptr<Elf64_Half>(*versionAddress);
    return !version || (**version & 0x8000);
}

} // namespace Zor::Corpse
