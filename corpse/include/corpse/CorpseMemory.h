#pragma once

#include "corpse/Address.h"

#include <kiv/Assertions.h>
#include <kiv/HashMap.h>
#include <kiv/PrintStream.h>
#include <kiv/RefPtr.h>
#include <kiv/Vector.h>
#include <mach/kern_return.h>
#include <mach/port.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

namespace Zor::Corpse {

// Read access to another task's memory through local read-only mappings of its pages. A mapping is shared by
// every handle on it and lives exactly as long as the last of them; the table never keeps an idle mapping.
// One thread at a time: the counts are plain integers.
class Memory {
public:
    enum class Error : uint8_t {
        None,
        InvalidRequest, // refused before any kernel call
        UnmappedHole,
        NotReadable,
        OutOfAddressSpace,
        Unknown,
    };

    class Region;
    struct Mapping;
    template<typename T> class Span;
    template<typename T> class Ptr;

    // The task is borrowed: it may even be released before this Memory dies.
    explicit Memory(mach_port_t task);
    ~Memory();
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;

    // The kernel's page size, never the user page size.
    static size_t pageSize();

    Mapping map(Address, size_t byteCount);
    template<typename T> Span<T> span(Address, size_t count);

    // The pages of a range that was read and is needed no more leave the task (mach_vm_deallocate): later
    // mappings of them fail as a hole would, while handles held now keep their bytes. A corpse gives back its
    // own copy of them meanwhile, which leaves its release less to do. False when the task refused.
    bool giveBack(Address, size_t byteCount);
    template<typename T> Ptr<T> ptr(Address);

    size_t regionCount() const;
    size_t mappedPageCount() const;

private:
    friend class Region;

    void addRegion(RefPtr<Region>);
    void removeRegion(Region*);

    mach_port_t m_task;
    // Keyed on the page where a region begins; each vector in ascending order of page count, never empty.
    HashMap<Address, Vector<RefPtr<Region>>> m_regions;
};

void printInternal(Kiv::PrintStream&, Memory::Error);

// One local mapping of a run of target pages. Counted: one reference for the table, one per live handle.
class Memory::Region {
public:
    // Regions come from a heap of their own.
    static void* operator new(size_t);
    static void operator delete(void*);

    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;

private:
    friend class Memory;
    friend class Kiv::RefPtr<Region>;

    Region(Memory* owner, Address base, size_t pageCount, const uint8_t* localAddress)
        : m_owner(owner)
        , m_base(base)
        , m_pageCount(pageCount)
        , m_localAddress(localAddress)
    {
    }
    ~Region() = default;

    // One kernel call; the mapping holds the new region's only reference.
    static Mapping create(Memory*, Address base, size_t pageCount, size_t offset);

    void ref() { ++m_refCount; }
    void deref()
    {
        RELEASE_ASSERT(m_refCount);
        if (--m_refCount > 1)
            return;
        release();
    }
    // The last handle's release takes the region out of its owner's table and unmaps it; so does the table's
    // release of a region while the Memory is being destroyed.
    void release();

    Memory* m_owner;
    Address m_base;
    size_t m_pageCount;
    const uint8_t* m_localAddress;
    uint32_t m_refCount { 1 };
};

struct Memory::Mapping {
    RefPtr<Region> region;
    const uint8_t* data { nullptr };
    Error error { Error::None };
    kern_return_t kernelResult { KERN_SUCCESS };

    // The kernel's words for why it refused the mapping; null when no kernel call failed.
    const char* kernelFailure() const;
};

// A run of count elements of T at a target address, read in place. Holds one reference on its region.
template<typename T> class Memory::Span {
    static_assert(std::is_trivially_copyable_v<T>, "target bytes are read in place");

public:
    // Invalid, holding nothing: a place for a span mapped later.
    Span() = default;
    Span(Span&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr))
        , m_size(std::exchange(other.m_size, 0))
        , m_address(other.m_address)
        , m_region(std::move(other.m_region))
        , m_error(other.m_error)
        , m_kernelResult(other.m_kernelResult)
    {
    }
    ~Span()
    {
        m_data = nullptr;
        m_size = 0;
    }
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
    // Lets go of the span held before, and with it, when it was the last handle, its region.
    Span& operator=(Span&& other) noexcept
    {
        if (this != &other) {
            m_data = std::exchange(other.m_data, nullptr);
            m_size = std::exchange(other.m_size, 0);
            m_address = other.m_address;
            m_region = std::move(other.m_region);
            m_error = other.m_error;
            m_kernelResult = other.m_kernelResult;
        }
        return *this;
    }

