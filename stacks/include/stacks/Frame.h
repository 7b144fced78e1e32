// One frame of a thread's call stack, as the unwinder found it and the debug information describes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Zor::Stacks {

struct SourceLocation {
    std::string file; // as the debug information names it; empty when none says
    uint32_t line { 0 };

    bool isKnown() const { return !file.empty() && line; }
};

// The ELF image a frame's pc lies in.
struct Module {
    std::string path;    // as the process mapped it ("[vdso]" for the kernel's image)
    std::string buildId; // lower-case hexadecimal; empty when the image has none
    uint64_t loadBias { 0 };
    // Why its file or debug file was passed over (not inside the process's root, or over the budget for debug
    // information), which leaves its frames without the names and lines it would have given; empty otherwise.
    std::string passedOver;
};

// A function that the compiler inlined at the frame's pc.
struct InlinedCall {
    std::string function;
    SourceLocation location; // where in that function the pc (or the next call inward) is
};

struct Frame {
    uint64_t pc { 0 };
    uint64_t sp { 0 };
    // A return address points after its call; names and lines are looked up at pc - 1. A frame interrupted
    // by a signal, and the innermost one, hold the exact pc.
    bool exactPc { true };
    // The kernel's return path from a signal handler: the frame outward from it is the interrupted code.
    bool signalTrampoline { false };

    bool hasModule { false };
    Module module;

    std::string function; // the symbol that holds the pc; empty for stripped or generated code
    uint64_t functionOffset { 0 };
    // Innermost first: the inlined calls at the pc, each inside the next, the last inside function.
    std::vector<InlinedCall> inlined;
    SourceLocation location; // where in function the pc is (in its outermost inlined call, when there are some)

    uint64_t lookupPc() const { return exactPc || !pc ? pc : pc - 1; }
};

} // namespace Zor::Stacks
