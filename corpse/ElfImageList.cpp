#include "corpse/ElfImageList.h"

#include "corpse/BudgetedMemory.h"
#include "corpse/ElfImage.h"
#include "corpse/Symbol.h"

#include <kiv/HashSet.h>

#include <link.h>
#include <memory>

namespace Zor::Corpse {

ElfImageList::ElfImageList(Memory& memory, uint64_t& readBudget)
    : m_memory(memory)
    , m_readBudget(readBudget)
{
}

Address ElfImageList::lookUp(Address rDebug, std::string_view name)
{
    BudgetedMemory memory(m_memory, m_readBudget);
    if (!rDebug || rDebug.value() % alignof(r_debug))
        return Address();
    // The record stays mapped through the walk, and each entry until the next is mapped: entries often share a
    // page with the record or with each other, and a page still mapped is not mapped again.
    auto record = memory.ptr<r_debug>(rDebug);
    if (!record)
        return Address();
    Address next(reinterpret_cast<uintptr_t>((*record)->r_map));
    std::unique_ptr<Memory::Ptr<link_map>> previous;

    // A clobbered chain may point back at an image already walked: the visited set ends it there.
    HashSet<Address> visited;
    for (uint32_t images = 0; next && images < Symbol::maximumImageCount; ++images) {
        if (next.value() % alignof(link_map) || !visited.add(next).isNewEntry)
            break;
        auto entry = memory.ptr<link_map>(next);
        if (!entry)
            break;
        ElfImage image(memory, Address((*entry)->l_addr), Address(reinterpret_cast<uintptr_t>((*entry)->l_ld)));
        if (auto address = image.lookUp(name))
            return *address;
        next = Address(reinterpret_cast<uintptr_t>((*entry)->l_next));
        previous = std::make_unique<Memory::Ptr<link_map>>(std::move(*entry));
    }
    return Address();
}

} // namespace Zor::Corpse
