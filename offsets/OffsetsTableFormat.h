#pragma once

#include <cstddef>
#include <cstdint>

// How the offsets table is framed, shared by the program that carries it and the reader that finds it in a file.
// Every word is 64-bit little-endian; each marker is a whole word whose upper half is 0. The header pair opens the
// table, every value sits behind the entry pair, and nothing counts or ends the table.
namespace Zor::OffsetsTableFormat {

// Scalars, never an array: debug information may copy a constant array's bytes into the file, and a second copy of
// the header pair would make the table ambiguous.
inline constexpr std::uint64_t headerMarker0 = 0x2E43FD66;
inline constexpr std::uint64_t headerMarker1 = 0x4379BFBA;
inline constexpr std::uint64_t entryMarker0 = 0x5C577AC7;
inline constexpr std::uint64_t entryMarker1 = 0x0FF5E755;

inline constexpr std::size_t wordSize = 8;
inline constexpr std::size_t headerWords = 2;
inline constexpr std::size_t entryWords = 3;
inline constexpr std::size_t headerBytes = headerWords * wordSize;
inline constexpr std::size_t entryBytes = entryWords * wordSize;
inline constexpr std::size_t tableAlignment = 16;

constexpr std::size_t tableBytes(std::size_t entryCount)
{
    return headerBytes + entryCount * entryBytes;
}

} // namespace Zor::OffsetsTableFormat
