#pragma once

#include <concepts>
#include <cstdint>
#include <limits>

namespace Kiv {

// What an open-addressing table needs of its keys: a hash, equality, and two reserved values that no live
// key may take: the empty value that marks a free bucket and the deleted value that marks a removed entry.
template<typename T> struct HashTraits;

template<std::unsigned_integral T> struct HashTraits<T> {
    static unsigned hash(T value)
    {
        uint64_t key = value;
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdull;
        key ^= key >> 33;
        return static_cast<unsigned>(key);
    }
    static bool equal(T a, T b) { return a == b; }
    static T emptyValue() { return 0; }
    static bool isEmptyValue(T value) { return value == 0; }
    static T deletedValue() { return std::numeric_limits<T>::max(); }
    static bool isDeletedValue(T value) { return value == std::numeric_limits<T>::max(); }
};

} // namespace Kiv
