// The VM calls on this task's own address space: mmap, munmap, mprotect and the kernel's list of VMAs.
#include "CorpsePort.h"
#include "MappingPool.h"
#include "PageRange.h"
#include "PortNameSpace.h"
#include "VmaProtection.h"

#include <ProcFiles.h>
#include <ProcessMaps.h>

#include <mach/mach_vm.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>
#include <cstring>
#include <sys/mman.h>

using Zor::Mach::PageRange;
using Zor::Mach::PortNameSpace;
using Zor::Mach::protectionOf;
namespace ProcessMaps = Zor::Linux::ProcessMaps;

namespace {

kern_return_t checkTarget(vm_map_t target)
{
    return PortNameSpace::shared().checkOwnTask(target, KERN_INVALID_ARGUMENT);
}

int linuxProtection(vm_prot_t protection)
{
    return (protection & VM_PROT_READ ? PROT_READ : 0) | (protection & VM_PROT_WRITE ? PROT_WRITE : 0)
        | (protection & VM_PROT_EXECUTE ? PROT_EXEC : 0);
}

struct VisiblePart {
    uint64_t start;
    uint64_t end;
};

// The first part of vma that ends above from and lies outside every hidden range (ascending, not overlapping).
std::optional<VisiblePart> firstVisiblePart(const Zor::Linux::Vma& vma, uint64_t from,
    const std::vector<std::pair<uintptr_t, uintptr_t>>& hidden)
{
    uint64_t cursor = vma.start;
    for (const auto& [hiddenStart, hiddenEnd] : hidden) {
        if (hiddenEnd <= cursor || hiddenStart >= vma.end)
            continue;
        if (cursor < hiddenStart && hiddenStart > from)
            return VisiblePart { cursor, hiddenStart };
        cursor = std::max<uint64_t>(cursor, hiddenEnd);
    }
    if (cursor < vma.end && vma.end > from)
        return VisiblePart { cursor, vma.end };
    return std::nullopt;
}

} // namespace

extern "C" kern_return_t mach_vm_allocate(vm_map_t target, mach_vm_address_t* address, mach_vm_size_t size,
    int flags)
{
    if (!address)
        return KERN_INVALID_ARGUMENT;
    if (kern_return_t result = checkTarget(target); result != KERN_SUCCESS)
        return result;
    // The alias tag only labels memory for accounting tools; there is nothing to label it with here.
    if (static_cast<unsigned>(flags) & ~(VM_FLAGS_ANYWHERE | VM_FLAGS_ALIAS_MASK))
        return KERN_INVALID_ARGUMENT;
    if (size == 0) {
        *address = 0;
        return KERN_SUCCESS;
    }
    const bool anywhere = flags & VM_FLAGS_ANYWHERE;
    auto range = PageRange::covering(anywhere ? 0 : *address, size);
    if (!range)
        return KERN_INVALID_ARGUMENT;
    void* mapping = ::mmap(anywhere ? nullptr : range->pointer(), range->size, PROT_READ | PROT_WRITE,
        MAP_PRIVATE | MAP_ANONYMOUS | (anywhere ? 0 : MAP_FIXED_NOREPLACE), -1, 0);
    if (mapping == MAP_FAILED)
        return errno == EEXIST || errno == ENOMEM ? KERN_NO_SPACE : KERN_INVALID_ADDRESS;
    *address = reinterpret_cast<mach_vm_address_t>(mapping);
    return KERN_SUCCESS;
}

// On a corpse, the pages go from the corpse's map: they read as a hole from then on, and the corpse lets go of its
// copy of them while the caller goes on.
extern "C" kern_return_t mach_vm_deallocate(vm_map_t target, mach_vm_address_t address, mach_vm_size_t size)
{
    auto corpse = PortNameSpace::shared().lookUpAs<Zor::Mach::CorpsePort>(target);
    if (kern_return_t result = corpse ? KERN_SUCCESS : checkTarget(target); result != KERN_SUCCESS)
        return result;
    if (size == 0)
        return KERN_SUCCESS;
    auto range = PageRange::covering(address, size);
    if (!range)
        return KERN_INVALID_ARGUMENT;
    if (corpse) {
        corpse->giveBack(range->start, range->size);
        return KERN_SUCCESS;
    }
    // A copy of corpse pages that the pool gave out goes back to it, still mapped.
    if (Zor::Mach::MappingPool::shared().giveBack(range->start, range->size))
        return KERN_SUCCESS;
    if (::munmap(range->pointer(), range->size) != 0)
        return KERN_INVALID_ARGUMENT;
    return KERN_SUCCESS;
}

