#pragma once

#include "ScratchPages.h"

#include "corpse/Address.h"

#include <cstdint>
#include <string>

// An ELF image whose hash table a hostile target wrote to keep a look-up walking: every symbol is the name
// asked for, hidden by its version, and the chains never end.
//   - LoopingSysv: a SysV table claiming 2^24 chain slots, whose one bucket leads to a chain that links back
//     to its own start after loopLength entries;
//   - EndlessGnu: a GNU table whose one bucket leads to a chain of chainLength words that all match the name's
//     hash and none of which marks the chain's end.
// The string table lies below the symbol table, so that its place bounds nothing: only the walk's own limits
// end it.
class HostileElfImage {
public:
    enum class Kind { LoopingSysv, EndlessGnu };

    HostileElfImage(Kind, const std::string& name, uint32_t chainLength);
    HostileElfImage(const HostileElfImage&) = delete;
    HostileElfImage& operator=(const HostileElfImage&) = delete;

    Zor::Corpse::Address loadBias() const { return m_pages.address(0); }
    Zor::Corpse::Address dynamicSection() const { return m_pages.address(0); }

    static constexpr uint32_t sysvChainCount = 1u << 24;

private:
    static size_t pagesFor(uint32_t chainLength);

    ScratchPages m_pages;
};
