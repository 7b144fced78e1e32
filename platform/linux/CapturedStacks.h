// What a capture of threads holds beyond their registers: the bytes of each thread's stack, copied while every
// thread was held at one instant, as segments of one memory file the helper passes to the caller. A stack is
// copied from the thread's stack pointer less the red zone to the end of its mapping, and so is any other stack a
// signal frame on it says the thread was on when the signal came (a signal stack, or the stack it left for one). A
// thread whose thread pointer lies in its stack's mapping above its stack pointer (the C library's threads) stops
// at the page that holds it: above are its TLS and descriptor, and maybe other memory the kernel merged in.
// The vDSO is copied too, as mapped, for its unwind tables.
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace Zor::Linux {

namespace CaptureBounds {
// Below the stack pointer: the bytes a leaf function may use without moving it.
constexpr uint64_t redZone = 128;
// What one thread may take, and what the whole capture may: a thread past either is cut, and says which.
constexpr uint64_t perThread = uint64_t(1) << 20;
constexpr uint64_t total = uint64_t(64) << 20;
// The stacks one thread's signal frames may lead to, its own first.
constexpr uint32_t segmentsPerThread = 4;
constexpr uint64_t vdso = uint64_t(1) << 20;
} // namespace CaptureBounds

struct StackSegment {
    enum class Cut : uint8_t {
        None,
        ThreadBound, // the thread's share (CaptureBounds::perThread) ran out
        TotalBound,  // the capture's (CaptureBounds::total) ran out
        Unreadable,  // the kernel would not give the bytes from here on
    };
    pid_t tid { 0 }; // 0 for the vDSO
    uint64_t address { 0 };
    uint64_t length { 0 }; // the bytes held, from address
    uint64_t wanted { 0 }; // the bytes to the end of the mapping; more than length when cut
    uint64_t offset { 0 }; // where they are in the memory file
    Cut cut { Cut::None };
};

} // namespace Zor::Linux
