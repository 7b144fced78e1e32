// What every walk fuzzer does around its walk: decodes an input into a target in a fake address space, finds
// where the walk starts, gives the walk a page cache and a budget for each of the names it asks, and requires
// that no name spent more than its budget, that the pages read from the space were charged to the names (save
// the few that name an image a look-up gave up in), that the walk let go of every handle, and that it ended in time.
#pragma once

#include "FakeAddressSpace.h"
#include "FuzzLimits.h"
#include "FuzzedTarget.h"

#include "corpse/BudgetedMemory.h"
#include "corpse/SymbolLimits.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

namespace Zor::Corpse::Fuzz {

// start(const FuzzedTarget&, FakeAddressSpace&) gives the address the walk starts from; what it maps is not the
// walk's. walk(FakeAddressSpace&, PageCache&, std::span<ReadBudget, 2>, Address start, const FuzzedTarget&) is the
// walk: one name for each budget, read through the one cache, as the names of one command are.
template<typename Start, typename Walk>
void checkWalk(std::span<const uint8_t> input, Start start, Walk walk)
{
    FakeAddressSpace space;
    FuzzedTarget target;
    if (!FuzzedTarget::decode(input, target, space))
        return;
    auto started = std::chrono::steady_clock::now();
    Address from = start(target, space);

    uint64_t pagesBefore = space.pagesRead();
    PageCache pages(FakeAddressSpace::pageSize(), SymbolLimits::keptPages);
    std::array<ReadBudget, 2> budgets { ReadBudget { SymbolLimits::readBudgetPages }, ReadBudget { SymbolLimits::readBudgetPages } };
    walk(space, pages, std::span<ReadBudget, 2>(budgets), from, target);

    uint64_t charged = 0;
    for (const ReadBudget& budget : budgets)
        charged += SymbolLimits::readBudgetPages - budget.pages;
    uint64_t namingPages = budgets.size() * (SymbolLimits::maximumImageNameLength / FakeAddressSpace::pageSize() + 2);
    require(space.pagesRead() - pagesBefore <= charged + namingPages);
    require(!space.liveHandles());
    require(std::chrono::steady_clock::now() - started < maximumWalkTime);
}

} // namespace Zor::Corpse::Fuzz
