#include "corpse/CorpseMemory.h"

#include <kiv/FastMalloc.h>
#include <mach/mach.h>
#include <mach/mach_error.h>
#include <mach/mach_vm.h>

#include <bit>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POISON_REGION_SLOT(slot) ASAN_POISON_MEMORY_REGION((slot), sizeof(Memory::Region))
#define UNPOISON_REGION_SLOT(slot) ASAN_UNPOISON_MEMORY_REGION((slot), sizeof(Memory::Region))
#else
#define POISON_REGION_SLOT(slot) ((void)(slot))
#define UNPOISON_REGION_SLOT(slot) ((void)(slot))
#endif

namespace Zor::Corpse {

namespace {

// The heap reserved for regions: slots of one size carved from slabs that are kept for reuse, so that mapping
// churn does not go through the general allocator. Regions of every Memory share it, hence the lock.
union RegionSlot {
    RegionSlot* nextFree;
    alignas(Memory::Region) unsigned char bytes[sizeof(Memory::Region)];
};

struct RegionSlab {
    static constexpr size_t slotCount = 100;
    RegionSlab* previous;
    RegionSlot slots[slotCount];
};

std::mutex regionHeapLock;
RegionSlab* lastRegionSlab;
RegionSlot* firstFreeRegionSlot;

Memory::Error errorForKernelResult(kern_return_t result)
{
    switch (result) {
    case KERN_SUCCESS:
        return Memory::Error::None;
    case KERN_INVALID_ADDRESS:
        return Memory::Error::UnmappedHole;
    case KERN_PROTECTION_FAILURE:
        return Memory::Error::NotReadable;
    case KERN_NO_SPACE:
        return Memory::Error::OutOfAddressSpace;
    default:
        return Memory::Error::Unknown;
    }
}

} // namespace

void* Memory::Region::operator new(size_t size)
{
    RELEASE_ASSERT(size == sizeof(Region));
    std::lock_guard lock(regionHeapLock);
    if (!firstFreeRegionSlot) {
        auto* slab = static_cast<RegionSlab*>(fastMalloc(sizeof(RegionSlab)));
        slab->previous = lastRegionSlab;
        lastRegionSlab = slab;
        for (RegionSlot& slot : slab->slots) {
            slot.nextFree = firstFreeRegionSlot;
            firstFreeRegionSlot = &slot;
            POISON_REGION_SLOT(&slot);
        }
    }
    RegionSlot* slot = firstFreeRegionSlot;
    UNPOISON_REGION_SLOT(slot);
    firstFreeRegionSlot = slot->nextFree;
    return slot;
}

void Memory::Region::operator delete(void* pointer)
{
    if (!pointer)
        return;
    std::lock_guard lock(regionHeapLock);
    auto* slot = static_cast<RegionSlot*>(pointer);
    slot->nextFree = firstFreeRegionSlot;
    firstFreeRegionSlot = slot;
    POISON_REGION_SLOT(slot);
}

Memory::Memory(mach_port_t task)
    : m_task(task)
{
    RELEASE_ASSERT(std::has_single_bit(pageSize()));
}

Memory::~Memory()
{
    // A handle that outlives its Memory would point into pages about to go.
    for (auto& entry : m_regions) {
        for (auto& region : entry.value)
            RELEASE_ASSERT(region->m_refCount == 1);
    }
    // Each region's count goes from 1 to 0: unmapped and freed without touching the table again.
    m_regions.clear();
}

size_t Memory::pageSize()
{
    // Fixed for the life of the process; asked once.
    static const size_t size = vm_kernel_page_size;
    return size;
}

Memory::Mapping Memory::map(Address address, size_t byteCount)
{
    const uint64_t pageSize = Memory::pageSize();
    const uint64_t pageMask = pageSize - 1;
    const uint64_t start = address.value();
    const uint64_t end = start + byteCount;
    const uint64_t base = start & ~pageMask;
    // The last page of the address space can never be mapped, so rounding the end up never wraps.
    if (!byteCount || end < start || end > 0 - pageSize || !base)
        return { nullptr, nullptr, Error::InvalidRequest, KERN_SUCCESS };
    const size_t pageCount = (((end + pageMask) & ~pageMask) - base) >> std::countr_zero(pageSize);
    const size_t offset = start - base;

    // Only regions that begin at the same page are candidates; the first that is long enough is the smallest.
    auto position = m_regions.find(Address(base));
    if (position != m_regions.end()) {
        for (const RefPtr<Region>& region : position->value) {
            if (region->m_pageCount >= pageCount)
                return { region, region->m_localAddress + offset, Error::None, KERN_SUCCESS };
        }
    }

    Mapping mapping = Region::create(this, Address(base), pageCount, offset);
    if (mapping.region)
        addRegion(mapping.region);
    return mapping;
}

bool Memory::giveBack(Address address, size_t byteCount)
{
    return mach_vm_deallocate(m_task, address.value(), byteCount) == KERN_SUCCESS;
}

size_t Memory::regionCount() const
{
    size_t count = 0;
    for (auto& entry : m_regions)
        count += entry.value.size();
    return count;
}

size_t Memory::mappedPageCount() const
{
    size_t count = 0;
    for (auto& entry : m_regions) {
        for (auto& region : entry.value)
            count += region->m_pageCount;
    }
    return count;
}

void Memory::addRegion(RefPtr<Region> region)
{
    auto& regions = m_regions.ensure(region->m_base, [] { return Vector<RefPtr<Region>>(); });
    size_t index = regions.findIf([&](const RefPtr<Region>& other) { return other->m_pageCount >= region->m_pageCount; });
    if (index == Vector<RefPtr<Region>>::notFound)
        regions.append(std::move(region));
    else
        regions.insert(index, std::move(region));
}

void Memory::removeRegion(Region* region)
{
    auto position = m_regions.find(region->m_base);
    RELEASE_ASSERT(position != m_regions.end());
    auto& regions = position->value;
    size_t index = regions.findIf([&](const RefPtr<Region>& entry) { return entry.get() == region; });
    RELEASE_ASSERT(index != Vector<RefPtr<Region>>::notFound);
    regions[index] = nullptr;
    regions.remove(index);
    if (regions.isEmpty())
        m_regions.remove(position);
}

Memory::Mapping Memory::Region::create(Memory* owner, Address base, size_t pageCount, size_t offset)
{
    mach_vm_address_t localAddress = 0;
    vm_prot_t currentProtection = VM_PROT_READ;
    vm_prot_t maximumProtection = VM_PROT_READ;
    // Not copied: the local pages show the corpse's frozen bytes, read-only, and never the live target's.
    kern_return_t result = mach_vm_remap_new(mach_task_self(), &localAddress, pageCount * pageSize(), 0, VM_FLAGS_ANYWHERE,
        owner->m_task, base.value(), false, &currentProtection, &maximumProtection, VM_INHERIT_NONE);
    if (result != KERN_SUCCESS)
        return { nullptr, nullptr, errorForKernelResult(result), result };
    auto* bytes = reinterpret_cast<const uint8_t*>(localAddress);
    return { adoptRef(new Region(owner, base, pageCount, bytes)), bytes + offset, Error::None, KERN_SUCCESS };
}

void Memory::Region::release()
{
    if (m_refCount == 1) {
        // Only the table's reference is left. At 3 the table's release inside removeRegion only brings the
        // count to 2, so it neither frees the region nor enters removal a second time.
        m_refCount = 3;
        m_owner->removeRegion(this);
        m_refCount = 0;
    }
    mach_vm_deallocate(mach_task_self(), reinterpret_cast<mach_vm_address_t>(m_localAddress), m_pageCount * pageSize());
    delete this;
}

const char* Memory::Mapping::kernelFailure() const
{
    return kernelResult == KERN_SUCCESS ? nullptr : mach_error_string(kernelResult);
}

void printInternal(Kiv::PrintStream& out, Memory::Error error)
{
    switch (error) {
    case Memory::Error::None:
        return out.print("None");
    case Memory::Error::InvalidRequest:
        return out.print("InvalidRequest");
    case Memory::Error::UnmappedHole:
        return out.print("UnmappedHole");
    case Memory::Error::NotReadable:
        return out.print("NotReadable");
    case Memory::Error::OutOfAddressSpace:
        return out.print("OutOfAddressSpace");
    case Memory::Error::Unknown:
        return out.print("Unknown");
    }
    out.print(static_cast<unsigned>(error));
}

} // namespace Zor::Corpse
