// How a line table fuzzer's input is read: the code object's first line and the byte offset of an instruction
// (4 bytes each, little-endian, signed), then the table. Each decoder is asked for the line of that instruction and
// its neighbours, and of one before the code starts, from an exact heap copy of the table, so that
// AddressSanitizer catches a read a byte beyond either end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

namespace ZorPythonStacksFuzz {

using Decoder = std::optional<uint32_t> (*)(std::span<const uint8_t>, int64_t firstLine, int64_t byteOffset);

inline void require(bool condition)
{
    if (!condition)
        std::abort();
}

inline int decodeAround(Decoder decoder, const uint8_t* data, size_t size)
{
    int32_t header[2];
    if (size < sizeof header)
        return 0;
    std::memcpy(header, data, sizeof header);
    size_t tableSize = size - sizeof header;
    std::unique_ptr<uint8_t[]> table(new uint8_t[tableSize]);
    std::copy(data + sizeof header, data + size, table.get());
    std::span<const uint8_t> bytes(table.get(), tableSize);

    int64_t firstLine = header[0];
    for (int64_t offset : { int64_t(header[1]) - 2, int64_t(header[1]), int64_t(header[1]) + 2, int64_t(-2) }) {
        std::optional<uint32_t> line = decoder(bytes, firstLine, offset);
        require(!line || (*line > 0 && *line <= INT32_MAX));
        // The same question has the same answer: nothing is kept between calls.
        require(decoder(bytes, firstLine, offset) == line);
    }
    // Before the code starts, every version says the first line.
    require(decoder(bytes, firstLine, -2) == (firstLine > 0 ? std::optional<uint32_t>(uint32_t(firstLine)) : std::nullopt));
    return 0;
}

} // namespace ZorPythonStacksFuzz
