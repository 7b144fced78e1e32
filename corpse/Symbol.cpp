#include "corpse/Symbol.h"

#include "corpse/BudgetedMemory.h"
#include "corpse/CorpseMemory.h"
#include "corpse/CorpseSnapshot.h"
#include "corpse/ElfImageList.h"
#include "corpse/ExportsTrie.h"
#include "corpse/SymbolLimits.h"

#include <mach-o/dyld_images.h>
#include <mach-o/loader.h>
#include <mach/mach.h>

#include <cstring>

namespace Zor::Corpse {

namespace {

// The segment name is NUL-padded to 16 bytes, and not terminated when it fills them.
bool segmentNameIs(const char (&segname)[16], std::string_view name)
{
    return std::string_view(segname, strnlen(segname, sizeof(segname))) == name;
}

// Load commands lie at any offset of the area; they are copied out rather than read in place.
template<typename Command> Command commandAt(std::span<const uint8_t> commands, size_t offset)
{
    Command command;
    std::memcpy(&command, commands.data() + offset, sizeof(Command));
    return command;
}

} // namespace

Symbol::Symbol(Snapshot& snapshot, const char* name)
    : m_name(name ? name : "")
{
    if (!m_name.empty())
        m_address = lookUpName(snapshot);
}

Address Symbol::lookUpName(Snapshot& snapshot)
{
    if (!snapshot.isValid() || m_name.empty())
        return Address();
    setReadBudget(snapshot.symbolReadBudget());
    Address address = lookUpWithBudget(snapshot);
    snapshot.setSymbolReadBudget(m_readBudget.pages);
    return address;
}

Address Symbol::lookUpWithBudget(Snapshot& snapshot)
{
    std::string exportName = "_" + m_name;

    task_dyld_info_data_t info {};
    mach_msg_type_number_t count = TASK_DYLD_INFO_COUNT;
    if (task_info(snapshot.corpsePort(), TASK_DYLD_INFO, reinterpret_cast<task_info_t>(&info), &count) != KERN_SUCCESS
        || !info.all_image_info_addr)
        return Address();
    Address allImageInfos(info.all_image_info_addr);
    switch (info.all_image_info_format) {
    case TASK_DYLD_ALL_IMAGE_INFO_64:
        return lookUpInAllImageInfos(snapshot.memory(), allImageInfos, exportName);
    case TASK_DYLD_ALL_IMAGE_INFO_ELF:
        // ELF names carry no underscore.
        return ElfImageList<Memory>(snapshot.memory(), m_readBudget).lookUp(allImageInfos, m_name);
    default:
        return Address();
    }
}

Address Symbol::lookUpInAllImageInfos(Memory& memory, Address allImageInfos, std::string_view exportName)
{
    static_assert(sizeof(dyld_all_image_infos) == 368 && sizeof(dyld_image_info) == 24);
    BudgetedMemory<Memory> budgeted(memory, m_readBudget);
    uint32_t imageCount;
    Address imageArray;
    {
        auto record = budgeted.ptr<dyld_all_image_infos>(allImageInfos);
        if (!record)
            return Address();
        imageCount = (*record)->infoArrayCount;
        imageArray = Address(reinterpret_cast<uintptr_t>((*record)->infoArray));
    }
    if (!imageCount || imageCount > SymbolLimits::maximumImageCount || !imageArray)
        return Address();
    auto images = budgeted.span<dyld_image_info>(imageArray, imageCount);
    if (!images)
        return Address();
    for (const dyld_image_info& image : *images) {
        if (Address address = resolveInImage(memory, Address(reinterpret_cast<uintptr_t>(image.imageLoadAddress)), exportName))
            return address;
    }
    return Address();
}

Address Symbol::resolveInImage(Memory& memory, Address imageHeader, std::string_view exportName)
{
    BudgetedMemory<Memory> budgeted(memory, m_readBudget);
    uint32_t commandCount;
    uint32_t commandsSize;
    {
        auto header = budgeted.ptr<mach_header_64>(imageHeader);
        if (!header || (*header)->magic != MH_MAGIC_64 || (*header)->sizeofcmds > maximumLoadCommandsSize)
            return Address();
        commandCount = (*header)->ncmds;
        commandsSize = (*header)->sizeofcmds;
    }
    // The area follows the 32-byte header.
    auto commands = budgeted.span<uint8_t>(imageHeader + sizeof(mach_header_64), commandsSize);
    if (!commands || !commandCount)
        return Address();

    bool sawText = false;
    bool sawLinkEdit = false;
    uint64_t textAddress = 0;
    uint64_t linkEditAddress = 0;
    uint64_t linkEditFileOffset = 0;
    uint64_t linkEditFileSize = 0;
    uint64_t trieOffset = 0;
    uint64_t trieSize = 0;
    size_t offset = 0;
    for (uint32_t walked = 0; walked < commandCount; ++walked) {
        size_t remaining = commandsSize - offset;
        if (remaining < sizeof(load_command))
            break;
        auto command = commandAt<load_command>(*commands, offset);
        if (command.cmdsize < sizeof(load_command) || command.cmdsize > remaining)
            break;
        size_t available = command.cmdsize;
        if (command.cmd == LC_SEGMENT_64 && available >= sizeof(segment_command_64)) {
            auto segment = commandAt<segment_command_64>(*commands, offset);
            if (segmentNameIs(segment.segname, SEG_TEXT)) {
                sawText = true;
                textAddress = segment.vmaddr;
            } else if (segmentNameIs(segment.segname, SEG_LINKEDIT)) {
                sawLinkEdit = true;
                linkEditAddress = segment.vmaddr;
                linkEditFileOffset = segment.fileoff;
                linkEditFileSize = segment.filesize;
            }
        } else if ((command.cmd == LC_DYLD_INFO || command.cmd == LC_DYLD_INFO_ONLY) && available >= sizeof(dyld_info_command)) {
            auto info = commandAt<dyld_info_command>(*commands, offset);
            trieOffset = info.export_off;
            trieSize = info.export_size;
        } else if (command.cmd == LC_DYLD_EXPORTS_TRIE && available >= sizeof(linkedit_data_command)) {
            auto data = commandAt<linkedit_data_command>(*commands, offset);
            trieOffset = data.dataoff;
            trieSize = data.datasize;
        }
        offset += command.cmdsize;
    }

    // The trie must lie wholly inside the link-edit segment's extent in the file.
    if (!sawText || !sawLinkEdit || !trieSize || trieSize > maximumExportsTrieSize || trieOffset < linkEditFileOffset
        || linkEditFileSize < trieOffset - linkEditFileOffset
        || linkEditFileSize - (trieOffset - linkEditFileOffset) < trieSize)
        return Address();

    // The header's address less the text segment's is the image's slide: one formula for images of the shared
    // cache and images loaded from their own files.
    Address trieAddress = imageHeader - textAddress + linkEditAddress + (trieOffset - linkEditFileOffset);
    auto trie = budgeted.span<uint8_t>(trieAddress, trieSize);
    if (!trie)
        return Address();
    auto found = ExportsTrie::lookUp(*trie, exportName);
    if (!found)
        return Address();
    if (found->kind == ExportsTrie::Kind::Absolute)
        return Address(found->value);
    return imageHeader + found->value;
}

} // namespace Zor::Corpse
