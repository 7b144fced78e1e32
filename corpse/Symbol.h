#pragma once

#include "corpse/Address.h"
#include "corpse/BudgetedMemory.h"

#include <kiv/FastMalloc.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace Zor::Corpse {

class Memory;
class Snapshot;

// One exported name resolved in a snapshot's corpse, once, at construction. The walk over the dynamic linker's
// image list maps no more pages of the target than the snapshot's look-ups have left between them, so that a
// name found nowhere still ends soon, and so do all the names one caller asks.
class Symbol {
    KIV_MAKE_FAST_ALLOCATED;

public:
    // A null name is taken as the empty one, which resolves to nothing.
    Symbol(Snapshot&, const char* name);
    Symbol(const Symbol&) = delete;
    Symbol& operator=(const Symbol&) = delete;

    // As asked: on Mach-O the walk adds the leading underscore itself.
    const std::string& name() const { return m_name; }
    Address address() const { return m_address; }
    bool isValid() const { return static_cast<bool>(m_address); }

    // Pages the current look-up may still map; the walks below draw on it. lookUpName takes it from what the
    // snapshot's look-ups have left, and gives back what it did not spend.
    uint64_t readBudget() const { return m_readBudget.pages; }
    void setReadBudget(uint64_t pages) { m_readBudget = { pages, false }; }
    // Whether the look-up was refused a read for want of budget: its miss says nothing about the target.
    bool ranOutOfBudget() const { return m_readBudget.ranOut; }

    Address lookUpName(Snapshot&);
    // The walk over a 64-bit dyld_all_image_infos record at the given address; the first image that exports the
    // name gives the answer.
    Address lookUpInAllImageInfos(Memory&, Address allImageInfos, std::string_view exportName);
    // The look-up in the exports trie of the Mach-O image whose header is at the given address.
    Address resolveInImage(Memory&, Address imageHeader, std::string_view exportName);

private:
    Address lookUpWithBudget(Snapshot&);

    std::string m_name;
    Address m_address;
    ReadBudget m_readBudget;
};

} // namespace Zor::Corpse
