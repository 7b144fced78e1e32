/*
 * Turns the way a stack's walk ended into text for a reader: a fixed phrase for each kind of end,
 * to which the stack adds its own particulars.
 */
#include "stacks/ThreadStack.h"

namespace Zor::Stacks {

const char* describe(StackEnd end)
{
    switch (end) {
    case StackEnd::Outermost:
        return "complete";
    case StackEnd::FrameLimit:
        return "stopped at the frame limit";
    case StackEnd::StackNotRising:
        return "the stack pointer did not move up: the stack is damaged or loops";
    case StackEnd::UnwindFailed:
        return "no caller could be found";
    case StackEnd::NoRegisters:
        return "the snapshot holds no registers for this thread";
    }
    return "unknown";
}

std::string ThreadStack::endReason() const
{
    if (isComplete())
        return {};
    std::string reason = describe(end);
    // A walk cut off after 64 frames reads "stopped at the frame limit (64 frames)"; any detail
    // follows a colon.
    if (end == StackEnd::FrameLimit)
        reason += " (" + std::to_string(frames.size()) + " frames)";
    if (!endDetail.empty())
        reason += ": " + endDetail;
    return reason;
}

} // namespace Zor::Stacks
