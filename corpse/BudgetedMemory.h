#pragma once

#include "corpse/Address.h"
#include "corpse/PageCache.h"
#include "corpse/SymbolLimits.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace Zor::Corpse {

// What a look-up may still read, in pages, and whether a read was refused for want of them: a name not found
// because the budget ran out is no answer about the target.
struct ReadBudget {
    uint64_t pages { 0 };
    bool ranOut { false };
};

// Reads of a target's memory charged to a read budget, so that a walk over damaged or hostile tables in the target
// visits a bounded number of pages however they are linked. Every read costs the pages it spans, whether the page
// cache keeps them or the reader has to give them: what a walk may cost then does not hang on what was read
// before it, and a hostile chain over pages already kept ends as soon as one over fresh pages. A read the budget
// does not cover reads nothing and takes nothing from it.
//
// Reader is Memory in the library; anything with its pageSize and span will do, such as a fake address space
// that a fuzzer fills. Reads go through a page cache: the one lent (a snapshot's, kept across the names asked of
// it) or one of the reads' own.
template<typename Reader> class BudgetedMemory {
public:
    template<typename T> using Span = PageCache::Span<T>;
    template<typename T> using Ptr = PageCache::Ptr<T>;

    BudgetedMemory(Reader& reader, PageCache& pages, ReadBudget& budget)
        : m_reader(reader)
        , m_pages(pages)
        , m_budget(budget)
    {
    }
    BudgetedMemory(Reader& reader, ReadBudget& budget)
        : m_ownPages(std::make_unique<PageCache>(Reader::pageSize(), SymbolLimits::keptPages))
        , m_reader(reader)
        , m_pages(*m_ownPages)
        , m_budget(budget)
    {
    }
    BudgetedMemory(const BudgetedMemory&) = delete;
    BudgetedMemory& operator=(const BudgetedMemory&) = delete;

    Reader& reader() { return m_reader; }
    ReadBudget& budget() { return m_budget; }

    // count elements from address, paid for before they are read; nothing when unpaid or unreadable.
    template<typename T> std::optional<Span<T>> span(Address address, size_t count)
    {
        if (count > std::numeric_limits<uint64_t>::max() / sizeof(T) || !count || !charge(address, count * sizeof(T)))
            return std::nullopt;
        auto bytes = m_pages.read(m_reader, address, count * sizeof(T));
        if (!bytes)
            return std::nullopt;
        return std::optional<Span<T>>(std::in_place, std::move(*bytes), count);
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
        auto bytes = m_pages.read(m_reader, address, sizeof(T));
        if (!bytes)
            return std::nullopt;
        return std::optional<Ptr<T>>(std::in_place, std::move(*bytes));
    }

    // A NUL-terminated string at address of at most maxLength bytes before its NUL, read a page at a time so that
    // a short one at the end of what is mapped is read too; nothing when it runs longer or into what is not.
    std::optional<std::string> string(Address address, size_t maxLength)
    {
        std::string text;
        while (text.size() <= maxLength) {
            auto chunk = spanToPageEnd<char>(address + text.size(), maxLength + 1 - text.size());
            if (!chunk)
                return std::nullopt;
            const char* end = static_cast<const char*>(std::memchr(chunk->data(), 0, chunk->size()));
            text.append(chunk->data(), end ? end : chunk->data() + chunk->size());
            if (end)
                return text;
        }
        return std::nullopt;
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

    std::unique_ptr<PageCache> m_ownPages;
    Reader& m_reader;
    PageCache& m_pages;
    ReadBudget& m_budget;
};

// What one part of a walk spent of its share of the walk's budget, and whether a read was refused for want of it.
struct ShareSpent {
    uint64_t pages { 0 };
    bool ranOut { false };
};

// One part of a walk over many (an image of a list) spends from the walk's budget, but no more than sharePages,
// so that a part with hostile tables leaves the rest of the walk what it needs. A part cut short by its own share
// has had its fair turn; one cut short by what the walk had left has not, and the walk's budget says it ran out.
template<typename Reader, typename Part>
auto withBudgetShare(Reader& reader, PageCache& pages, ReadBudget& budget, uint64_t sharePages, ShareSpent& spent, Part&& part)
{
    ReadBudget share { std::min(budget.pages, sharePages) };
    uint64_t granted = share.pages;
    BudgetedMemory<Reader> memory(reader, pages, share);
    auto result = part(memory);
    spent = { granted - share.pages, share.ranOut };
    budget.pages -= spent.pages;
    if (share.ranOut && granted < sharePages)
        budget.ranOut = true;
    return result;
}

} // namespace Zor::Corpse
