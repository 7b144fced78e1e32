#pragma once

#include "corpse/Address.h"
#include "corpse/CorpseMemory.h"

#include <cstdint>
#include <string_view>

namespace Zor::Corpse {

// The dynamic linker's list of loaded ELF images in the target: its r_debug record and the link_map chain from
// there. A name resolves in the first image of the chain that defines it, as dlsym's default search finds it.
// Every read is charged to the caller's read budget; a chain that loops back, runs past the image cap or into
// unmapped memory ends the walk.
class ElfImageList {
public:
    ElfImageList(Memory&, uint64_t& readBudget);
    ElfImageList(const ElfImageList&) = delete;
    ElfImageList& operator=(const ElfImageList&) = delete;

    // The address of the name, or 0 when no image defines it with an address a caller could use.
    Address lookUp(Address rDebug, std::string_view name);

private:
    Memory& m_memory;
    uint64_t& m_readBudget;
};

} // namespace Zor::Corpse
