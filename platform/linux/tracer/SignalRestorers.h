// The code a signal handler returns through: a restorer, `mov $15, %rax; syscall` (rt_sigreturn), which the C
// library (and the dynamic linker, and some runtimes: Go's) holds and names to the kernel in each sigaction. A
// signal frame on a stack starts with the address of one, and no call ever pushes it.
#pragma once

#include "TargetMemory.h"
#include "Vma.h"

#include <cstdint>
#include <vector>

namespace Zor::Linux::SignalRestorers {

inline constexpr uint8_t longForm[] = { 0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05 }; // mov $15,%rax; syscall
inline constexpr uint8_t shortForm[] = { 0xb8, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05 };            // mov $15,%eax; syscall

// Every restorer in the private executable mappings among vmas, ascending, within a bound of bytes read.
std::vector<uint64_t> find(const TargetMemory&, const std::vector<Vma>& vmas);

} // namespace Zor::Linux::SignalRestorers
