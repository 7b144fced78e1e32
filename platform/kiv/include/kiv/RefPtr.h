#pragma once

#include <kiv/Assertions.h>

#include <cstddef>
#include <utility>

namespace Kiv {

// Base of objects that count their own references. The count starts at 1, which the first RefPtr adopts.
// Not atomic: an object and its references stay on one thread at a time.
template<typename T> class RefCounted {
public:
    void ref() { ++m_refCount; }
    void deref()
    {
        RELEASE_ASSERT(m_refCount);
        if (!--m_refCount)
            delete static_cast<T*>(this);
    }
    unsigned refCount() const { return m_refCount; }

protected:
    RefCounted() = default;
    ~RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

private:
    unsigned m_refCount { 1 };
};

enum AdoptTag { Adopt };

// A nullable counted reference to any T with ref() and deref().
template<typename T> class RefPtr {
public:
    RefPtr() = default;
    RefPtr(std::nullptr_t) { }
    RefPtr(T* pointer)
        : m_pointer(pointer)
    {
        if (m_pointer)
            m_pointer->ref();
    }
    RefPtr(T* pointer, AdoptTag)
        : m_pointer(pointer)
    {
    }
    RefPtr(const RefPtr& other)
        : RefPtr(other.m_pointer)
    {
    }
    RefPtr(RefPtr&& other) noexcept
        : m_pointer(std::exchange(other.m_pointer, nullptr))
    {
    }
    ~RefPtr()
    {
        if (T* pointer = std::exchange(m_pointer, nullptr))
            pointer->deref();
    }

    RefPtr& operator=(RefPtr other) noexcept
    {
        std::swap(m_pointer, other.m_pointer);
        return *this;
    }

    T* get() const { return m_pointer; }
    T* operator->() const { return m_pointer; }
    T& operator*() const { return *m_pointer; }
    explicit operator bool() const { return m_pointer; }
    bool operator!() const { return !m_pointer; }

    // Gives up the reference without releasing it; the caller takes it over.
    T* leakRef() { return std::exchange(m_pointer, nullptr); }

    friend bool operator==(const RefPtr& a, const RefPtr& b) { return a.m_pointer == b.m_pointer; }

private:
    T* m_pointer { nullptr };
};

template<typename T> RefPtr<T> adoptRef(T* pointer) { return RefPtr<T>(pointer, Adopt); }

} // namespace Kiv

using Kiv::adoptRef;
using Kiv::RefCounted;
using Kiv::RefPtr;
