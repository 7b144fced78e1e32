// The memory of a corpse: local read-only copies of its frozen pages, and its VMAs as regions.
#include "CorpsePort.h"
#include "MappingPool.h"
#include "PageRange.h"
#include "PortNameSpace.h"
#include "VmaProtection.h"

#include <UniqueFd.h>
#include <mach/mach_vm.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using Zor::Mach::CorpsePort;
using Zor::Mach::MappingPool;
using Zor::Mach::PageRange;
using Zor::Mach::PortNameSpace;
using Zor::Mach::protectionOf;
namespace Linux = Zor::Linux;

namespace {

// Mach's refusals, in address order: the first page that is unmapped or denies reading decides.
kern_return_t checkReadable(const CorpsePort& corpse, const PageRange& range)
{
    const uint64_t end = range.start + range.size;
    for (uint64_t cursor = range.start; cursor < end;) {
        CorpsePort::KeptVma kept = corpse.vmaEndingAbove(cursor);
        if (!kept.vma || kept.start > cursor)
            return KERN_INVALID_ADDRESS;
        if (!kept.vma->readable)
            return KERN_PROTECTION_FAILURE;
        cursor = kept.end;
    }
    return KERN_SUCCESS;
}

enum class Fill { Done, SourceFailed, WriteRefused };

// A readable VMA whose bytes the kernel would not give, or a corpse that has gone: a corpse killed midway is no
// unreadable page, and whoever reads must be able to tell.
kern_return_t readFailure(CorpsePort::Read outcome)
{
    return outcome == CorpsePort::Read::CorpseEnded ? KERN_TERMINATED : KERN_MEMORY_ERROR;
}

// Writes the frozen bytes into pages that stay read-only, through this process's own memory file: the kernel
// faults the pages in and writes them as it writes a debugger's breakpoint. That spares the mprotect that would
// seal writable pages, with its TLB flush, and a fault in user mode per page: a quarter of the cost per page on
// the virtual machines measured. The file is opened per call, since one inherited across fork would name the
// parent's memory. A source that fails says why in sourceRead.
Fill fillReadOnly(const CorpsePort& corpse, uint64_t source, void* local, size_t size, CorpsePort::Read& sourceRead)
{
    Zor::Linux::UniqueFd ownMemory(::open("/proc/self/mem", O_RDWR | O_CLOEXEC));
    if (!ownMemory.valid())
        return Fill::WriteRefused;
    std::vector<char> staging(std::min<size_t>(size, 256 * 1024));
    for (size_t done = 0; done < size;) {
        size_t chunk = std::min(staging.size(), size - done);
        if ((sourceRead = corpse.readAll(source + done, staging.data(), chunk)) != CorpsePort::Read::Done)
            return Fill::SourceFailed;
        auto destination = static_cast<off_t>(reinterpret_cast<uintptr_t>(local) + done);
        if (::pwrite(ownMemory.get(), staging.data(), chunk, destination) != static_cast<ssize_t>(chunk))
            return Fill::WriteRefused;
        done += chunk;
    }
    return Fill::Done;
}

unsigned int clampedCount(uint64_t pages)
{
    return static_cast<unsigned int>(std::min<uint64_t>(pages, std::numeric_limits<unsigned int>::max()));
}

} // namespace

