#pragma once

#include "corpse/Address.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

namespace Zor::Corpse::Fuzz {

// A target's address space for the fuzzers: sparse pages that an input fills, read as Memory reads a corpse.
// Every handle holds a heap copy of exactly the bytes asked for, so that AddressSanitizer catches a walk that
// reads a byte past what it mapped. The space counts the pages every read spans, and the handles alive.
class FakeAddressSpace {
public:
    static constexpr size_t page = 4096;
    // What one input may fill: 4 MiB, enough for tables of tens of thousands of symbols, and little enough that
    // the fuzzers make and drop it hundreds of times a second.
    static constexpr size_t maximumPages = 1024;

    template<typename T> class Span;
    template<typename T> class Ptr;

    FakeAddressSpace() = default;
    FakeAddressSpace(const FakeAddressSpace&) = delete;
    FakeAddressSpace& operator=(const FakeAddressSpace&) = delete;

    static size_t pageSize() { return page; }

    // Fills bytes at address, making the pages they need; false, filling nothing more, past the page cap or
    // where the range wraps.
    bool write(uint64_t address, std::span<const uint8_t> bytes);
    // Fills length bytes at address with the pattern over and over.
    bool fill(uint64_t address, uint64_t length, std::span<const uint8_t> pattern);

    template<typename T> Span<T> span(Address address, size_t count)
    {
        if (count > SIZE_MAX / sizeof(T))
            return Span<T>();
        auto bytes = copy(address.value(), count * sizeof(T));
        return bytes ? Span<T>(std::move(bytes), count, m_liveHandles) : Span<T>();
    }
    template<typename T> Ptr<T> ptr(Address address)
    {
        auto bytes = copy(address.value(), sizeof(T));
        return bytes ? Ptr<T>(std::move(bytes), m_liveHandles) : Ptr<T>();
    }
    // As the corpse's own exact read: every byte, or false.
    bool readExactly(uint64_t address, void* buffer, size_t length);

    uint64_t pagesRead() const { return m_pagesRead; }
    size_t pageCount() const { return m_pages.size(); }
    size_t liveHandles() const { return m_liveHandles; }

private:
    // The bytes from address, in a buffer of exactly that size; nothing when any page is missing. Like the
    // corpse's memory, it refuses no bytes, the first page, and the last page of the address space.
    std::unique_ptr<uint8_t[]> copy(uint64_t address, size_t length);
    uint8_t* pageAt(uint64_t pageNumber, bool make);

    std::map<uint64_t, std::unique_ptr<uint8_t[]>> m_pages;
    uint64_t m_pagesRead { 0 };
    size_t m_liveHandles { 0 };
};

// A run of count elements of T, copied.
template<typename T> class FakeAddressSpace::Span {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Span() = default;
    Span(Span&& other) noexcept
        : m_bytes(std::move(other.m_bytes))
        , m_size(std::exchange(other.m_size, 0))
        , m_live(std::exchange(other.m_live, nullptr))
    {
    }
    Span& operator=(Span&& other) noexcept
    {
        if (this != &other) {
            release();
            m_bytes = std::move(other.m_bytes);
            m_size = std::exchange(other.m_size, 0);
            m_live = std::exchange(other.m_live, nullptr);
        }
        return *this;
    }
    ~Span() { release(); }

    bool isValid() const { return static_cast<bool>(m_bytes); }
    const T* data() const { return reinterpret_cast<const T*>(m_bytes.get()); }
    size_t size() const { return m_size; }
    size_t sizeInBytes() const { return m_size * sizeof(T); }
    const T* begin() const { return data(); }
    const T* end() const { return data() + m_size; }
    const T& operator[](size_t index) const
    {
        if (index >= m_size)
            __builtin_trap();
        return data()[index];
    }
    operator std::span<const T>() const { return { data(), m_size }; }

private:
    friend class FakeAddressSpace;
    Span(std::unique_ptr<uint8_t[]> bytes, size_t count, size_t& live)
        : m_bytes(std::move(bytes))
        , m_size(count)
        , m_live(&live)
    {
        ++*m_live;
    }
    void release()
    {
        if (m_live)
            --*std::exchange(m_live, nullptr);
        m_bytes.reset();
        m_size = 0;
    }

    std::unique_ptr<uint8_t[]> m_bytes;
    size_t m_size { 0 };
    size_t* m_live { nullptr };
};

// One T, copied.
template<typename T> class FakeAddressSpace::Ptr {
public:
    Ptr() = default;
    Ptr(Ptr&&) noexcept = default;
    Ptr& operator=(Ptr&& other) noexcept
    {
        m_span = std::move(other.m_span);
        return *this;
    }

    bool isValid() const { return m_span.isValid(); }
    explicit operator bool() const { return isValid(); }
    const T& operator*() const { return m_span[0]; }
    const T* operator->() const { return &m_span[0]; }

private:
    friend class FakeAddressSpace;
    Ptr(std::unique_ptr<uint8_t[]> bytes, size_t& live)
        : m_span(std::move(bytes), 1, live)
    {
    }

    Span<T> m_span;
};

} // namespace Zor::Corpse::Fuzz
