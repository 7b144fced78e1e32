#pragma once

#include <kiv/Assertions.h>

#include <cstddef>
#include <utility>
#include <variant>

namespace Kiv {

// Either a value or the code of the error that prevented one. True exactly when it holds the value.
template<typename T, typename E> class Expected {
public:
    Expected(T value)
        : m_storage(std::in_place_index<0>, std::move(value))
    {
    }
    static Expected failure(E error) { return Expected(std::in_place_index<1>, error); }

    bool hasValue() const { return m_storage.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    const T& value() const
    {
        RELEASE_ASSERT(hasValue());
        return std::get<0>(m_storage);
    }
    const T* operator->() const { return &value(); }
    const T& operator*() const { return value(); }

    E error() const
    {
        RELEASE_ASSERT(!hasValue());
        return std::get<1>(m_storage);
    }

private:
    template<size_t index, typename U> Expected(std::in_place_index_t<index> tag, U&& content)
        : m_storage(tag, std::forward<U>(content))
    {
    }
    std::variant<T, E> m_storage;
};

} // namespace Kiv

using Kiv::Expected;
