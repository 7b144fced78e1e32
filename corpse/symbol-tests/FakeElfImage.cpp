/*
 * Lays out a small loaded ELF image in scratch pages, so that a symbol look-up has a complete
 * dynamic section to walk. The constructor sorts the symbols if the hash table needs it, writes
 * symbols, strings and versions, then the hash table, and last the dynamic section that points at
 * them. The sorted order is also that of the symbol table, the version table and m_names, so an
 * index means the same in each. Later calls edit the dynamic section in place or add relocations
 * to the spare space.
 */
#include "FakeElfImage.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>

// Wraps at 32 bits. The bytes are taken unsigned, or those above 0x7f would count as negative
// where char is signed. The name "a" gives 5381 * 33 + 97 = 177670.
uint32_t gnuHashOf(const std::string& name)
{
    uint32_t hash = 5381;
    for (unsigned char c : name)
        hash = hash * 33 + c;
    return hash;
}

uint32_t sysvHashOf(const std::string& name)
{
    uint32_t hash = 0;
    for (unsigned char c : name) {
        hash = (hash << 4) + c;
        // The top four bits are folded into bits 4 to 7 and then cleared, which keeps the hash
        // below 2^28: 0xa0000001 becomes 0xa1.
        uint32_t high = hash & 0xf0000000;
        hash ^= high >> 24;
        hash &= ~high;
    }
    return hash;
}

FakeElfImage::FakeElfImage(std::vector<FakeSymbol> symbols, FakeElfLayout layout)
    : m_pages(3)
    , m_layout(layout)
    , m_dynamicSection(m_pages.address(dynamicOffset))
{
    m_pages.unmapPage(2);
    // The GNU table wants the symbols of one bucket next to each other.
    if (layout.hash == FakeElfLayout::Hash::Gnu) {
        // Stable, so symbols of one bucket keep the order the test gave them. Across buckets the
        // order can change, so a test must get an index from symbolIndex rather than count its own
        // list.
        std::stable_sort(symbols.begin(), symbols.end(), [](const FakeSymbol& a, const FakeSymbol& b) {
            return gnuHashOf(a.name) % bucketCount < gnuHashOf(b.name) % bucketCount;
        });
    }
    // Entry 0 is the reserved null symbol, left as the zeroes of the fresh pages. The room before
    // the strings is (0x1000 - 0xa00) / 24 = 64 entries, so at most 63 symbols fit.
    m_symbolCount = symbols.size() + 1;
    EXPECT_LE(symbolsOffset + m_symbolCount * sizeof(Elf64_Sym), stringsOffset);

    // Offset 0 is the empty string, so names start at 1: "a" and "bc" land at 1 and 3, and the
    // size ends as 6.
    size_t stringsSize = 1;
    m_names.push_back("");
    for (size_t i = 0; i < symbols.size(); ++i) {
        const FakeSymbol& symbol = symbols[i];
        Elf64_Sym entry {};
        entry.st_name = static_cast<uint32_t>(stringsSize);
        entry.st_info = ELF64_ST_INFO(symbol.binding, symbol.type);
        entry.st_other = symbol.visibility;
        entry.st_shndx = symbol.section;
        entry.st_value = symbol.value;
        m_pages.put(symbolsOffset + (i + 1) * sizeof(Elf64_Sym), entry);
        std::memcpy(m_pages.at(stringsOffset + stringsSize), symbol.name.c_str(), symbol.name.size() + 1);
        stringsSize += symbol.name.size() + 1;
        m_pages.put<Elf64_Half>(versionsOffset + (i + 1) * sizeof(Elf64_Half), symbol.version);
        m_names.push_back(symbol.name);
    }
    size_t sonameOffset = 0;
    if (layout.soname) {
        sonameOffset = stringsSize;
        std::memcpy(m_pages.at(stringsOffset + stringsSize), layout.soname, std::strlen(layout.soname) + 1);
        stringsSize += std::strlen(layout.soname) + 1;
    }
    EXPECT_LE(stringsOffset + stringsSize, versionsOffset);

    if (layout.hash == FakeElfLayout::Hash::Gnu)
        layOutGnuHash(symbols);
    else
        layOutSysvHash(symbols);

    Elf64_Dyn entries[] {
        layout.soname ? Elf64_Dyn { DT_SONAME, { sonameOffset } } : Elf64_Dyn { DT_NEEDED, { 1 } },
        { layout.hash == FakeElfLayout::Hash::Gnu ? DT_GNU_HASH : DT_HASH, { pointerTo(hashOffset) } },
        { DT_STRTAB, { pointerTo(stringsOffset) } },
        { DT_SYMTAB, { pointerTo(symbolsOffset) } },
        { DT_STRSZ, { stringsSize } },
        { DT_SYMENT, { sizeof(Elf64_Sym) } },
        { DT_VERSYM, { pointerTo(versionsOffset) } },
        { DT_NULL, { 0 } },
    };
    std::memcpy(m_pages.at(dynamicOffset), entries, sizeof(entries));
}

