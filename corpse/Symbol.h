#pragma once

#include "corpse/Address.h"
#include "corpse/BudgetedMemory.h"
#include "corpse/SymbolAnswer.h"

#include <kiv/FastMalloc.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace Zor::Corpse {

class Memory;
class Snapshot;

// One exported name resolved in a snapshot's corpse, once, at construction. The walk over the dynamic linker's
// image list reads no more pages of the target than one name's budget allows, so that a name found nowhere
// still ends soon whatever the target's tables hold; it reads them through the snapshot's page cache, so that
// the names asked after it find the pages it read already copied.
class Symbol {
    KIV_MAKE_FAST_ALLOCATED;

public:
    // A null name is taken as the empty one, which resolves to nothing.
    Symbol(Snapshot&, const char* name);
    Symbol(const Symbol&) = delete;
    Symbol& operator=(const Symbol&) = delete;

    // As asked: on Mach-O the walk adds the leading underscore itself.
    const std::string& name() const { return m_name; }
    Address address() const { return m_answer.address; }
    bool isValid() const { return static_cast<bool>(m_answer.address); }
    // The address, or why there is none.
    const SymbolAnswer& answer() const { return m_answer; }

    // Pages the current look-up may still read; the walks below draw on it. lookUpName sets it to the budget the
    // snapshot gives each name.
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
    SymbolAnswer lookUpWithBudget(Snapshot&);

    std::string m_name;
    SymbolAnswer m_answer;
    ReadBudget m_readBudget;
};

} // namespace Zor::Corpse
