// What every walk fuzzer does around its walk: decodes an input into a target in a fake address space, finds
// where the walk starts, gives the walk one budget, and requires that it mapped no more pages than the budget
// allows and charged each one to it, let go of every handle, and ended in time.
#pragma once

#include "FakeAddressSpace.h"
#include "FuzzLimits.h"
#include "FuzzedTarget.h"

#include "corpse/BudgetedMemory.h"
#include "corpse/SymbolLimits.h"

#include <chrono>
#include <cstdint>
#include <span>

namespace Zor::Corpse::Fuzz {

// start(const FuzzedTarget&, FakeAddressSpace&) gives the address the walk starts from; what it maps is not the
// walk's. walk(FakeAddressSpace&, ReadBudget&, Address start, const FuzzedTarget&) is the walk.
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
    ReadBudget budget { SymbolLimits::readBudgetPages };
    walk(space, budget, from, target);

    uint64_t pages = space.pagesRead() - pagesBefore;
    require(pages <= SymbolLimits::readBudgetPages);
    require(SymbolLimits::readBudgetPages - budget.pages == pages);
    require(!space.liveHandles());
    require(std::chrono::steady_clock::now() - started < maximumWalkTime);
}

} // namespace Zor::Corpse::Fuzz