// Linux keeps no maximum protection that a process could lower for itself, so set_maximum is refused
// with KERN_NOT_SUPPORTED rather than accepted and not enforced. Unlike Mach, a range that runs into
// unmapped pages may have been changed up to the first hole when KERN_INVALID_ADDRESS comes back.
extern "C" kern_return_t mach_vm_protect(vm_map_t target_task, mach_vm_address_t address, mach_vm_size_t size,
    boolean_t set_maximum, vm_prot_t new_protection)
{
    if (kern_return_t result = checkTarget(target_task); result != KERN_SUCCESS)
        return result;
    if (new_protection & ~VM_PROT_ALL)
        return KERN_INVALID_ARGUMENT;
    if (set_maximum)
        return KERN_NOT_SUPPORTED;
    if (size == 0)
        return KERN_SUCCESS;
    auto range = PageRange::covering(address, size);
    if (!range)
        return KERN_INVALID_ARGUMENT;
    if (::mprotect(range->pointer(), range->size, linuxProtection(new_protection)) != 0) {
        switch (errno) {
        case ENOMEM:
            return KERN_INVALID_ADDRESS;
        case EACCES:
            return KERN_PROTECTION_FAILURE;
        default:
            return KERN_INVALID_ARGUMENT;
        }
    }
    return KERN_SUCCESS;
}

// Only VM_REGION_BASIC_INFO_64. The maximum protection is VM_PROT_ALL but for shared mappings of
// files, whose maximum the kernel's list does not show and which are reported at their current
// protection; inheritance follows private or shared (MADV_DONTFORK is not listed either).
extern "C" kern_return_t mach_vm_region(vm_map_read_t target_task, mach_vm_address_t* address,
    mach_vm_size_t* size, vm_region_flavor_t flavor, vm_region_info_t info, mach_msg_type_number_t* infoCnt,
    mach_port_t* object_name)
{
    if (!address || !size || !info || !infoCnt || !object_name)
        return KERN_INVALID_ARGUMENT;
    if (kern_return_t result = checkTarget(target_task); result != KERN_SUCCESS)
        return result;
    if (flavor != VM_REGION_BASIC_INFO_64 || *infoCnt < VM_REGION_BASIC_INFO_COUNT_64)
        return KERN_INVALID_ARGUMENT;
    auto maps = Zor::Linux::ProcFiles::read("/proc/self/maps");
    if (!maps)
        return KERN_FAILURE;
    // The pool's own mappings are not the task's memory: a VMA shows only the parts outside them.
    const auto hidden = Zor::Mach::MappingPool::shared().ownRanges();
    std::optional<Zor::Linux::Vma> entry;
    std::optional<VisiblePart> visible;
    for (uint64_t from = *address; !visible; from = entry->end) {
        entry = ProcessMaps::firstEndingAbove(*maps, from);
        if (!entry)
            return KERN_INVALID_ADDRESS;
        visible = firstVisiblePart(*entry, from, hidden);
    }
    vm_prot_t protection = protectionOf(*entry);
    vm_region_basic_info_data_64_t basic {};
    basic.protection = protection;
    basic.max_protection = entry->shared && entry->inode != 0 ? protection : VM_PROT_ALL;
    basic.inheritance = entry->shared ? VM_INHERIT_SHARE : VM_INHERIT_COPY;
    basic.shared = entry->shared;
    basic.offset = entry->fileOffset + (visible->start - entry->start);
    basic.behavior = VM_BEHAVIOR_DEFAULT;
    std::memcpy(info, &basic, sizeof basic);
    *infoCnt = VM_REGION_BASIC_INFO_COUNT_64;
    *address = visible->start;
    *size = visible->end - visible->start;
    *object_name = MACH_PORT_NULL;
    return KERN_SUCCESS;
}
