#pragma once

#include "corpse/Address.h"
#include "corpse/BudgetedMemory.h"
#include "corpse/CorpseMemory.h"
#include "corpse/ExportsTrie.h"
#include "corpse/PageCache.h"
#include "corpse/SymbolAnswer.h"
#include "corpse/SymbolLimits.h"

#include <mach-o/dyld_images.h>
#include <mach-o/loader.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace Zor::Corpse {

// The dynamic linker's list of loaded Mach-O images in the target: its all-image-infos record, the image array,
// and in each image the header, the load commands and the exports trie they locate. The first image whose trie
// exports the name gives the answer. Every read is charged to the caller's read budget, and no image may spend
// more than its share of it; an image that its share stopped is passed over, and when no later image exports the
// name, the look-up gave up there.
template<typename Reader> class MachOImageList {
public:
    // Reads through the page cache given, or through one of the list's own.
    MachOImageList(Reader&, PageCache&, ReadBudget&);
    MachOImageList(Reader&, ReadBudget&);
    MachOImageList(const MachOImageList&) = delete;
    MachOImageList& operator=(const MachOImageList&) = delete;

    // The walk over a 64-bit dyld_all_image_infos record at the given address.
    SymbolAnswer answer(Address allImageInfos, std::string_view exportName);
    Address lookUp(Address allImageInfos, std::string_view exportName) { return answer(allImageInfos, exportName).address; }
    // The look-up in the exports trie of the image whose header is at the given address.
    Address resolveInImage(Address imageHeader, std::string_view exportName);

private:
    Address resolveInImage(BudgetedMemory<Reader>&, Address imageHeader, std::string_view exportName);
    Address resolveInImage(Address imageHeader, std::string_view exportName, ShareSpent&);
    SymbolAnswer gaveUp(std::optional<Address> imagePath, uint64_t pages);

    // The segment name is NUL-padded to 16 bytes, and not terminated when it fills them.
    static bool segmentNameIs(const char (&segname)[16], std::string_view name)
    {
        return std::string_view(segname, strnlen(segname, sizeof(segname))) == name;
    }

    // Load commands lie at any offset of the area; they are copied out rather than read in place.
    template<typename Command> static Command commandAt(std::span<const uint8_t> commands, size_t offset)
    {
        Command command;
        std::memcpy(&command, commands.data() + offset, sizeof(Command));
        return command;
    }

    std::unique_ptr<PageCache> m_ownPages;
    Reader& m_reader;
    PageCache& m_pages;
    ReadBudget& m_budget;
};

extern template class MachOImageList<Memory>;

template<typename Reader>
MachOImageList<Reader>::MachOImageList(Reader& reader, PageCache& pages, ReadBudget& budget)
    : m_reader(reader)
    , m_pages(pages)
    , m_budget(budget)
{
}

template<typename Reader>
MachOImageList<Reader>::MachOImageList(Reader& reader, ReadBudget& budget)
    : m_ownPages(std::make_unique<PageCache>(Reader::pageSize(), SymbolLimits::keptPages))
    , m_reader(reader)
    , m_pages(*m_ownPages)
    , m_budget(budget)
{
}

template<typename Reader> SymbolAnswer MachOImageList<Reader>::answer(Address allImageInfos, std::string_view exportName)
{
    static_assert(sizeof(dyld_all_image_infos) == 368 && sizeof(dyld_image_info) == 24);
    BudgetedMemory<Reader> memory(m_reader, m_pages, m_budget);
    uint64_t budgetBefore = m_budget.pages;
    auto listGaveUp = [&] { return m_budget.ranOut ? gaveUp(std::nullopt, budgetBefore - m_budget.pages) : SymbolAnswer(); };
    uint32_t imageCount;
    Address imageArray;
    {
        auto record = memory.template ptr<dyld_all_image_infos>(allImageInfos);
        if (!record)
            return listGaveUp();
        imageCount = (*record)->infoArrayCount;
        imageArray = Address(reinterpret_cast<uintptr_t>((*record)->infoArray));
    }
    if (!imageCount || imageCount > SymbolLimits::maximumImageCount || !imageArray)
        return SymbolAnswer();
    auto images = memory.template span<dyld_image_info>(imageArray, imageCount);
    if (!images)
        return listGaveUp();
    std::optional<SymbolAnswer> gaveUpFirst;
    for (const dyld_image_info& image : *images) {
        ShareSpent spent;
        if (Address address = resolveInImage(Address(reinterpret_cast<uintptr_t>(image.imageLoadAddress)), exportName, spent))
            return SymbolAnswer::found(address);
        if (spent.ranOut && !gaveUpFirst)
            gaveUpFirst = gaveUp(Address(reinterpret_cast<uintptr_t>(image.imageFilePath)), spent.pages);
    }
    return gaveUpFirst.value_or(SymbolAnswer());
}

