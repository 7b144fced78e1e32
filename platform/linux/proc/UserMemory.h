// What the user address space of every process here has in common: the size of its pages, and where it ends.
#pragma once

#include <cstdint>
#include <unistd.h>

namespace Zor::Linux::UserMemory {

// The top of user memory with 4-level page tables.
constexpr uint64_t end = 0x7ffffffff000ull;

// Asked of the system once.
inline uint64_t pageSize()
{
    static const uint64_t size = uint64_t(::sysconf(_SC_PAGESIZE));
    return size;
}

} // namespace Zor::Linux::UserMemory