uint64_t FakeElfImage::pointerTo(size_t offset) const
{
    return m_layout.relocated ? loadBias().value() + offset : offset;
}

uint32_t FakeElfImage::symbolIndex(const std::string& name) const
{
    // The null symbol's empty name sits at index 0. Of two symbols with the same name the first
    // answers; a missing name fails the test and gives symbolCount(), one past the last index.
    auto position = std::find(m_names.begin(), m_names.end(), name);
    EXPECT_NE(position, m_names.end()) << name;
    return static_cast<uint32_t>(position - m_names.begin());
}

void FakeElfImage::setDynamicEntry(int64_t tag, uint64_t value)
{
    // The scan starts where the section was laid out, even after moveDynamicSection, which changes
    // only the address handed out. Of several entries with the tag, the first is changed.
    for (size_t offset = dynamicOffset;; offset += sizeof(Elf64_Dyn)) {
        Elf64_Dyn entry;
        std::memcpy(&entry, m_pages.at(offset), sizeof(entry));
        if (entry.d_tag == tag) {
            entry.d_un.d_val = value;
            m_pages.put(offset, entry);
            return;
        }
        if (entry.d_tag == DT_NULL) {
            ADD_FAILURE() << "no dynamic entry with tag " << tag;
            return;
        }
    }
}

void FakeElfImage::removeDynamicEntry(int64_t tag)
{
    // DT_NEEDED says nothing the look-up reads: the entry becomes one.
    for (size_t offset = dynamicOffset;; offset += sizeof(Elf64_Dyn)) {
        Elf64_Dyn entry;
        std::memcpy(&entry, m_pages.at(offset), sizeof(entry));
        if (entry.d_tag == tag) {
            // Replaced in place, since a DT_NULL here would end the table early and hide the
            // entries behind it.
            m_pages.put(offset, Elf64_Dyn { DT_NEEDED, { 1 } });
            return;
        }
        if (entry.d_tag == DT_NULL) {
            ADD_FAILURE() << "no dynamic entry with tag " << tag;
            return;
        }
    }
}

// Relies on the constructor's sort: a bucket stores only its first symbol, and its chain runs on
// through the following words up to one with the low bit set. With "a" as the only symbol, the
// hash 177670 sets bits 6 and 48 of Bloom word 0, bucket 1 holds index 1, and the chain word is
// 177671.
void FakeElfImage::layOutGnuHash(const std::vector<FakeSymbol>& symbols)
{
    // Header, bloom words, buckets, then one chain word per symbol from index 1 on.
    uint32_t header[4] { bucketCount, 1, bloomWords, bloomShift };
    std::memcpy(m_pages.at(hashOffset), header, sizeof(header));
    size_t bloomOffset = hashOffset + sizeof(header);
    size_t bucketsOffset = bloomOffset + bloomWords * sizeof(uint64_t);
    size_t chainOffset = bucketsOffset + bucketCount * sizeof(uint32_t);
    uint64_t bloom[bloomWords] {};
    uint32_t buckets[bucketCount] {};
    for (size_t i = 0; i < symbols.size(); ++i) {
        uint32_t hash = gnuHashOf(symbols[i].name);
        bloom[(hash / 64) % bloomWords] |= (uint64_t { 1 } << (hash % 64)) | (uint64_t { 1 } << ((hash >> bloomShift) % 64));
        uint32_t bucket = hash % bucketCount;
        // Zero can stand for an empty bucket because the null symbol at index 0 is never hashed.
        if (!buckets[bucket])
            buckets[bucket] = static_cast<uint32_t>(i + 1);
        bool last = i + 1 == symbols.size() || gnuHashOf(symbols[i + 1].name) % bucketCount != bucket;
        m_pages.put<uint32_t>(chainOffset + i * sizeof(uint32_t), (hash & ~1u) | (last ? 1 : 0));
    }
    std::memcpy(m_pages.at(bloomOffset), bloom, sizeof(bloom));
    std::memcpy(m_pages.at(bucketsOffset), buckets, sizeof(buckets));
    EXPECT_LE(chainOffset + symbols.size() * sizeof(uint32_t), symbolsOffset);
}

