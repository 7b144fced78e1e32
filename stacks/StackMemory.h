// Words of a corpse's memory for the unwinder, read page by page through the snapshot's Memory. The pages a
// thread's unwind touches are few and touched again and again, so each is mapped once and kept while the
// unwinder lives; a page that cannot be read is remembered as such.
#pragma once

#include "corpse/CorpseMemory.h"

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace Zor::Stacks {

class StackMemory {
public:
    // Borrows the memory, which must outlive this.
    explicit StackMemory(Corpse::Memory&);

    std::optional<uint64_t> word(uint64_t address);
    // Copies size bytes at address; false when any of them cannot be read.
    bool read(uint64_t address, void* buffer, size_t size);

private:
    const uint8_t* page(uint64_t pageAddress);

    // Past this many pages the cache starts over, so that a hostile walk cannot hold the whole corpse mapped.
    static constexpr size_t maximumCachedPages = 4096;

    Corpse::Memory& m_memory;
    uint64_t m_pageSize;
    std::unordered_map<uint64_t, Corpse::Memory::Mapping> m_pages; // a failed page maps to an empty mapping
};

} // namespace Zor::Stacks
