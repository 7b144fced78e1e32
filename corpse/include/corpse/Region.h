#pragma once

#include "corpse/Address.h"

#include <mach/port.h>

#include <cstdint>
#include <optional>

namespace Zor::Corpse {

// One virtual-memory region of a task, as the kernel described it when asked. Page counts are in kernel pages.
// A default region is empty and contains no address.
class Region {
public:
    Region() = default;

    // The leaf region of the task that holds the address, descending through submaps; nothing for an address in a
    // hole or when the kernel refuses. The task is only lent to the kernel.
    static std::optional<Region> findContaining(mach_port_t task, Address);

    Address base() const { return m_base; }
    uint64_t size() const { return m_size; }
    Address end() const { return m_base + m_size; }
    bool contains(Address address) const { return m_base <= address && address < end(); }
    uint64_t pageCount() const;
    uint64_t residentPageCount() const { return m_residentPageCount; }
    uint64_t dirtyPageCount() const { return m_dirtyPageCount; }

private:
    Region(Address base, uint64_t size, uint64_t residentPageCount, uint64_t dirtyPageCount)
        : m_base(base)
        , m_size(size)
        , m_residentPageCount(residentPageCount)
        , m_dirtyPageCount(dirtyPageCount)
    {
    }

    Address m_base;
    uint64_t m_size { 0 };
    uint64_t m_residentPageCount { 0 };
    uint64_t m_dirtyPageCount { 0 };
};

} // namespace Zor::Corpse
