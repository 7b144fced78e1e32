#pragma once

#include "corpse/Address.h"
#include "corpse/BudgetedMemory.h"
#include "corpse/CorpseMemory.h"
#include "corpse/ElfImage.h"
#include "corpse/SymbolLimits.h"

#include <kiv/HashSet.h>

#include <link.h>

#include <cstdint>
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
// that loops back, runs past the image cap or into unmapped memory ends the walk.
template<typename Reader> class ElfImageList {
public:
    ElfImageList(Reader&, ReadBudget&);
    ElfImageList(const ElfImageList&) = delete;
    ElfImageList& operator=(const ElfImageList&) = delete;

    // The address of the name, or 0 when no image defines it with an address a caller could use.
    Address lookUp(Address rDebug, std::string_view name);

private:
    struct Image {
        Address loadBias;
        Address dynamicSection;
    };
    struct Definition {
        Address address;
        bool inVirtualDynamicSharedObject;
        // An indirect function without an address: the version references to it name.
        std::optional<std::string> unresolvedIndirectVersion;
    };
    std::optional<Definition> lookUpInImage(const Image&, std::string_view name);
    std::optional<Address> boundInImage(const Image&, std::string_view name, std::string_view version);
    template<typename Walk> auto withImageShare(const Image&, Walk&&);

    // The name the kernel gives the image it maps into every process for the calls that need no system call.
    static constexpr std::string_view virtualDynamicSharedObjectName = "linux-vdso.so.1";

    Reader& m_reader;
    ReadBudget& m_budget;
};

extern template class ElfImageList<Memory>;

template<typename Reader>
ElfImageList<Reader>::ElfImageList(Reader& reader, ReadBudget& budget)
    : m_reader(reader)
    , m_budget(budget)
{
}

template<typename Reader> Address ElfImageList<Reader>::lookUp(Address rDebug, std::string_view name)
{
    BudgetedMemory<Reader> memory(m_reader, m_budget);
    if (!rDebug || rDebug.value() % alignof(r_debug))
        return Address();
    // The record stays mapped through the walk, and each entry until the next is mapped: entries often share a
    // page with the record or with each other, and a page still mapped is not mapped again.
    auto record = memory.template ptr<r_debug>(rDebug);
    if (!record)
        return Address();
    Address next(reinterpret_cast<uintptr_t>((*record)->r_map));
    typename BudgetedMemory<Reader>::template Ptr<link_map> previous;

    // A clobbered chain may point back at an image already walked: the visited set ends it there.
    HashSet<Address> visited;
    std::optional<Address> inVirtualDynamicSharedObject;
    // A definition with no one address (an indirect function) gives way to the vDSO's alone: the C library's
    // resolvers for the names the vDSO defines too (time, gettimeofday) choose the vDSO's. Otherwise what other
    // images were bound to decides, and every image walked may hold such a reference.
    bool definedWithoutAddress = false;
    std::optional<std::string> unresolvedIndirectVersion;
    std::vector<Image> walked;
    for (uint32_t images = 0; next && images < SymbolLimits::maximumImageCount; ++images) {
        if (next.value() % alignof(link_map) || !visited.add(next).isNewEntry)
            break;
        auto entry = memory.template ptr<link_map>(next);
        if (!entry)
            break;
        Image image { Address((*entry)->l_addr), Address(reinterpret_cast<uintptr_t>((*entry)->l_ld)) };
        walked.push_back(image);
        auto found = lookUpInImage(image, name);
        if (found && found->inVirtualDynamicSharedObject) {
            if (!inVirtualDynamicSharedObject)
                inVirtualDynamicSharedObject = found->address;
        } else if (found && !definedWithoutAddress) {
            if (found->address)
                return found->address;
            definedWithoutAddress = true;
            unresolvedIndirectVersion = std::move(found->unresolvedIndirectVersion);
        }
        if (definedWithoutAddress && inVirtualDynamicSharedObject)
            break;
        next = Address(reinterpret_cast<uintptr_t>((*entry)->l_next));
        previous = std::move(*entry);
    }
    if (inVirtualDynamicSharedObject || !unresolvedIndirectVersion)
        return inVirtualDynamicSharedObject.value_or(Address());
    for (const Image& image : walked) {
        if (auto bound = boundInImage(image, name, *unresolvedIndirectVersion))
            return *bound;
    }
    return Address();
}

template<typename Reader>
template<typename Walk>
auto ElfImageList<Reader>::withImageShare(const Image& entry, Walk&& walk)
{
    return withBudgetShare(m_reader, m_budget, SymbolLimits::readBudgetPagesPerImage, [&](BudgetedMemory<Reader>& memory) {
        ElfImage<Reader> image(memory, entry.loadBias, entry.dynamicSection);
        return walk(image);
    });
}

template<typename Reader>
auto ElfImageList<Reader>::lookUpInImage(const Image& entry, std::string_view name) -> std::optional<Definition>
{
    return withImageShare(entry, [&](ElfImage<Reader>& image) {
        std::optional<Definition> found;
        if (auto address = image.lookUp(name))
            found = Definition { *address, image.isNamed(virtualDynamicSharedObjectName), image.unresolvedIndirectFunctionVersion() };
        return found;
    });
}

template<typename Reader>
std::optional<Address> ElfImageList<Reader>::boundInImage(const Image& entry, std::string_view name, std::string_view version)
{
    return withImageShare(entry, [&](ElfImage<Reader>& image) { return image.boundAddress(name, version); });
}

} // namespace Zor::Corpse
