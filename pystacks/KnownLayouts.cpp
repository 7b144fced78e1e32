/*
 * Searches a built-in table for the layout whose minor version matches exactly, and gives null
 * when no entry does.
 */
#include "pystacks/InterpreterLayout.h"

namespace Zor::PythonStacks {

namespace {

const InterpreterLayout layouts[] = {
#include "pystacks/KnownLayouts.inc"
};

} // namespace

const InterpreterLayout* knownLayout(uint32_t minor)
{
    for (const InterpreterLayout& layout : layouts) {
        if (layout.minor == minor)
            return &layout;
    }
    return nullptr;
}

} // namespace Zor::PythonStacks
