/*
 * Asks the kernel where the corpse's dynamic linker keeps its image record and walks the image
 * list in the format reported. The walks take m_readBudget by reference, so what they spent and
 * whether they ran out can be read afterwards.
 */
#include "corpse/Symbol.h"

#include "corpse/CorpseMemory.h"
#include "corpse/CorpseSnapshot.h"
#include "corpse/ElfImageList.h"
#include "corpse/MachOImageList.h"

#include <mach/mach.h>

namespace Zor::Corpse {

Symbol::Symbol(Snapshot& snapshot, const char* name)
    : m_name(name ? name : "")
{
    if (!m_name.empty())
        lookUpName(snapshot);
}

Address Symbol::lookUpName(Snapshot& snapshot)
{
    // This return leaves m_answer and the budget as they were.
    if (!snapshot.isValid() || m_name.empty())
        return Address();
    setReadBudget(snapshot.symbolReadBudget());
    m_answer = lookUpWithBudget(snapshot);
    return m_answer.address;
}

SymbolAnswer Symbol::lookUpWithBudget(Snapshot& snapshot)
{
    task_dyld_info_data_t info {};
    mach_msg_type_number_t count = TASK_DYLD_INFO_COUNT;
    if (task_info(snapshot.corpsePort(), TASK_DYLD_INFO, reinterpret_cast<task_info_t>(&info), &count) != KERN_SUCCESS
        || !info.all_image_info_addr)
        return SymbolAnswer();
    Address allImageInfos(info.all_image_info_addr);
    switch (info.all_image_info_format) {
    case TASK_DYLD_ALL_IMAGE_INFO_64:
        // The name "malloc" is sought as "_malloc"; the temporary string lives until answer()
        // returns.
        return MachOImageList<Memory>(snapshot.memory(), *snapshot.m_symbolPages, m_readBudget).answer(allImageInfos, "_" + m_name);
    case TASK_DYLD_ALL_IMAGE_INFO_ELF:
        // ELF names carry no underscore.
        return ElfImageList<Memory>(snapshot.memory(), *snapshot.m_symbolPages, m_readBudget).answer(allImageInfos, m_name);
    default:
        return SymbolAnswer();
    }
}

// Like resolveInImage below, sets neither m_answer nor the budget, which setReadBudget must fill
// first. The list's own page cache dies with the call, so a second call reads the pages again.
Address Symbol::lookUpInAllImageInfos(Memory& memory, Address allImageInfos, std::string_view exportName)
{
    return MachOImageList<Memory>(memory, m_readBudget).lookUp(allImageInfos, exportName);
}

Address Symbol::resolveInImage(Memory& memory, Address imageHeader, std::string_view exportName)
{
    return MachOImageList<Memory>(memory, m_readBudget).resolveInImage(imageHeader, exportName);
}

} // namespace Zor::Corpse
