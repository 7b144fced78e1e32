/*
 * Wraps std::vector so that a bad index, or a removal from an empty array, fails a RELEASE_ASSERT
 * instead of being undefined behavior. Indexing, insertion and removal check their position before
 * they touch the storage, and first() and last() rely on the check in operator[]. Iterators,
 * data() and span() give direct access without checks, and a call that reallocates or shifts
 * elements invalidates them, as with std::vector.
 */
#pragma once

#include <kiv/Assertions.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

namespace Kiv {

// A growable contiguous array with checked indexing. An empty vector owns no storage.
template<typename T> class Vector {
public:
    using iterator = typename std::vector<T>::iterator;
    using const_iterator = typename std::vector<T>::const_iterator;

    Vector() = default;
    Vector(std::initializer_list<T> values)
        : m_elements(values)
    {
    }
    explicit Vector(std::span<const T> values)
        : m_elements(values.begin(), values.end())
    {
    }

    size_t size() const { return m_elements.size(); }
    bool isEmpty() const { return m_elements.empty(); }
    size_t capacity() const { return m_elements.capacity(); }
    T* data() { return m_elements.data(); }
    const T* data() const { return m_elements.data(); }
    std::span<T> span() { return m_elements; }
    std::span<const T> span() const { return m_elements; }

    T& operator[](size_t index)
    {
        RELEASE_ASSERT(index < m_elements.size());
        return m_elements[index];
    }
    const T& operator[](size_t index) const
    {
        RELEASE_ASSERT(index < m_elements.size());
        return m_elements[index];
    }
    T& first() { return (*this)[0]; }
    const T& first() const { return (*this)[0]; }
    // On an empty vector size() - 1 wraps to the largest size_t, which the check in operator[]
    // refuses.
    T& last() { return (*this)[size() - 1]; }
    const T& last() const { return (*this)[size() - 1]; }

    iterator begin() { return m_elements.begin(); }
    iterator end() { return m_elements.end(); }
    const_iterator begin() const { return m_elements.begin(); }
    const_iterator end() const { return m_elements.end(); }

    void reserveCapacity(size_t capacity)
    {
        RELEASE_ASSERT(capacity <= m_elements.max_size());
        m_elements.reserve(capacity);
    }

    template<typename U> void append(U&& value)
    {
        RELEASE_ASSERT(m_elements.size() < m_elements.max_size());
        m_elements.push_back(std::forward<U>(value));
    }
    void append(std::span<const T> values)
    {
        // Subtracting the current size from the maximum cannot wrap, whereas adding the two sizes
        // could. The values must not lie in this vector itself, since std::vector forbids
        // inserting a range of its own elements.
        RELEASE_ASSERT(values.size() <= m_elements.max_size() - m_elements.size());
        m_elements.insert(m_elements.end(), values.begin(), values.end());
    }

    template<typename U> void insert(size_t index, U&& value)
    {
        // An index equal to the size is allowed and inserts at the end, unlike in remove(), which
        // needs an existing element.
        RELEASE_ASSERT(index <= m_elements.size());
        m_elements.insert(m_elements.begin() + index, std::forward<U>(value));
    }
    void remove(size_t index)
    {
        RELEASE_ASSERT(index < m_elements.size());
        m_elements.erase(m_elements.begin() + index);
    }
    void removeLast()
    {
        RELEASE_ASSERT(!m_elements.empty());
        m_elements.pop_back();
    }
    // Sets the size in either direction: a smaller one drops elements from the end, and added ones
    // are value-initialized, so numbers start at 0.
    void grow(size_t size) { m_elements.resize(size); }
    // Gives the storage back, as an empty vector owns none.
    void clear() { std::vector<T>().swap(m_elements); }

    template<typename Predicate> size_t findIf(Predicate&& predicate) const
    {
        auto position = std::find_if(m_elements.begin(), m_elements.end(), predicate);
        // The result for no match is the largest size_t, so using it as an index by mistake fails
        // the check in operator[].
        return position == m_elements.end() ? notFound : static_cast<size_t>(position - m_elements.begin());
    }

    static constexpr size_t notFound = static_cast<size_t>(-1);

private:
    std::vector<T> m_elements;
};

} // namespace Kiv

using Kiv::Vector;
