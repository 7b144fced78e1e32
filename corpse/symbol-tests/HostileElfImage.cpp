/*
 * Builds an ELF image whose one hash bucket leads into a chain without an end, to test that a
 * look-up stops by itself. Layout works out where each table goes from the chain length, once to
 * size the pages and once more to fill them. The constructor writes identical hidden symbols, then
 * the hash table of the chosen kind, and last the dynamic section with absolute addresses.
 */
#include "HostileElfImage.h"

#include "FakeElfImage.h"

#include <elf.h>

#include <cstring>

namespace {

// The first page holds the dynamic section and the strings; the hash table, the symbols and their versions
// follow, each from a page of its own.
constexpr size_t stringsOffset = 0x800;

size_t roundToPage(size_t bytes)
{
    return (bytes + ScratchPages::pageSize() - 1) / ScratchPages::pageSize() * ScratchPages::pageSize();
}

struct Layout {
    // Each member is computed from those declared before it, so their order matters. The 64 bytes
    // leave room for either table's header, buckets and Bloom word. With 4096-byte pages and a
    // chain of 1000, the hash table starts at 4096, the symbols at 8192, the versions at 32768,
    // and the end is 36864: nine pages.
    explicit Layout(uint32_t chainLength)
        : symbolCount(chainLength + 1)
        , hash(ScratchPages::pageSize())
        , symbols(hash + roundToPage(64 + symbolCount * sizeof(uint32_t)))
        , versions(symbols + roundToPage(symbolCount * sizeof(Elf64_Sym)))
        , end(versions + roundToPage(symbolCount * sizeof(Elf64_Half)))
    {
    }
    size_t symbolCount;
    size_t hash;
    size_t symbols;
    size_t versions;
    size_t end;
};

} // namespace

size_t HostileElfImage::pagesFor(uint32_t chainLength)
{
    return Layout(chainLength).end / ScratchPages::pageSize();
}

HostileElfImage::HostileElfImage(Kind kind, const std::string& name, uint32_t chainLength)
    : m_pages(pagesFor(chainLength))
{
    Layout layout(chainLength);
    // The byte before the name stays zero as the empty string. The name and its terminator have to
    // fit in the rest of the first page.
    std::memcpy(m_pages.at(stringsOffset + 1), name.c_str(), name.size() + 1);
    for (size_t index = 1; index < layout.symbolCount; ++index) {
        Elf64_Sym symbol {};
        symbol.st_name = 1;
        symbol.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
        symbol.st_shndx = 1;
        symbol.st_value = 0x10;
        m_pages.put(layout.symbols + index * sizeof(Elf64_Sym), symbol);
        m_pages.put<Elf64_Half>(layout.versions + index * sizeof(Elf64_Half), 0x8000 | 2);
    }

    if (kind == Kind::LoopingSysv) {
        uint32_t header[3] { 1, sysvChainCount, 1 }; // one bucket, leading to symbol 1
        std::memcpy(m_pages.at(layout.hash), header, sizeof(header));
        // Slot 0 stays zero; each other slot names the next and the last goes back to 1, so a
        // length of 3 walks 1, 2, 3, 1.
        size_t chain = layout.hash + 3 * sizeof(uint32_t);
        for (uint32_t index = 1; index <= chainLength; ++index)
            m_pages.put<uint32_t>(chain + index * sizeof(uint32_t), index == chainLength ? 1 : index + 1);
    } else {
        uint32_t header[4] { 1, 1, 1, 0 }; // one bucket, symbols from 1, one Bloom word, no shift
        std::memcpy(m_pages.at(layout.hash), header, sizeof(header));
        // A Bloom word of all ones turns no name away, so the look-up has to enter the chain.
        m_pages.put<uint64_t>(layout.hash + 16, ~uint64_t { 0 });
        m_pages.put<uint32_t>(layout.hash + 24, 1);
        size_t chain = layout.hash + 28;
        for (uint32_t index = 1; index <= chainLength; ++index)
            m_pages.put<uint32_t>(chain + (index - 1) * sizeof(uint32_t), gnuHashOf(name) & ~1u);
    }

    Elf64_Dyn entries[] {
        { kind == Kind::LoopingSysv ? DT_HASH : DT_GNU_HASH, { m_pages.address(layout.hash).value() } },
        { DT_STRTAB, { m_pages.address(stringsOffset).value() } },
        { DT_SYMTAB, { m_pages.address(layout.symbols).value() } },
        { DT_STRSZ, { name.size() + 2 } },
        { DT_SYMENT, { sizeof(Elf64_Sym) } },
        { DT_VERSYM, { m_pages.address(layout.versions).value() } },
        { DT_NULL, { 0 } },
    };
    std::memcpy(m_pages.at(0), entries, sizeof(entries));
}
