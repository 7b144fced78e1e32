// One thread's call stack, innermost frame first, and why it ends where it does.
#pragma once

#include "stacks/Frame.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Zor::Stacks {

enum class StackEnd : uint8_t {
    Outermost,        // the unwind information says there is no caller: the thread's first frame
    FrameLimit,       // cut at the frame cap
    StackNotRising,   // a caller's stack pointer was not above its callee's: a damaged or looping stack
    UnwindFailed,     // no rule found the caller (damaged stack, code without unwind information)
    NoRegisters,      // the snapshot holds no registers for the thread
};

const char* describe(StackEnd);

struct ThreadStack {
    uint64_t threadId { 0 };
    std::string name;
    std::string state; // the run state, in words
    std::vector<Frame> frames;
    StackEnd end { StackEnd::Outermost };
    std::string endDetail; // what the unwinder said, when it failed; empty otherwise

    bool isComplete() const { return end == StackEnd::Outermost; }
    // One line: why the trace stops where it does; empty for a complete one.
    std::string endReason() const;
};

} // namespace Zor::Stacks
