/*
 * Reads target memory from one of two backings, chosen by the constructor: a snapshot's memory or
 * a thread capture. With a snapshot, read splits a range into pages and takes each from the cache
 * that page fills, while copy maps the range in one go. With a capture both go to readCaptured,
 * which tries the stacks first and then the images' code. word is a read of eight bytes.
 */
#include "stacks/StackMemory.h"

#include "stacks/ImageCode.h"

#include <details/ThreadCapture.h>

#include <cstring>

namespace Zor::Stacks {

StackMemory::StackMemory(Corpse::Memory& memory)
    : m_memory(&memory)
    , m_pageSize(Corpse::Memory::pageSize())
{
}

StackMemory::StackMemory(const Corpse::ThreadCapture& capture)
    : m_capture(&capture)
    , m_code(std::make_unique<ImageCode>(capture.regions(), capture.pid()))
    , m_pageSize(Corpse::Memory::pageSize())
{
}

// Defined here because destroying m_code needs the complete ImageCode, which the header only
// declares.
StackMemory::~StackMemory() = default;
StackMemory::StackMemory(StackMemory&&) noexcept = default;

bool StackMemory::readCaptured(uint64_t address, uint8_t* buffer, size_t size)
{
    // A read may run from one captured stack into the next one up, where they meet.
    while (size) {
        size_t got = m_capture->read(address, buffer, size);
        // Whatever the stacks do not hold must lie whole within one region of code, or the read
        // fails.
        if (!got)
            return m_code->read(address, buffer, size);
        buffer += got;
        size -= got;
        address += got;
    }
    return true;
}

std::string StackMemory::whyUnreadable(uint64_t address) const
{
    return m_capture ? m_capture->whyNotCaptured(address) : std::string();
}

const uint8_t* StackMemory::page(uint64_t pageAddress)
{
    auto found = m_pages.find(pageAddress);
    if (found != m_pages.end())
        return found->second.data;
    // Clearing drops the mappings behind pointers returned earlier, so a caller must finish with
    // one page before asking for the next, as read does.
    if (m_pages.size() >= maximumCachedPages)
        m_pages.clear();
    Corpse::Memory::Mapping mapping = m_memory->map(Corpse::Address(pageAddress), m_pageSize);
    const uint8_t* data = mapping.data;
    // A failed mapping is stored too, so its null data answers later calls without another
    // attempt.
    m_pages.emplace(pageAddress, std::move(mapping));
    return data;
}

bool StackMemory::read(uint64_t address, void* buffer, size_t size)
{
    auto* out = static_cast<uint8_t*>(buffer);
    if (m_capture)
        return readCaptured(address, out, size);
    while (size) {
        uint64_t pageAddress = address & ~(m_pageSize - 1);
        uint64_t inPage = address - pageAddress;
        // With 4096-byte pages, 8 bytes at 0x1ffc are copied as 4 from page 0x1000 and 4 from page
        // 0x2000.
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(size, m_pageSize - inPage));
        const uint8_t* data = page(pageAddress);
        // The buffer may already hold bytes of earlier pages when this fails.
        if (!data)
            return false;
        std::memcpy(out, data + inPage, chunk);
        out += chunk;
        size -= chunk;
        // The last page of the address space has no next one.
        if (size && pageAddress + m_pageSize == 0)
            return false;
        address = pageAddress + m_pageSize;
    }
    return true;
}

bool StackMemory::copy(uint64_t address, void* buffer, size_t size)
{
    if (m_capture)
        return readCaptured(address, static_cast<uint8_t*>(buffer), size);
    Corpse::Memory::Mapping bytes = m_memory->map(Corpse::Address(address), size);
    if (!bytes.data)
        return false;
    std::memcpy(buffer, bytes.data, size);
    return true;
}

std::optional<uint64_t> StackMemory::word(uint64_t address)
{
    uint64_t value;
    if (!read(address, &value, sizeof value))
        return std::nullopt;
    return value;
}

} // namespace Zor::Stacks
