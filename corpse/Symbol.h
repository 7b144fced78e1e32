#pragma once

#include "corpse/Address.h"

#include <kiv/FastMalloc.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace Zor::Corpse {

class Memory;
class Snapshot;

// One exported name resolved in a snapshot's corpse, once, at construction. The walk over the dynamic linker's
// image list maps at most a fixed number of bytes of the target, so that a name found nowhere still ends soon.
class Symbol {
    KIV_MAKE_FAST_ALLOCATED;

public:
    static constexpr uint64_t readBudgetPerLookUp = 0x10000000;
    static constexpr uint32_t maximumImageCount = 0x4000;
    static constexpr uint32_t maximumLoadCommandsSize = 0x20000;
    static constexpr uint32_t maximumExportsTrieSize = 0x1000000;

    // A null name is taken as the empty one, which resolves to nothing.
    Symbol(Snapshot&, const char* name);
    Symbol(const Symbol&) = delete;
    Symbol& operator=(const Symbol&) = delete;

    // As asked: on Mach-O the walk adds the leading underscore itself.
    const std::string& name() const { return m_name; }
    Address address() const { return m_address; }
    bool isValid() const { return static_cast<bool>(m_address); }

    // What the current look-up may still map; the walks below draw on it. lookUpName sets it afresh.
    uint64_t readBudget() const { return m_readBudget; }
    void setReadBudget(uint64_t bytes) { m_readBudget = bytes; }

    Address lookUpName(Snapshot&);
    // The walk over a 64-bit dyld_all_image_infos record at the given address; the first image that exports the
    // name gives the answer.
    Address lookUpInAllImageInfos(Memory&, Address allImageInfos, std::string_view exportName);
    // The look-up in the exports trie of the Mach-O image whose header is at the given address.
    Address resolveInImage(Memory&, Address imageHeader, std::string_view exportName);

private:
    std::string m_name;
    Address m_address;
    uint64_t m_readBudget { 0 };
};

} // namespace Zor::Corpse
