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
    const std::vector<Span>& functions = functionsOf(unit);
    auto after = std::upper_bound(
        functions.begin(), functions.end(), pc, [](Dwarf_Addr address, const Span& span) { return address < span.low; });
    // The nearest function below pc holds it, unless functions overlap (a nested one, code two share): then the
    // smallest of the few before it that hold it.
    const Span* holder = nullptr;
    for (auto span = after; span != functions.begin() && after - span < maximumOverlap;) {
        --span;
        if (pc < span->high && (!holder || span->high - span->low < holder->high - holder->low))
            holder = &*span;
    }
    if (!holder)
        return {};
    std::vector<Dwarf_Die> chain { holder->function };
    descend(&chain.front(), pc, chain, 0);
    std::reverse(chain.begin(), chain.end());
    return chain;
}

const std::vector<FunctionScopes::Span>& FunctionScopes::functionsOf(Dwarf_Die* unit)
{
    auto known = m_units.find(unit->addr);
    if (known != m_units.end())
        return known->second;
    std::vector<Span> functions;
    collect(unit, functions, 0);
    std::sort(functions.begin(), functions.end(), [](const Span& a, const Span& b) { return a.low < b.low; });
    return m_units.emplace(unit->addr, std::move(functions)).first->second;
}

void FunctionScopes::collect(Dwarf_Die* parent, std::vector<Span>& functions, unsigned depth)
{
    if (depth >= maximumDepth)
        return;
    Dwarf_Die child;
    if (dwarf_child(parent, &child) != 0)
        return;
    do {
        int tag = dwarf_tag(&child);
        if (tag == DW_TAG_subprogram) {
            // Every range of it: a function split into hot and cold parts has two.
            Dwarf_Addr base = 0, low = 0, high = 0;
            for (ptrdiff_t offset = 0; (offset = dwarf_ranges(&child, offset, &base, &low, &high)) > 0;) {
                if (low < high)
                    functions.push_back({ low, high, child });
            }
        } else if (holdsDefinitions(tag)) {
            collect(&child, functions, depth + 1);
        }
    } while (dwarf_siblingof(&child, &child) == 0);
}

void FunctionScopes::descend(Dwarf_Die* scope, Dwarf_Addr pc, std::vector<Dwarf_Die>& chain, unsigned depth)
{
    if (depth >= maximumDepth)
        return;
    Dwarf_Die child;
    if (dwarf_child(scope, &child) != 0)
        return;
    do {
        int tag = dwarf_tag(&child);
        if (tag == DW_TAG_inlined_subroutine && dwarf_haspc(&child, pc) == 1) {
            chain.push_back(child);
            descend(&child, pc, chain, depth + 1);
            return;
        }
        if (isBlock(tag) && (!hasAddresses(&child) || dwarf_haspc(&child, pc) == 1)) {
            size_t before = chain.size();
            descend(&child, pc, chain, depth + 1);
            if (chain.size() > before || hasAddresses(&child))
                return;
        }
    } while (dwarf_siblingof(&child, &child) == 0);
}

} // namespace Zor::Stacks
