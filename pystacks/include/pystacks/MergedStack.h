// A thread's native and Python frames in one list, innermost first: each Python frame stands just inside the
// native frame of the evaluation loop that runs it.
#pragma once

#include "pystacks/PythonThread.h"
#include "stacks/ThreadStack.h"

#include <vector>

namespace Zor::PythonStacks {

struct MergedFrame {
    enum class Kind : uint8_t { Native, Python };
    Kind kind { Kind::Native };
    const Stacks::Frame* native { nullptr };
    const PythonFrame* python { nullptr };
};

struct MergedStack {
    std::vector<MergedFrame> frames; // pointing into the stacks given, which must outlive it
    // Python frames whose evaluation loop was not among the native frames (a native stack cut short, or an
    // interpreter whose functions have no names) come last, in order, from this index on; frames.size() when none.
    size_t firstUnplaced { 0 };
};

// True for a native frame that runs the interpreter's evaluation loop.
bool isEvaluationLoop(const Stacks::Frame&);

// The Python threads on the native one, the innermost first (PythonProcess::threadsOn); none for the native frames
// alone.
MergedStack mergeStacks(const Stacks::ThreadStack&, const std::vector<const PythonThread*>& python);

} // namespace Zor::PythonStacks
