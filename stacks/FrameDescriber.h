// Names a frame's pc: the module it lies in, the symbol that holds it, the functions inlined there and the source
// line, from the modules' symbol tables and DWARF; for a pc in no module, what memory it is in and the name the
// runtime's perf map gives it. Threads of one process wait in the same few places, so each pc is described once
// and remembered.
#pragma once

#include "stacks/Frame.h"
#include "stacks/FunctionScopes.h"
#include "stacks/PerfMap.h"

#include <details/RegionDetails.h>

#include <elfutils/libdwfl.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace Zor::Stacks {

class FrameDescriber {
public:
    // The regions are the snapshot's, ascending; the perf map is borrowed and must outlive this.
    FrameDescriber(Dwfl*, bool sourceLines, std::vector<Corpse::RegionDetails> regions, const PerfMap&);

    void describe(Frame&);

private:
    void describeModule(Dwfl_Module*, Frame&) const;
    void describeSource(Dwfl_Module*, Frame&);
    void describeOutsideImages(Frame&) const;

    struct Description {
        bool hasModule;
        Module module;
        std::string function;
        uint64_t functionOffset;
        std::vector<InlinedCall> inlined;
        SourceLocation location;
        std::string memory;
        std::string perfMap;
    };

    Dwfl* m_dwfl;
    bool m_sourceLines;
    std::vector<Corpse::RegionDetails> m_regions;
    const PerfMap& m_perfMap;
    FunctionScopes m_scopes;
    // Keyed by the pc looked up: a return address and an exact pc one byte apart are different places.
    std::unordered_map<uint64_t, Description> m_described;
};

} // namespace Zor::Stacks
