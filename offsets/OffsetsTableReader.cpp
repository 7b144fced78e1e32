#include "OffsetsTableReader.h"

#include "OffsetsTableFormat.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>

namespace Zor {

namespace {

using namespace OffsetsTableFormat;

constexpr std::array<std::byte, wordSize> littleEndianBytes(std::uint64_t word)
{
    std::array<std::byte, wordSize> bytes{};
    for (std::size_t i = 0; i < wordSize; ++i)
        bytes[i] = static_cast<std::byte>(word >> (8 * i));
    return bytes;
}

constexpr std::array<std::byte, headerBytes> headerPattern()
{
    std::array<std::byte, headerBytes> pattern{};
    const auto first = littleEndianBytes(headerMarker0);
    const auto second = littleEndianBytes(headerMarker1);
    std::copy(first.begin(), first.end(), pattern.begin());
    std::copy(second.begin(), second.end(), pattern.begin() + wordSize);
    return pattern;
}

// The caller guarantees a whole word at the offset.
std::uint64_t wordAt(std::span<const std::byte> bytes, std::size_t offset)
{
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < wordSize; ++i)
        word |= std::to_integer<std::uint64_t>(bytes[offset + i]) << (8 * i);
    return word;
}

// Whether what is left at the offset (at least one byte) begins as an entry's first marker does; a last word cut
// short counts, so that a table cut inside a marker is told apart from a table that ends.
bool beginsEntry(std::span<const std::byte> bytes, std::size_t offset)
{
    const auto marker = littleEndianBytes(entryMarker0);
    const std::size_t compared = std::min(wordSize, bytes.size() - offset);
    return std::equal(marker.begin(), marker.begin() + compared, bytes.begin() + offset);
}

} // namespace

// The header is searched at every byte offset, not only at aligned ones. The table is 16-byte aligned in memory, and
// an executable's segments keep that alignment in the file, but that is a property of the container, not of the
// table; an unaligned copy (an archive member, debug information, a wrapped image) would be missed by an aligned
// search and the table taken as unique when it is not.
Outcome<OffsetsTableReader::Table, OffsetsTableReader::Failure> OffsetsTableReader::read(std::span<const std::byte> bytes)
{
    static constexpr auto pattern = headerPattern();
    const std::boyer_moore_horspool_searcher searcher(pattern.begin(), pattern.end());

    const auto header = std::search(bytes.begin(), bytes.end(), searcher);
    if (header == bytes.end())
        return Failure{Failure::Kind::NoHeader};
    const std::size_t headerOffset = static_cast<std::size_t>(header - bytes.begin());

    const auto another = std::search(header + 1, bytes.end(), searcher);
    if (another != bytes.end())
        return Failure{Failure::Kind::DuplicateHeader, headerOffset, static_cast<std::size_t>(another - bytes.begin())};

    Table table{headerOffset, {}};
    for (std::size_t offset = headerOffset + headerBytes; offset < bytes.size() && beginsEntry(bytes, offset);
         offset += entryBytes) {
        const std::size_t index = table.values.size();
        if (bytes.size() - offset < entryBytes)
            return Failure{Failure::Kind::TruncatedEntry, offset, index};
        if (wordAt(bytes, offset + wordSize) != entryMarker1)
            return Failure{Failure::Kind::BrokenEntry, offset, index};
        table.values.push_back(static_cast<std::int64_t>(wordAt(bytes, offset + 2 * wordSize)));
    }
    if (table.values.empty())
        return Failure{Failure::Kind::NoEntries, headerOffset};
    return table;
}

std::string OffsetsTableReader::Failure::describe() const
{
    char line[160] = {};
    switch (kind) {
    case Kind::NoHeader:
        return "no offsets table: its header pair occurs nowhere";
    case Kind::DuplicateHeader:
        std::snprintf(line, sizeof line, "offsets table header pair occurs more than once (file offsets 0x%zx and 0x%zx)",
                      fileOffset, detail);
        break;
    case Kind::NoEntries:
        std::snprintf(line, sizeof line, "offsets table at file offset 0x%zx holds no entries", fileOffset);
        break;
    case Kind::TruncatedEntry:
        std::snprintf(line, sizeof line, "offsets table entry %zu at file offset 0x%zx is cut short by the end of the file",
                      detail, fileOffset);
        break;
    case Kind::BrokenEntry:
        std::snprintf(line, sizeof line, "offsets table entry %zu at file offset 0x%zx lacks its second marker", detail,
                      fileOffset);
        break;
    }
    return line;
}

} // namespace Zor
