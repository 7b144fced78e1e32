// The functions at a pc in one compilation unit's DWARF: the function the code belongs to and the calls inlined
// into it there, each inside the last. libdw's dwarf_getscopes looks for them only among the unit's top-level
// entries and the scopes with addresses under them, and never below a namespace, which has no addresses: GCC and
// Clang place a C++ function's definition at the top level, but rustc places each function inside the namespaces
// of its module path, so that no Rust function or the calls inlined into it were found.
#pragma once

#include <elfutils/libdw.h>

#include <vector>

namespace Zor::Stacks {

class FunctionScopes {
public:
    // Innermost first: the inlined calls that hold pc (an address in the unit's own terms), then the function
    // they are inlined into. Empty when no function of the unit holds it.
    static std::vector<Dwarf_Die> at(Dwarf_Die* unit, Dwarf_Addr pc);

private:
    // Whether a function under parent holds pc; if so the chain ends with it and its inlined calls.
    static bool search(Dwarf_Die* parent, Dwarf_Addr pc, std::vector<Dwarf_Die>& chain, unsigned depth);

    // Deeper than any real nesting of namespaces, types, blocks and inlined calls: damaged DWARF ends here.
    static constexpr unsigned maximumDepth = 256;
};

} // namespace Zor::Stacks
