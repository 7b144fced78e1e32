#include "stacks/FunctionScopes.h"

#include <algorithm>
#include <dwarf.h>

namespace Zor::Stacks {

namespace {

// Entries that own code only through their children.
bool holdsDefinitions(int tag)
{
    switch (tag) {
    case DW_TAG_namespace:
    case DW_TAG_module:
    case DW_TAG_structure_type:
    case DW_TAG_class_type:
    case DW_TAG_union_type:
        return true;
    default:
        return false;
    }
}

// Scopes inside a function that are not calls: entered only when they hold the pc, or when they say nothing of
// their addresses.
bool isBlock(int tag)
{
    return tag == DW_TAG_lexical_block || tag == DW_TAG_try_block || tag == DW_TAG_catch_block;
}

bool hasAddresses(Dwarf_Die* die)
{
    return dwarf_hasattr(die, DW_AT_low_pc) || dwarf_hasattr(die, DW_AT_ranges);
}

} // namespace

std::vector<Dwarf_Die> FunctionScopes::at(Dwarf_Die* unit, Dwarf_Addr pc)
{
    std::vector<Dwarf_Die> chain;
    if (!search(unit, pc, chain, 0))
        chain.clear();
    std::reverse(chain.begin(), chain.end());
    return chain;
}

bool FunctionScopes::search(Dwarf_Die* parent, Dwarf_Addr pc, std::vector<Dwarf_Die>& chain, unsigned depth)
{
    if (depth >= maximumDepth)
        return false;
    Dwarf_Die child;
    if (dwarf_child(parent, &child) != 0)
        return false;
    do {
        int tag = dwarf_tag(&child);
        if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine) {
            if (dwarf_haspc(&child, pc) != 1)
                continue;
            // A function nested in another (GCC's nested functions in C) is code of its own, called, not inlined.
            if (tag == DW_TAG_subprogram)
                chain.clear();
            chain.push_back(child);
            search(&child, pc, chain, depth + 1);
            return true;
        }
        if (isBlock(tag)) {
            if (!hasAddresses(&child)) {
                if (search(&child, pc, chain, depth + 1))
                    return true;
            } else if (dwarf_haspc(&child, pc) == 1) {
                search(&child, pc, chain, depth + 1);
                return true;
            }
            continue;
        }
        if (holdsDefinitions(tag) && chain.empty() && search(&child, pc, chain, depth + 1))
            return true;
    } while (dwarf_siblingof(&child, &child) == 0);
    return false;
}

} // namespace Zor::Stacks
