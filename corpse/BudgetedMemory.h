#pragma once

#include "corpse/Address.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace Zor::Corpse {

// What a look-up may still map, in pages, and whether a read was refused for want of them: a name not found
// because the budget ran out is no answer about the target.
struct ReadBudget {
    uint64_t pages { 0 };
    bool ranOut { false };
};

// Reads of a target's memory charged to a read budget, so that a walk over damaged or hostile tables in the target
// maps a bounded number of pages however they are linked. Every read costs the pages it spans, whether or not a
// handle still holds them mapped: what a walk may cost then does not hang on what it happens to keep. A read the
// budget does not cover maps nothing and takes nothing from it.
//
// Reader is Memory in the library; anything with its pageSize, span and ptr will do, such as a fake address space
// that a fuzzer fills.
template<typename Reader> class BudgetedMemory {
public:
    template<typename T> using Span = typename Reader::template Span<T>;
    template<typename T> using Ptr = typename Reader::template Ptr<T>;

    BudgetedMemory(Reader& reader, ReadBudget& budget)
        : m_reader(reader)
        , m_budget(budget)
    {
    }
    BudgetedMemory(const BudgetedMemory&) = delete;
    BudgetedMemory& operator=(const BudgetedMemory&) = delete;

    Reader& reader() { return m_reader; }
    ReadBudget& budget() { return m_budget; }

    // count elements from address, paid for before they are mapped; nothing when unpaid or unmapped.
    template<typename T> std::optional<Span<T>> span(Address address, size_t count)
    {
        if (count > std::numeric_limits<uint64_t>::max() / sizeof(T) || !charge(address, count * sizeof(T)))
            return std::nullopt;
        auto span = m_reader.template span<T>(address, count);
        if (!span.isValid())
            return std::nullopt;
        return std::optional<Span<T>>(std::move(span));
    }

    // At least one and at most maxCount elements from address, stopping at the end of the page that holds the
    // first, so that a table of unknown length is read without running into a page its image does not map.
    template<typename T> std::optional<Span<T>> spanToPageEnd(Address address, size_t maxCount)
    {
        uint64_t page = Reader::pageSize();
        uint64_t toPageEnd = page - address.value() % page;
        size_t count = toPageEnd < sizeof(T) ? 1 : static_cast<size_t>(toPageEnd / sizeof(T));
        return span<T>(address, count < maxCount ? count : maxCount);
    }

    template<typename T> std::optional<Ptr<T>> ptr(Address address)
    {
        if (!charge(address, sizeof(T)))
            return std::nullopt;
        auto pointer = m_reader.template ptr<T>(address);
        if (!pointer.isValid())
            return std::nullopt;
        return std::optional<Ptr<T>>(std::move(pointer));
    }

    // The pages that bytes from address span; nothing when the range wraps, and none for no bytes.
    static std::optional<uint64_t> pagesSpanned(Address address, uint64_t bytes)
    {
        uint64_t end;
        if (__builtin_add_overflow(address.value(), bytes, &end))
            return std::nullopt;
        if (!bytes)
            return 0;
        uint64_t page = Reader::pageSize();
        return (end - 1) / page - address.value() / page + 1;
    }

private:
    // Takes the pages from the budget, or nothing when it does not cover them all.
    bool charge(Address address, uint64_t bytes)
    {
        auto pages = pagesSpanned(address, bytes);
        if (!pages)
            return false;
        if (m_budget.pages < *pages) {
            m_budget.ranOut = true;
            return false;
        }
        m_budget.pages -= *pages;
        return true;
    }

    Reader& m_reader;
    ReadBudget& m_budget;
};

// One part of a walk over many (an image of a list) spends from the walk's budget, but no more than sharePages,
// so that a part with hostile tables leaves the rest of the walk what it needs. A part cut short by its own share
// has had its fair turn; one cut short by what the walk had left has not, and the walk's budget says it ran out.
template<typename Reader, typename Part> auto withBudgetShare(Reader& reader, ReadBudget& budget, uint64_t sharePages, Part&& part)
{
    ReadBudget share { std::min(budget.pages, sharePages) };
    uint64_t granted = share.pages;
    BudgetedMemory<Reader> memory(reader, share);
    auto result = part(memory);
    budget.pages -= granted - share.pages;
    if (share.ranOut && granted < sharePages)
        budget.ranOut = true;
    return result;
}

} // namespace Zor::Corpse
