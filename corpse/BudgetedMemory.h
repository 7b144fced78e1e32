#pragma once

#include "corpse/Address.h"
#include "corpse/CorpseMemory.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace Zor::Corpse {

// Reads of a snapshot's memory charged to one look-up's read budget, so that a walk over damaged or hostile
// tables in the target maps a bounded number of bytes however they are linked. A read the budget does not cover
// maps nothing and takes nothing from it.
class BudgetedMemory {
public:
    BudgetedMemory(Memory& memory, uint64_t& budget)
        : m_memory(memory)
        , m_budget(budget)
    {
    }
    BudgetedMemory(const BudgetedMemory&) = delete;
    BudgetedMemory& operator=(const BudgetedMemory&) = delete;

    // count elements from address, paid for before they are mapped; nothing when unpaid or unmapped.
    template<typename T> std::optional<Memory::Span<T>> span(Address address, size_t count)
    {
        if (count > std::numeric_limits<uint64_t>::max() / sizeof(T) || !charge(count * sizeof(T)))
            return std::nullopt;
        auto span = m_memory.span<T>(address, count);
        if (!span.isValid())
            return std::nullopt;
        return std::optional<Memory::Span<T>>(std::move(span));
    }

    // At least one and at most maxCount elements from address, stopping at the end of the page that holds the
    // first, so that a table of unknown length is read without running into a page its image does not map.
    template<typename T> std::optional<Memory::Span<T>> spanToPageEnd(Address address, size_t maxCount)
    {
        uint64_t page = Memory::pageSize();
        uint64_t toPageEnd = page - address.value() % page;
        size_t count = toPageEnd < sizeof(T) ? 1 : static_cast<size_t>(toPageEnd / sizeof(T));
        return span<T>(address, count < maxCount ? count : maxCount);
    }

    template<typename T> std::optional<Memory::Ptr<T>> ptr(Address address)
    {
        if (!charge(sizeof(T)))
            return std::nullopt;
        auto pointer = m_memory.ptr<T>(address);
        if (!pointer)
            return std::nullopt;
        return std::optional<Memory::Ptr<T>>(std::move(pointer));
    }

private:
    // Takes the bytes from the budget, or nothing when it does not cover them all.
    bool charge(uint64_t bytes)
    {
        if (m_budget < bytes)
            return false;
        m_budget -= bytes;
        return true;
    }

    Memory& m_memory;
    uint64_t& m_budget;
};

} // namespace Zor::Corpse
