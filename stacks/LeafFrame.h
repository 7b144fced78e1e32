// The caller of an innermost frame that no call frame information describes. libdwfl then follows the saved frame
// pointers, which skips the direct caller of a function that has not set one up: glibc's clone3 makes its system
// call outside any FDE, so a thread waiting in it (a vfork-like spawn, a thread being created) would show a wrong
// caller. As debuggers do, a function whose code does not begin by setting up a frame pointer is taken to have its
// return address on top of the stack.
#pragma once

#include "stacks/StackMemory.h"

#include <elfutils/libdwfl.h>
#include <sys/user.h>

#include <cstdint>
#include <optional>

namespace Zor::Stacks {

class LeafFrame {
public:
    struct Caller {
        uint64_t pc; // a return address
        uint64_t sp;
    };

    // The caller of the function the registers stop in, when no call frame information covers their pc and that
    // function keeps no frame pointer; nothing when the unwinder's own rules apply.
    static std::optional<Caller> callerOf(Dwfl*, StackMemory&, const user_regs_struct&);

private:
    static bool setsUpFramePointer(StackMemory&, uint64_t functionStart, uint64_t pc);
};

} // namespace Zor::Stacks
