// Names a frame's pc: the module it lies in, the symbol that holds it, the functions inlined there and the source
// line, from the modules' symbol tables and DWARF. Threads of one process wait in the same few places, so each
// pc is described once and remembered.
#pragma once

#include "stacks/Frame.h"

#include <elfutils/libdwfl.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace Zor::Stacks {

class FrameDescriber {
public:
    FrameDescriber(Dwfl*, bool sourceLines);

    void describe(Frame&);

private:
    void describeModule(Dwfl_Module*, Frame&) const;
    void describeSource(Dwfl_Module*, Frame&) const;

    struct Description {
        bool hasModule;
        Module module;
        std::string function;
        uint64_t functionOffset;
        std::vector<InlinedCall> inlined;
        SourceLocation location;
    };

    Dwfl* m_dwfl;
    bool m_sourceLines;
    // Keyed by the pc looked up: a return address and an exact pc one byte apart are different places.
    std::unordered_map<uint64_t, Description> m_described;
};

} // namespace Zor::Stacks
