/*
 * Decodes single bytes, ULEB128 numbers and C strings from a byte range, front to back. The calls
 * share one position, which moves past an item only once it has decoded whole, so a call that
 * returns nothing leaves the position where it was.
 */
#include "corpse/ByteParser.h"

#include <algorithm>
#include <cstring>

namespace Zor::Corpse {

// Ten groups of seven bits cover 64 bits; the tenth may only carry bit 63.
static constexpr size_t maximumULEB128Length = 10;

std::optional<uint8_t> ByteParser::consumeByte()
{
    if (m_position >= m_bytes.size())
        return std::nullopt;
    return m_bytes[m_position++];
}

std::optional<uint64_t> ByteParser::consumeULEB128()
{
    size_t start = m_position;
    if (start >= m_bytes.size())
        return std::nullopt;
    // Ten bytes at most also keep the shift below at 63 or less.
    size_t limit = std::min(m_bytes.size() - start, maximumULEB128Length);
    uint64_t value = 0;
    for (size_t i = 0; i < limit; ++i) {
        uint8_t byte = m_bytes[start + i];
        // The lowest group comes first: 0xAC 0x02 gives 0x2C + (2 << 7) = 300.
        value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if (byte < 0x80) {
            if (i == maximumULEB128Length - 1 && byte > 1)
                return std::nullopt;
            m_position = start + i + 1;
            return value;
        }
    }
    // The last byte we may look at still announces another one.
    return std::nullopt;
}

std::optional<std::string_view> ByteParser::consumeCString()
{
    size_t start = m_position;
    if (start >= m_bytes.size())
        return std::nullopt;
    const uint8_t* first = m_bytes.data() + start;
    size_t available = m_bytes.size() - start;
    auto* terminator = static_cast<const uint8_t*>(std::memchr(first, 0, available));
    if (!terminator)
        return std::nullopt;
    size_t length = static_cast<size_t>(terminator - first);
    m_position = start + length + 1;
    // The view leaves out the terminator and points into the parsed bytes, so it must not outlive
    // them.
    return std::string_view(reinterpret_cast<const char*>(first), length);
}

} // namespace Zor::Corpse
