#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace Zor::Corpse {

// A read cursor over bytes that came from another process. It never reads outside its span, whatever its
// position, and a read that fails leaves the position where it was so that another read can try the same bytes.
class ByteParser {
public:
    ByteParser(std::span<const uint8_t> bytes, size_t position)
        : m_bytes(bytes)
        , m_position(position)
    {
    }

    size_t position() const { return m_position; }

    std::optional<uint8_t> consumeByte();
    std::optional<uint64_t> consumeULEB128();
    // The view points into the parser's bytes; the terminator is consumed but not part of it.
    std::optional<std::string_view> consumeCString();

private:
    std::span<const uint8_t> m_bytes;
    size_t m_position;
};

} // namespace Zor::Corpse