// Linux cannot map another process's pages, so the corpse's frozen bytes are copied into fresh read-only pages
// here; sharing and copying therefore look alike. Write access is refused (KERN_PROTECTION_FAILURE), an
// alignment mask and flags beyond ANYWHERE/FIXED are not supported, and VM_INHERIT_NONE keeps the pages out of
// children (MADV_DONTFORK).
extern "C" kern_return_t mach_vm_remap_new(vm_map_t target_task, mach_vm_address_t* target_address,
    mach_vm_size_t size, mach_vm_offset_t mask, int flags, vm_map_read_t src_task, mach_vm_address_t src_address,
    boolean_t copy, vm_prot_t* cur_protection, vm_prot_t* max_protection, vm_inherit_t inheritance)
{
    static_cast<void>(copy);
    if (!target_address || !cur_protection || !max_protection || size == 0 || inheritance > VM_INHERIT_DONATE_COPY)
        return KERN_INVALID_ARGUMENT;
    auto& space = PortNameSpace::shared();
    if (kern_return_t result = space.checkOwnTask(target_task, KERN_INVALID_ARGUMENT); result != KERN_SUCCESS)
        return result;
    if (mask != 0 || (static_cast<unsigned>(flags) & ~(VM_FLAGS_ANYWHERE | VM_FLAGS_ALIAS_MASK)))
        return KERN_NOT_SUPPORTED;
    auto corpse = space.lookUpAs<CorpsePort>(src_task);
    if (!corpse)
        return space.lookUp(src_task) ? KERN_NOT_SUPPORTED : KERN_INVALID_ARGUMENT;
    if ((*cur_protection | *max_protection) & VM_PROT_WRITE)
        return KERN_PROTECTION_FAILURE;

    auto source = PageRange::covering(src_address, size);
    if (!source)
        return KERN_INVALID_ARGUMENT;
    if (kern_return_t result = checkReadable(*corpse, *source); result != KERN_SUCCESS)
        return result;

    const bool anywhere = flags & VM_FLAGS_ANYWHERE;
    if (anywhere && inheritance == VM_INHERIT_NONE) {
        // The common request: a pooled mapping, refilled in place, spares a new mapping and the TLB flush of
        // unmapping it again.
        void* pooled = nullptr;
        CorpsePort::Read outcome = CorpsePort::Read::Done;
        auto fill = [&](void* writable) {
            outcome = corpse->readAll(source->start, writable, source->size);
            return outcome == CorpsePort::Read::Done;
        };
        switch (MappingPool::shared().take(source->size, fill, pooled)) {
        case MappingPool::Take::Taken:
            *target_address = reinterpret_cast<mach_vm_address_t>(pooled);
            *cur_protection = *max_protection = VM_PROT_READ;
            return KERN_SUCCESS;
        case MappingPool::Take::FillFailed:
            return readFailure(outcome);
        case MappingPool::Take::NotServed:
            break;
        }
    }
    auto wanted = PageRange::covering(anywhere ? 0 : *target_address, source->size);
    if (!wanted)
        return KERN_INVALID_ARGUMENT;
    void* local = ::mmap(anywhere ? nullptr : wanted->pointer(), source->size, PROT_READ,
        MAP_PRIVATE | MAP_ANONYMOUS | (anywhere ? 0 : MAP_FIXED_NOREPLACE), -1, 0);
    if (local == MAP_FAILED)
        return errno == EEXIST || errno == ENOMEM ? KERN_NO_SPACE : KERN_INVALID_ADDRESS;
    kern_return_t result = KERN_SUCCESS;
    CorpsePort::Read sourceRead = CorpsePort::Read::Done;
    switch (fillReadOnly(*corpse, source->start, local, source->size, sourceRead)) {
    case Fill::Done:
        break;
    case Fill::SourceFailed:
        result = readFailure(sourceRead);
        break;
    case Fill::WriteRefused:
        // A kernel that forbids forced writes to one's own memory file: fill writable pages, then seal them.
        if (::mprotect(local, source->size, PROT_READ | PROT_WRITE) != 0)
            result = KERN_RESOURCE_SHORTAGE;
        else if ((sourceRead = corpse->readAll(source->start, local, source->size)) != CorpsePort::Read::Done)
            result = readFailure(sourceRead);
        else if (::mprotect(local, source->size, PROT_READ) != 0)
            result = KERN_RESOURCE_SHORTAGE;
        break;
    }
    if (result == KERN_SUCCESS && inheritance == VM_INHERIT_NONE && ::madvise(local, source->size, MADV_DONTFORK) != 0)
        result = KERN_RESOURCE_SHORTAGE;
    if (result != KERN_SUCCESS) {
        ::munmap(local, source->size);
        return result;
    }
    *target_address = reinterpret_cast<mach_vm_address_t>(local);
    *cur_protection = *max_protection = VM_PROT_READ;
    return KERN_SUCCESS;
}

// Linux has no submaps: every answer is a leaf, and the depth stays as it was. The maximum protection
// and inheritance are derived as for this task's own regions.
extern "C" kern_return_t mach_vm_region_recurse(vm_map_read_t target_task, mach_vm_address_t* address,
    mach_vm_size_t* size, natural_t* nesting_depth, vm_region_recurse_info_t info, mach_msg_type_number_t* infoCnt)
{
    if (!address || !size || !nesting_depth || !info || !infoCnt)
        return KERN_INVALID_ARGUMENT;
    auto& space = PortNameSpace::shared();
    auto corpse = space.lookUpAs<CorpsePort>(target_task);
    if (!corpse)
        return space.lookUp(target_task) ? KERN_NOT_SUPPORTED : KERN_INVALID_ARGUMENT;
    mach_msg_type_number_t count;
    if (*infoCnt >= VM_REGION_SUBMAP_INFO_V2_COUNT_64)
        count = VM_REGION_SUBMAP_INFO_V2_COUNT_64;
    else if (*infoCnt >= VM_REGION_SUBMAP_INFO_V1_COUNT_64)
        count = VM_REGION_SUBMAP_INFO_V1_COUNT_64;
    else if (*infoCnt >= VM_REGION_SUBMAP_INFO_V0_COUNT_64)
        count = VM_REGION_SUBMAP_INFO_V0_COUNT_64;
    else
        return KERN_INVALID_ARGUMENT;

    // A range given back is gone from the corpse's map, as after a deallocate on Mach; the page counts stay
    // those of the whole VMA.
    CorpsePort::KeptVma kept = corpse->vmaEndingAbove(*address);
    if (!kept.vma)
        return KERN_INVALID_ADDRESS;
    const Linux::Vma* vma = kept.vma;
    const bool fileBacked = vma->inode != 0;
    vm_region_submap_info_data_64_t submap {};
    submap.protection = protectionOf(*vma);
    submap.max_protection = vma->shared && fileBacked ? submap.protection : VM_PROT_ALL;
    submap.inheritance = vma->shared ? VM_INHERIT_SHARE : VM_INHERIT_COPY;
    submap.offset = vma->fileOffset + (kept.start - vma->start);
    submap.pages_resident = clampedCount(vma->residentPages);
    submap.pages_dirtied = clampedCount(vma->dirtyPages);
    submap.external_pager = fileBacked;
    if (vma->shared)
        submap.share_mode = SM_SHARED;
    else if (fileBacked)
        submap.share_mode = SM_COW;
    else
        submap.share_mode = vma->residentPages ? SM_PRIVATE : SM_EMPTY;
    submap.is_submap = FALSE;
    submap.behavior = VM_BEHAVIOR_DEFAULT;
    std::memcpy(info, &submap, count * sizeof(natural_t));
    *infoCnt = count;
    *address = kept.start;
    *size = kept.end - kept.start;
    return KERN_SUCCESS;
}