void FakeElfImage::layOutSysvHash(const std::vector<FakeSymbol>& symbols)
{
    uint32_t chainCount = static_cast<uint32_t>(symbols.size() + 1);
    uint32_t header[2] { bucketCount, chainCount };
    std::memcpy(m_pages.at(hashOffset), header, sizeof(header));
    size_t bucketsOffset = hashOffset + sizeof(header);
    size_t chainOffset = bucketsOffset + bucketCount * sizeof(uint32_t);
    std::vector<uint32_t> buckets(bucketCount), chain(chainCount);
    for (uint32_t index = 1; index < chainCount; ++index) {
        uint32_t bucket = sysvHashOf(symbols[index - 1].name) % bucketCount;
        // Each symbol goes in at the head of its bucket's chain, and 0 ends the chain, so no
        // sorting is needed. If symbols 1, 2 and 3 share a bucket, it holds 3 and the links lead
        // to 2, 1 and 0.
        chain[index] = buckets[bucket];
        buckets[bucket] = index;
    }
    std::memcpy(m_pages.at(bucketsOffset), buckets.data(), buckets.size() * sizeof(uint32_t));
    std::memcpy(m_pages.at(chainOffset), chain.data(), chain.size() * sizeof(uint32_t));
    EXPECT_LE(chainOffset + chain.size() * sizeof(uint32_t), symbolsOffset);
}

void FakeElfImage::appendDynamicEntry(int64_t tag, uint64_t value)
{
    // Two entries must fit before the hash table: the new one and the terminator that moves behind
    // it.
    for (size_t offset = dynamicOffset; offset + 2 * sizeof(Elf64_Dyn) <= hashOffset; offset += sizeof(Elf64_Dyn)) {
        Elf64_Dyn entry;
        std::memcpy(&entry, m_pages.at(offset), sizeof(entry));
        if (entry.d_tag == DT_NULL) {
            m_pages.put(offset, Elf64_Dyn { tag, { value } });
            m_pages.put(offset + sizeof(Elf64_Dyn), Elf64_Dyn { DT_NULL, { 0 } });
            return;
        }
    }
    ADD_FAILURE() << "no room for another dynamic entry";
}

void FakeElfImage::setRelocations(const std::vector<FakeRelocation>& general, const std::vector<FakeRelocation>& procedureLinkage)
{
    // Counts on across both tables, so slotAddress numbers the general relocations first and the
    // procedure linkage ones after them. A second call would write over these tables and append a
    // second set of entries.
    size_t slot = 0;
    size_t offset = spareOffset;
    auto layOut = [&](const std::vector<FakeRelocation>& relocations) {
        for (const FakeRelocation& relocation : relocations) {
            uint32_t symbol = relocation.symbol.empty() ? 0 : symbolIndex(relocation.symbol);
            size_t slotOffset = slotsOffset + slot++ * sizeof(uint64_t);
            m_pages.put(offset, Elf64_Rela { slotOffset, ELF64_R_INFO(symbol, relocation.type), relocation.addend });
            m_pages.put<uint64_t>(slotOffset, relocation.slotValue);
            offset += sizeof(Elf64_Rela);
        }
    };
    layOut(general);
    size_t procedureLinkageOffset = offset;
    layOut(procedureLinkage);
    EXPECT_LE(offset, slotsOffset);
    EXPECT_LE(slotsOffset + slot * sizeof(uint64_t), holeOffset);
    appendDynamicEntry(DT_RELA, pointerTo(spareOffset));
    appendDynamicEntry(DT_RELASZ, general.size() * sizeof(Elf64_Rela));
    appendDynamicEntry(DT_RELAENT, sizeof(Elf64_Rela));
    appendDynamicEntry(DT_JMPREL, pointerTo(procedureLinkageOffset));
    appendDynamicEntry(DT_PLTRELSZ, procedureLinkage.size() * sizeof(Elf64_Rela));
    appendDynamicEntry(DT_PLTREL, DT_RELA);
}
