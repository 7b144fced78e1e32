/*
 * Looks up object and dictionary offsets by exact minor version; an unlisted version gets null,
 * not a neighbour's layout.
 */
#include "pystacks/ObjectLayout.h"

namespace Zor::PythonStacks {

namespace {

const ObjectLayout layouts[] = {
#include "pystacks/ObjectLayouts.inc"
};

} // namespace

const ObjectLayout* knownObjectLayout(uint32_t minor)
{
    for (const ObjectLayout& layout : layouts) {
        if (layout.minor == minor)
            return &layout;
    }
    return nullptr;
}

} // namespace Zor::PythonStacks
