#pragma once

#include "corpse/Address.h"
#include "corpse/BudgetedMemory.h"
#include "corpse/CorpseMemory.h"
#include "corpse/ElfImage.h"
#include "corpse/PageCache.h"
#include "corpse/SymbolAnswer.h"
#include "corpse/SymbolLimits.h"

#include <kiv/HashSet.h>

#include <link.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Zor::Corpse {

// The dynamic linker's list of loaded ELF images in the target: its r_debug record and the link_map chain from
// there. A name resolves in the first image of the chain that defines it, as dlsym's default search finds it,
// except that the vDSO is searched last: the dynamic linker lists it second, after the program, but leaves it
// out of the search dlsym makes, so that the C library's clock_gettime is the one a caller gets, not the vDSO's.
// An indirect function answers what its resolver chose, as the process's relocations recorded it: the slot of
// its own image's R_X86_64_IRELATIVE relocation for the resolver, or else a slot that another image's
// R_X86_64_GLOB_DAT or R_X86_64_JUMP_SLOT relocation of the name, of the definition's version, had bound.
// Every read is charged to the caller's read budget, and no image may spend more than its share of it; a chain
// that loops back, runs past the image cap or into unmapped memory ends the walk. An image that a bound stopped
// is passed over, as one that defines nothing; when no image defines the name, the look-up gave up there rather
// than found nothing.
template<typename Reader> class ElfImageList {
public:
    // Reads through the page cache given, or through one of the list's own.
    ElfImageList(Reader&, PageCache&, ReadBudget&);
    ElfImageList(Reader&, ReadBudget&);
    ElfImageList(const ElfImageList&) = delete;
    ElfImageList& operator=(const ElfImageList&) = delete;

    SymbolAnswer answer(Address rDebug, std::string_view name);
    // The address of the name, or 0 when no image defines it with an address a caller could use.
    Address lookUp(Address rDebug, std::string_view name) { return answer(rDebug, name).address; }

private:
    struct Image {
        Address entry;
        Address loadBias;
        Address dynamicSection;
        Address name;
    };
    struct Definition {
        // Found, or the kind of a definition without an address.
        SymbolAnswer::Kind kind;
        Address address;
        bool inVirtualDynamicSharedObject;
        // An indirect function without an address: the version references to it name.
        std::optional<std::string> unresolvedIndirectVersion;
    };
    // Where the look-up first gave up: the image (none for the list itself) and what it had spent there.
    struct GiveUp {
        std::optional<Image> image;
        uint64_t pages;
    };

    std::optional<Definition> lookUpInImage(const Image&, std::string_view name);
    std::optional<Address> boundInImage(const Image&, std::string_view name, std::string_view version);
    template<typename Walk> auto withImageShare(const Image&, Walk&&);
    SymbolAnswer gaveUp(const GiveUp&, Address firstImage);

    // The name the kernel gives the image it maps into every process for the calls that need no system call.
    static constexpr std::string_view virtualDynamicSharedObjectName = "linux-vdso.so.1";

    std::unique_ptr<PageCache> m_ownPages;
    Reader& m_reader;
    PageCache& m_pages;
    ReadBudget& m_budget;
    std::optional<GiveUp> m_gaveUp;
};

extern template class ElfImageList<Memory>;

template<typename Reader>
ElfImageList<Reader>::ElfImageList(Reader& reader, PageCache& pages, ReadBudget& budget)
    : m_reader(reader)
    , m_pages(pages)
    , m_budget(budget)
{
}

template<typename Reader>
ElfImageList<Reader>::ElfImageList(Reader& reader, ReadBudget& budget)
    : m_ownPages(std::make_unique<PageCache>(Reader::pageSize(), SymbolLimits::keptPages))
    , m_reader(reader)
    , m_pages(*m_ownPages)
    , m_budget(budget)
{
}