    bool isValid() const { return m_data; }
    const T* data() const { return m_data; }
    size_t size() const { return m_size; }
    size_t sizeInBytes() const { return m_size * sizeof(T); }
    bool empty() const { return !m_size; }
    Address address() const { return m_address; }
    Error error() const { return m_error; }
    kern_return_t kernelResult() const { return m_kernelResult; }

    const T& operator[](size_t index) const
    {
        RELEASE_ASSERT(index < m_size);
        return m_data[index];
    }
    const T& front() const { return (*this)[0]; }
    const T& back() const
    {
        RELEASE_ASSERT(m_size);
        return m_data[m_size - 1];
    }
    const T* begin() const { return m_data; }
    const T* end() const { return m_data + m_size; }

    operator std::span<const T>() const { return { m_data, m_size }; }

private:
    friend class Memory;

    Span(Address address, Mapping&& mapping, size_t count)
        : m_data(reinterpret_cast<const T*>(mapping.data))
        , m_size(mapping.data ? count : 0)
        , m_address(address)
        , m_region(std::move(mapping.region))
        , m_error(mapping.error)
        , m_kernelResult(mapping.kernelResult)
    {
    }

    const T* m_data { nullptr };
    size_t m_size { 0 };
    Address m_address;
    RefPtr<Region> m_region;
    Error m_error { Error::None };
    kern_return_t m_kernelResult { KERN_SUCCESS };
};

// One T at a target address, read in place. Holds one reference on its region.
template<typename T> class Memory::Ptr {
    static_assert(std::is_trivially_copyable_v<T>, "target bytes are read in place");

public:
    // Invalid, holding nothing: a place for a pointer mapped later.
    Ptr() = default;
    Ptr(Ptr&& other) noexcept
        : m_mapping { std::move(other.m_mapping.region), std::exchange(other.m_mapping.data, nullptr),
            other.m_mapping.error, other.m_mapping.kernelResult }
    {
    }
    ~Ptr() = default;
    Ptr(const Ptr&) = delete;
    Ptr& operator=(const Ptr&) = delete;
    // Lets go of the pointer held before, and with it, when it was the last handle, its region.
    Ptr& operator=(Ptr&& other) noexcept
    {
        if (this != &other) {
            m_mapping.region = std::move(other.m_mapping.region);
            m_mapping.data = std::exchange(other.m_mapping.data, nullptr);
            m_mapping.error = other.m_mapping.error;
            m_mapping.kernelResult = other.m_mapping.kernelResult;
        }
        return *this;
    }

    bool isValid() const { return m_mapping.data; }
    explicit operator bool() const { return isValid(); }
    const T* get() const { return reinterpret_cast<const T*>(m_mapping.data); }
    const T& operator*() const
    {
        RELEASE_ASSERT(isValid());
        return *get();
    }
    const T* operator->() const
    {
        RELEASE_ASSERT(isValid());
        return get();
    }
    Error error() const { return m_mapping.error; }
    kern_return_t kernelResult() const { return m_mapping.kernelResult; }
    size_t sizeInBytes() const { return isValid() ? sizeof(T) : 0; }

private:
    friend class Memory;

    explicit Ptr(Mapping&& mapping)
        : m_mapping(std::move(mapping))
    {
    }

    Mapping m_mapping;
};

template<typename T> Memory::Span<T> Memory::span(Address address, size_t count)
{
    // A byte count that does not fit in 64 bits is refused without asking the kernel.
    if (count > SIZE_MAX / sizeof(T))
        return Span<T>(address, Mapping { nullptr, nullptr, Error::InvalidRequest, KERN_SUCCESS }, count);
    return Span<T>(address, map(address, count * sizeof(T)), count);
}

template<typename T> Memory::Ptr<T> Memory::ptr(Address address)
{
    return Ptr<T>(map(address, sizeof(T)));
}

} // namespace Zor::Corpse
