#pragma once

#include "corpse/Address.h"

#include <kiv/Assertions.h>
#include <kiv/HashMap.h>
#include <kiv/RefPtr.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

namespace Zor::Corpse {

// Copies of the target's pages that symbol look-ups have read, kept for the life of a snapshot: a page is read
// from the target once, however many names are asked, and a table read whole is kept whole, so that reading it
// again is one hash look-up. Each page of such a run also answers reads of that page alone. Bounded: a copy that
// would take the cache past its capacity first lets go of everything kept, while the bytes a view still holds
// live on with the view.
//
// Under AddressSanitizer every read gets a copy of exactly the bytes it asked for, as the walk's fake address
// space gives, so that a walk that reads past them is caught there too.
class PageCache {
public:
    // Bytes copied from the target: one reference for the cache, one for each view on them.
    class Copy : public RefCounted<Copy> {
    public:
        explicit Copy(size_t length)
            : m_bytes(new uint8_t[length])
        {
        }
        uint8_t* bytes() { return m_bytes.get(); }

    private:
        std::unique_ptr<uint8_t[]> m_bytes;
    };

    // length bytes of the target at data, alive as long as this holds their copy.
    struct Bytes {
        RefPtr<Copy> copy;
        const uint8_t* data { nullptr };
        size_t length { 0 };
    };

    template<typename T> class Span;
    template<typename T> class Ptr;

    PageCache(size_t pageSize, size_t capacityPages)
        : m_pageSize(pageSize)
        , m_capacityPages(capacityPages)
    {
    }
    PageCache(const PageCache&) = delete;
    PageCache& operator=(const PageCache&) = delete;

    // The length bytes at address (at least one, in a range that does not wrap), from what is kept where it
    // holds them and from the reader for the rest. Nothing when the reader cannot give a page they span.
    template<typename Reader> std::optional<Bytes> read(Reader&, Address, size_t length);

    // Pages of the copies made since the cache last let go of what it kept.
    size_t keptPages() const { return m_keptPages; }

private:
    // What is kept of one page: where its bytes lie in a copy, and how many pages from there on the copy holds.
    struct Kept {
        RefPtr<Copy> copy;
        size_t offset { 0 };
        size_t pagesFromHere { 0 };
    };

    template<typename Reader> RefPtr<Copy> copyPages(Reader&, Address firstPage, size_t pageCount);
    void keep(Address firstPage, size_t pageCount, const RefPtr<Copy>&);
    static Bytes bytesIn(const RefPtr<Copy>&, size_t offset, size_t length);

    size_t m_pageSize;
    size_t m_capacityPages;
    size_t m_keptPages { 0 };
    HashMap<Address, Kept> m_pages;
};

// count elements of T read from the target, in place in their copy. Holds one reference on the copy.
template<typename T> class PageCache::Span {
    static_assert(std::is_trivially_copyable_v<T>, "target bytes are read in place");

public:
    // Invalid, holding nothing: a place for a span read later.
    Span() = default;
    Span(Bytes bytes, size_t count)
        : m_bytes(std::move(bytes))
        , m_size(count)
    {
        RELEASE_ASSERT(m_bytes.length == count * sizeof(T));
    }
    Span(Span&& other) noexcept
        : m_bytes(std::exchange(other.m_bytes, Bytes()))
        , m_size(std::exchange(other.m_size, 0))
    {
    }
    Span& operator=(Span&& other) noexcept
    {
        if (this != &other) {
            m_bytes = std::exchange(other.m_bytes, Bytes());
            m_size = std::exchange(other.m_size, 0);
        }
        return *this;
    }
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    bool isValid() const { return m_bytes.data; }
    const T* data() const { return reinterpret_cast<const T*>(m_bytes.data); }
    size_t size() const { return m_size; }
    size_t sizeInBytes() const { return m_size * sizeof(T); }
    bool empty() const { return !m_size; }
    const T& operator[](size_t index) const
    {
        RELEASE_ASSERT(index < m_size);
        return data()[index];
    }
    const T* begin() const { return data(); }
    const T* end() const { return data() + m_size; }
    operator std::span<const T>() const { return { data(), m_size }; }

private:
    Bytes m_bytes;
    size_t m_size { 0 };
};

// One T read from the target, in place in its copy.
template<typename T> class PageCache::Ptr {
public:
    // Invalid, holding nothing: a place for a pointer read later.
    Ptr() = default;
    explicit Ptr(Bytes bytes)
        : m_span(std::move(bytes), 1)
    {
    }

    bool isValid() const { return m_span.isValid(); }
    explicit operator bool() const { return isValid(); }
    const T& operator*() const { return m_span[0]; }
    const T* operator->() const { return &m_span[0]; }

private:
    Span<T> m_span;
};

template<typename Reader> std::optional<PageCache::Bytes> PageCache::read(Reader& reader, Address address, size_t length)
{
    uint64_t firstPage = address.value() - address.value() % m_pageSize;
    size_t pageCount = static_cast<size_t>((address.value() + length - 1 - firstPage) / m_pageSize + 1);
    size_t offset = static_cast<size_t>(address.value() - firstPage);
    auto kept = m_pages.find(Address(firstPage));
    if (kept != m_pages.end() && kept->value.pagesFromHere >= pageCount)
        return bytesIn(kept->value.copy, kept->value.offset + offset, length);
    RefPtr<Copy> copy = copyPages(reader, Address(firstPage), pageCount);
    if (!copy)
        return std::nullopt;
    keep(Address(firstPage), pageCount, copy);
    return bytesIn(copy, offset, length);
}

// The pages in one copy: those kept copied from where they are, each run of the others read in one call.
template<typename Reader> RefPtr<PageCache::Copy> PageCache::copyPages(Reader& reader, Address firstPage, size_t pageCount)
{
    RefPtr<Copy> copy = adoptRef(new Copy(pageCount * m_pageSize));
    for (size_t page = 0; page < pageCount;) {
        uint8_t* destination = copy->bytes() + page * m_pageSize;
        auto kept = m_pages.find(firstPage + page * m_pageSize);
        if (kept != m_pages.end()) {
            size_t pages = std::min(kept->value.pagesFromHere, pageCount - page);
            std::memcpy(destination, kept->value.copy->bytes() + kept->value.offset, pages * m_pageSize);
            page += pages;
            continue;
        }
        size_t missing = 1;
        while (page + missing < pageCount && !m_pages.contains(firstPage + (page + missing) * m_pageSize))
            ++missing;
        auto span = reader.template span<uint8_t>(firstPage + page * m_pageSize, missing * m_pageSize);
        if (!span.isValid())
            return nullptr;
        std::memcpy(destination, span.data(), missing * m_pageSize);
        page += missing;
    }
    return copy;
}

} // namespace Zor::Corpse