template<typename Reader> Address MachOImageList<Reader>::resolveInImage(Address imageHeader, std::string_view exportName)
{
    ShareSpent spent;
    return resolveInImage(imageHeader, exportName, spent);
}

template<typename Reader> Address MachOImageList<Reader>::resolveInImage(Address imageHeader, std::string_view exportName, ShareSpent& spent)
{
    return withBudgetShare(m_reader, m_pages, m_budget, SymbolLimits::readBudgetPagesPerImage, spent,
        [&](BudgetedMemory<Reader>& memory) { return resolveInImage(memory, imageHeader, exportName); });
}

// The image is named by the path the image array gives it, read outside the look-up's budget, which may be
// spent, within a small one of its own; without an image, the list itself gave up.
template<typename Reader> SymbolAnswer MachOImageList<Reader>::gaveUp(std::optional<Address> imagePath, uint64_t pages)
{
    if (!imagePath)
        return SymbolAnswer::gaveUp("the list of images", pages);
    ReadBudget pathBudget { SymbolLimits::maximumImageNameLength / Reader::pageSize() + 2 };
    BudgetedMemory<Reader> memory(m_reader, m_pages, pathBudget);
    std::optional<std::string> path;
    if (*imagePath)
        path = memory.string(*imagePath, SymbolLimits::maximumImageNameLength);
    return SymbolAnswer::gaveUp(path && !path->empty() ? std::move(*path) : "an image without a name", pages);
}

template<typename Reader>
Address MachOImageList<Reader>::resolveInImage(BudgetedMemory<Reader>& memory, Address imageHeader, std::string_view exportName)
{
    uint32_t commandCount;
    uint32_t commandsSize;
    {
        auto header = memory.template ptr<mach_header_64>(imageHeader);
        if (!header || (*header)->magic != MH_MAGIC_64 || (*header)->sizeofcmds > SymbolLimits::maximumLoadCommandsSize)
            return Address();
        commandCount = (*header)->ncmds;
        commandsSize = (*header)->sizeofcmds;
    }
    // The area follows the 32-byte header.
    auto commands = memory.template span<uint8_t>(imageHeader + sizeof(mach_header_64), commandsSize);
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
    std::span<const uint8_t> area = *commands;
    for (uint32_t walked = 0; walked < commandCount; ++walked) {
        size_t remaining = commandsSize - offset;
        if (remaining < sizeof(load_command))
            break;
        auto command = commandAt<load_command>(area, offset);
        if (command.cmdsize < sizeof(load_command) || command.cmdsize > remaining)
            break;
        size_t available = command.cmdsize;
        if (command.cmd == LC_SEGMENT_64 && available >= sizeof(segment_command_64)) {
            auto segment = commandAt<segment_command_64>(area, offset);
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
            auto info = commandAt<dyld_info_command>(area, offset);
            trieOffset = info.export_off;
            trieSize = info.export_size;
        } else if (command.cmd == LC_DYLD_EXPORTS_TRIE && available >= sizeof(linkedit_data_command)) {
            auto data = commandAt<linkedit_data_command>(area, offset);
            trieOffset = data.dataoff;
            trieSize = data.datasize;
        }
        offset += command.cmdsize;
    }

    // The trie must lie wholly inside the link-edit segment's extent in the file.
    if (!sawText || !sawLinkEdit || !trieSize || trieSize > SymbolLimits::maximumExportsTrieSize
        || trieOffset < linkEditFileOffset || linkEditFileSize < trieOffset - linkEditFileOffset
        || linkEditFileSize - (trieOffset - linkEditFileOffset) < trieSize)
        return Address();

    // The header's address less the text segment's is the image's slide: one formula for images of the shared
    // cache and images loaded from their own files.
    Address trieAddress = imageHeader - textAddress + linkEditAddress + (trieOffset - linkEditFileOffset);
    auto trie = memory.template span<uint8_t>(trieAddress, trieSize);
    if (!trie)
        return Address();
    auto found = ExportsTrie::lookUp(std::span<const uint8_t>(*trie), exportName);
    if (!found)
        return Address();
    if (found->kind == ExportsTrie::Kind::Absolute)
        return Address(found->value);
    return imageHeader + found->value;
}

} // namespace Zor::Corpse
