// Names a frame's pc: the module it lies in, the symbol that holds it, the functions inlined there and the source
// line, from the modules' symbol tables and DWARF.
#pragma once

#include "stacks/Frame.h"

#include <elfutils/libdwfl.h>

namespace Zor::Stacks {

class FrameDescriber {
public:
    FrameDescriber(Dwfl*, bool sourceLines);

    void describe(Frame&) const;

private:
    void describeModule(Dwfl_Module*, Frame&) const;
    void describeSource(Dwfl_Module*, Frame&) const;

    Dwfl* m_dwfl;
    bool m_sourceLines;
};

} // namespace Zor::Stacks
