// The bytes the interpreter's structures are read from: the snapshot's memory, or a test's damaged copy of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

namespace Zor::PythonStacks {

class TargetMemory {
public:
    virtual ~TargetMemory() = default;

    // Copies size bytes at address; false when any of them cannot be read.
    virtual bool read(uint64_t address, void* buffer, size_t size) = 0;

    template<typename T> std::optional<T> value(uint64_t address)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        T result;
        if (!read(address, &result, sizeof result))
            return std::nullopt;
        return result;
    }
    std::optional<uint64_t> word(uint64_t address) { return value<uint64_t>(address); }
};

} // namespace Zor::PythonStacks
