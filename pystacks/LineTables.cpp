#include "pystacks/LineTables.h"

#include <cstdint>

namespace Zor::PythonStacks::LineTables {

namespace {

// Lines beyond what a source file can hold are a damaged table, never a line.
std::optional<uint32_t> plausible(int64_t line)
{
    if (line <= 0 || line > INT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(line);
}

// A location table's number after an entry's first byte: six bits a byte, low first, bit 6 saying another follows,
// the lowest bit of the whole its sign. Nothing when the table ends first.
std::optional<int64_t> signedNumber(std::span<const uint8_t> table, size_t position)
{
    uint64_t value = 0;
    for (unsigned shift = 0; shift < 64 && position < table.size(); shift += 6) {
        uint8_t byte = table[position++];
        value |= static_cast<uint64_t>(byte & 63) << shift;
        if (!(byte & 64)) {
            // No real line moves further than a line number reaches.
            if ((value >> 1) > INT32_MAX)
                return std::nullopt;
            int64_t magnitude = static_cast<int64_t>(value >> 1);
            return (value & 1) ? -magnitude : magnitude;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<uint32_t> lineFromLnotab(std::span<const uint8_t> table, int64_t firstLine, int64_t byteOffset)
{
    int64_t line = firstLine;
    int64_t address = 0;
    for (size_t i = 0; i + 1 < table.size(); i += 2) {
        address += table[i];
        if (address > byteOffset)
            break;
        line += static_cast<int8_t>(table[i + 1]);
    }
    return plausible(line);
}

std::optional<uint32_t> lineFromLinetable(std::span<const uint8_t> table, int64_t firstLine, int64_t byteOffset)
{
    if (byteOffset < 0)
        return plausible(firstLine);
    int64_t line = firstLine;
    int64_t end = 0;
    for (size_t i = 0; i + 1 < table.size(); i += 2) {
        int64_t start = end;
        end += table[i];
        int8_t delta = static_cast<int8_t>(table[i + 1]);
        bool hasLine = delta != -128;
        if (hasLine)
            line += delta;
        if (start <= byteOffset && byteOffset < end)
            return hasLine ? plausible(line) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<uint32_t> lineFromLocations(std::span<const uint8_t> table, int64_t firstLine, int64_t byteOffset)
{
    if (byteOffset < 0)
        return plausible(firstLine);
    int64_t line = firstLine;
    int64_t address = 0;
    size_t position = 0;
    while (position < table.size()) {
        uint8_t header = table[position];
        // Each entry opens with its top bit set, and no byte inside one has it; a table that opens without it is
        // damaged.
        if (!(header & 0x80))
            return std::nullopt;
        unsigned code = (header >> 3) & 15;
        bool hasLine = code != 15;
        if (code == 13 || code == 14) { // no columns, or the long form: the line's delta comes first
            auto delta = signedNumber(table, position + 1);
            if (!delta)
                return std::nullopt;
            line += *delta;
        } else if (code >= 10 && code <= 12) { // one line, its delta in the code
            line += code - 10;
        }
        // A hostile table could run the line off; no real one comes near.
        if (line < INT32_MIN || line > INT32_MAX)
            return std::nullopt;
        int64_t end = address + 2 * ((header & 7) + 1);
        if (address <= byteOffset && byteOffset < end)
            return hasLine ? plausible(line) : std::nullopt;
        address = end;
        // The columns say nothing of the line: on to the next entry.
        do
            ++position;
        while (position < table.size() && !(table[position] & 0x80));
    }
    return std::nullopt;
}

} // namespace Zor::PythonStacks::LineTables
