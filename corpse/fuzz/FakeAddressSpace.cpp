/*
 * Keeps a sparse memory image in 4096-byte pages keyed by page number, which writes and fills
 * create and reads only look up. Both directions cut a range at page boundaries and go through the
 * same page lookup. Reads gather their pieces into one fresh buffer, so a caller never holds a
 * pointer into the pages themselves.
 */
#include "FakeAddressSpace.h"

#include <algorithm>
#include <vector>

namespace Zor::Corpse::Fuzz {

uint8_t* FakeAddressSpace::pageAt(uint64_t pageNumber, bool make)
{
    auto position = m_pages.find(pageNumber);
    if (position != m_pages.end())
        return position->second.get();
    // The cap stops new pages only; at 1024 pages, existing ones can still be overwritten.
    if (!make || m_pages.size() >= maximumPages)
        return nullptr;
    // make_unique zeroes the page, so bytes no input filled read as 0.
    auto bytes = std::make_unique<uint8_t[]>(page);
    uint8_t* start = bytes.get();
    m_pages.emplace(pageNumber, std::move(bytes));
    return start;
}

bool FakeAddressSpace::write(uint64_t address, std::span<const uint8_t> bytes)
{
    uint64_t end;
    if (__builtin_add_overflow(address, bytes.size(), &end))
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        uint64_t at = address + done;
        uint8_t* target = pageAt(at / page, true);
        if (!target)
            return false;
        // Five bytes at 0x1FFE go as two up to the page's end, then three at 0x2000.
        size_t length = std::min<uint64_t>(page - at % page, bytes.size() - done);
        std::memcpy(target + at % page, bytes.data() + done, length);
        done += length;
    }
    return true;
}

bool FakeAddressSpace::fill(uint64_t address, uint64_t length, std::span<const uint8_t> pattern)
{
    uint64_t end;
    if (pattern.empty() || __builtin_add_overflow(address, length, &end) || length > maximumPages * page)
        return false;
    // The pattern laid end to end over a page and one pattern more: any page's worth starts somewhere in it.
    std::vector<uint8_t> tile(page + pattern.size());
    for (size_t offset = 0; offset < tile.size(); offset += pattern.size())
        std::memcpy(tile.data() + offset, pattern.data(), std::min(pattern.size(), tile.size() - offset));
    for (uint64_t done = 0; done < length;) {
        uint64_t at = address + done;
        uint8_t* target = pageAt(at / page, true);
        if (!target)
            return false;
        size_t chunk = std::min<uint64_t>(page - at % page, length - done);
        // Starting at done % pattern.size() keeps the pattern in phase across pages: after 4096
        // bytes of a 3-byte pattern, the next page starts with its byte 1.
        std::memcpy(target + at % page, tile.data() + done % pattern.size(), chunk);
        done += chunk;
    }
    return true;
}

std::unique_ptr<uint8_t[]> FakeAddressSpace::copy(uint64_t address, size_t length)
{
    uint64_t end;
    if (!length || __builtin_add_overflow(address, length, &end))
        return nullptr;
    uint64_t firstPage = address / page;
    // end is exclusive: 0x1000 bytes at 0x1000 span page 1 alone.
    uint64_t lastPage = (end - 1) / page;
    // Counted before the refusals below, so a failed read still adds the pages it spans.
    m_pagesRead += lastPage - firstPage + 1;
    if (end > 0 - uint64_t { page } || address < page)
        return nullptr;
    // Every page must be there before anything is allocated for them.
    if (lastPage - firstPage >= m_pages.size())
        return nullptr;
    for (uint64_t number = firstPage; number <= lastPage; ++number) {
        if (!pageAt(number, false))
            return nullptr;
    }
    auto bytes = std::make_unique_for_overwrite<uint8_t[]>(length);
    for (size_t done = 0; done < length;) {
        uint64_t at = address + done;
        size_t chunk = std::min<uint64_t>(page - at % page, length - done);
        std::memcpy(bytes.get() + done, pageAt(at / page, false) + at % page, chunk);
        done += chunk;
    }
    return bytes;
}

bool FakeAddressSpace::readExactly(uint64_t address, void* buffer, size_t length)
{
    // copy() returns null for zero bytes, which would turn an empty read into a failure.
    if (!length)
        return true;
    auto bytes = copy(address, length);
    if (!bytes)
        return false;
    std::memcpy(buffer, bytes.get(), length);
    return true;
}

} // namespace Zor::Corpse::Fuzz
