// The functions at a pc in one compilation unit's DWARF: the function the code belongs to and the calls inlined
// into it there, each inside the last. libdw's dwarf_getscopes looks for them only among the unit's top-level
// entries and the scopes with addresses under them, and never below a namespace, which has no addresses: GCC and
// Clang place a C++ function's definition at the top level, but rustc places each function inside the namespaces
// of its module path, so that no Rust function or the calls inlined into it were found. A unit's functions are
// listed by their addresses the first time a pc in it is asked for: Rust's units are large, and many pcs fall in
// one.
#pragma once

#include <elfutils/libdw.h>

#include <cstddef>
#include <unordered_map>
#include <vector>

namespace Zor::Stacks {

class FunctionScopes {
public:
    // Innermost first: the inlined calls that hold pc (an address in the unit's own terms), then the function
    // they are inlined into. Empty when no function of the unit holds it.
    std::vector<Dwarf_Die> at(Dwarf_Die* unit, Dwarf_Addr pc);

private:
    struct Span {
        Dwarf_Addr low;
        Dwarf_Addr high;
        Dwarf_Die function;
    };

    const std::vector<Span>& functionsOf(Dwarf_Die* unit);
    // The functions with code under parent: at the top, and in namespaces and types.
    static void collect(Dwarf_Die* parent, std::vector<Span>&, unsigned depth);
    // The inlined calls under scope that hold pc, outermost first.
    static void descend(Dwarf_Die* scope, Dwarf_Addr pc, std::vector<Dwarf_Die>& chain, unsigned depth);

    // Deeper than any real nesting of namespaces, types, blocks and inlined calls: damaged DWARF ends here.
    static constexpr unsigned maximumDepth = 256;
    // How many functions starting below a pc are looked at for one that holds it.
    static constexpr ptrdiff_t maximumOverlap = 8;

    // By where each unit's entries lie in its file's debug information: one list per unit, ascending.
    std::unordered_map<const void*, std::vector<Span>> m_units;
};

} // namespace Zor::Stacks
