// A thread's frames as gdb lists them: every inlined call a frame of its own, innermost first.
#pragma once

#include "stacks/ThreadStack.h"

#include <sstream>
#include <string>
#include <vector>

namespace ZorStacksTest {

struct NamedFrame {
    std::string function;
    Zor::Stacks::SourceLocation location;
    bool inlined { false };
    bool signalTrampoline { false };
    std::string module;
    uint64_t functionStart { 0 }; // of a frame's own function, not of an inlined one
};

inline std::vector<NamedFrame> namedFrames(const Zor::Stacks::ThreadStack& stack)
{
    std::vector<NamedFrame> named;
    for (const Zor::Stacks::Frame& frame : stack.frames) {
        for (const Zor::Stacks::InlinedCall& call : frame.inlined)
            named.push_back({ call.function, call.location, true, false, frame.module.path });
        named.push_back({ frame.function, frame.location, false, frame.signalTrampoline, frame.module.path,
            frame.pc - frame.functionOffset });
    }
    return named;
}

// The frames and the end, for a failure message.
inline std::string describeFrames(const Zor::Stacks::ThreadStack& stack)
{
    std::ostringstream text;
    for (const NamedFrame& frame : namedFrames(stack))
        text << "\n  " << (frame.function.empty() ? "??" : frame.function) << (frame.inlined ? " [inlined]" : "")
             << (frame.signalTrampoline ? " [signal]" : "") << " at " << frame.location.file << ":"
             << frame.location.line << " (" << frame.module << ")";
    text << "\n  end: " << Zor::Stacks::describe(stack.end) << " " << stack.endDetail;
    return text.str();
}

} // namespace ZorStacksTest
