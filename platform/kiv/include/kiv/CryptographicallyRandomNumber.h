#pragma once

#include <cstddef>
#include <type_traits>

namespace Kiv {

// Bytes from the kernel's random source.
void cryptographicallyRandomValues(void* buffer, size_t length);

template<typename T> requires std::is_unsigned_v<T> T cryptographicallyRandomNumber()
{
    T value;
    cryptographicallyRandomValues(&value, sizeof(value));
    return value;
}

} // namespace Kiv

using Kiv::cryptographicallyRandomNumber;