template<typename Reader> SymbolAnswer ElfImageList<Reader>::answer(Address rDebug, std::string_view name)
{
    m_gaveUp.reset();
    BudgetedMemory<Reader> memory(m_reader, m_pages, m_budget);
    uint64_t budgetBefore = m_budget.pages;
    if (!rDebug || rDebug.value() % alignof(r_debug))
        return SymbolAnswer();
    auto record = memory.template ptr<r_debug>(rDebug);
    if (!record)
        return m_budget.ranOut ? gaveUp({ std::nullopt, budgetBefore - m_budget.pages }, Address()) : SymbolAnswer();
    Address next(reinterpret_cast<uintptr_t>((*record)->r_map));
    Address firstImage = next;

    // A clobbered chain may point back at an image already walked: the visited set ends it there.
    HashSet<Address> visited;
    std::optional<Address> inVirtualDynamicSharedObject;
    // A definition with no one address (an indirect function) gives way to the vDSO's alone: the C library's
    // resolvers for the names the vDSO defines too (time, gettimeofday) choose the vDSO's. Otherwise what other
    // images were bound to decides, and every image walked may hold such a reference.
    std::optional<Definition> withoutAddress;
    std::vector<Image> walked;
    uint32_t images = 0;
    for (; next && images < SymbolLimits::maximumImageCount; ++images) {
        if (next.value() % alignof(link_map) || !visited.add(next).isNewEntry)
            break;
        auto entry = memory.template ptr<link_map>(next);
        if (!entry) {
            if (m_budget.ranOut && !m_gaveUp)
                m_gaveUp = GiveUp { std::nullopt, budgetBefore - m_budget.pages };
            break;
        }
        Image image { next, Address((*entry)->l_addr), Address(reinterpret_cast<uintptr_t>((*entry)->l_ld)),
            Address(reinterpret_cast<uintptr_t>((*entry)->l_name)) };
        walked.push_back(image);
        auto found = lookUpInImage(image, name);
        if (found && found->inVirtualDynamicSharedObject) {
            if (!inVirtualDynamicSharedObject)
                inVirtualDynamicSharedObject = found->address;
        } else if (found && !withoutAddress) {
            if (found->kind == SymbolAnswer::Kind::Found)
                return SymbolAnswer::found(found->address);
            withoutAddress = std::move(found);
        }
        if (withoutAddress && inVirtualDynamicSharedObject)
            break;
        next = Address(reinterpret_cast<uintptr_t>((*entry)->l_next));
    }
    // Images past the cap were not searched.
    if (next && images == SymbolLimits::maximumImageCount && !m_gaveUp)
        m_gaveUp = GiveUp { std::nullopt, budgetBefore - m_budget.pages };
    if (inVirtualDynamicSharedObject)
        return SymbolAnswer::found(*inVirtualDynamicSharedObject);
    if (withoutAddress && withoutAddress->unresolvedIndirectVersion) {
        for (const Image& image : walked) {
            if (auto bound = boundInImage(image, name, *withoutAddress->unresolvedIndirectVersion))
                return SymbolAnswer::found(*bound);
        }
    }
    if (withoutAddress)
        return SymbolAnswer::withoutAddress(withoutAddress->kind);
    return m_gaveUp ? gaveUp(*m_gaveUp, firstImage) : SymbolAnswer();
}

// The image is named as the dynamic linker lists it: the program comes first, with no name of its own there. The
// name is read outside the look-up's budget, which may be spent, within a small one of its own.
template<typename Reader> SymbolAnswer ElfImageList<Reader>::gaveUp(const GiveUp& where, Address firstImage)
{
    if (!where.image)
        return SymbolAnswer::gaveUp("the list of images", where.pages);
    ReadBudget nameBudget { SymbolLimits::maximumImageNameLength / Reader::pageSize() + 2 };
    BudgetedMemory<Reader> memory(m_reader, m_pages, nameBudget);
    std::optional<std::string> path;
    if (where.image->name)
        path = memory.string(where.image->name, SymbolLimits::maximumImageNameLength);
    if (path && !path->empty())
        return SymbolAnswer::gaveUp(std::move(*path), where.pages);
    return SymbolAnswer::gaveUp(where.image->entry == firstImage ? "the program" : "an image without a name", where.pages);
}

template<typename Reader>
template<typename Walk>
auto ElfImageList<Reader>::withImageShare(const Image& entry, Walk&& walk)
{
    ShareSpent spent;
    bool limitReached = false;
    auto result = withBudgetShare(m_reader, m_pages, m_budget, SymbolLimits::readBudgetPagesPerImage, spent, [&](BudgetedMemory<Reader>& memory) {
        ElfImage<Reader> image(memory, entry.loadBias, entry.dynamicSection);
        auto found = walk(image);
        limitReached = image.limitReached();
        return found;
    });
    if ((spent.ranOut || limitReached) && !m_gaveUp)
        m_gaveUp = GiveUp { entry, spent.pages };
    return result;
}

template<typename Reader>
auto ElfImageList<Reader>::lookUpInImage(const Image& entry, std::string_view name) -> std::optional<Definition>
{
    return withImageShare(entry, [&](ElfImage<Reader>& image) {
        std::optional<Definition> found;
        auto address = image.lookUp(name);
        if (!address)
            return found;
        SymbolAnswer::Kind kind = SymbolAnswer::Kind::Found;
        if (image.foundUnresolvedIndirectFunction())
            kind = SymbolAnswer::Kind::IndirectFunction;
        else if (image.foundThreadLocal())
            kind = SymbolAnswer::Kind::ThreadLocal;
        found = Definition { kind, *address, image.isNamed(virtualDynamicSharedObjectName), image.unresolvedIndirectFunctionVersion() };
        return found;
    });
}

template<typename Reader>
std::optional<Address> ElfImageList<Reader>::boundInImage(const Image& entry, std::string_view name, std::string_view version)
{
    return withImageShare(entry, [&](ElfImage<Reader>& image) { return image.boundAddress(name, version); });
}

} // namespace Zor::Corpse
