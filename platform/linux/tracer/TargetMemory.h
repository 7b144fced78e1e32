// The memory of the process the tracer freezes, read through its /proc memory file: the one way the tracer looks
// at the target's bytes. (The library side reads the finished corpse through the corpse's own memory file.)
#pragma once

#include "UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace Zor::Linux {

class TargetMemory {
public:
    TargetMemory() = default;
    explicit TargetMemory(UniqueFd file)
        : m_file(std::move(file))
    {
    }

    bool valid() const { return m_file.valid(); }

    // All length bytes from address, or false with errno (EIO when the memory ends first).
    bool readExactly(uint64_t address, void* buffer, size_t length) const;
    // Whether the two bytes at address are a syscall instruction.
    bool holdsSyscallInstruction(uint64_t address) const;
    // The first syscall instruction in [start, end); nothing, with errno (ENOENT: there is none), otherwise.
    std::optional<uint64_t> findSyscallInstruction(uint64_t start, uint64_t end) const;
    // The first place in [start, end) that holds these bytes; nothing, with errno (ENOENT: none does), otherwise.
    std::optional<uint64_t> find(uint64_t start, uint64_t end, const uint8_t* bytes, size_t length) const;
    // Whether these bytes are at address.
    bool holds(uint64_t address, const uint8_t* bytes, size_t length) const;

private:
    UniqueFd m_file;
};

} // namespace Zor::Linux
