// The line of an instruction, from each version's table of lines in a code object, decoded from the target's
// bytes. Every decoder reads only inside the bytes given and stops at their end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace Zor::PythonStacks::LineTables {

// byteOffset is the instruction's offset in bytes from the first instruction; a negative one (a frame that has
// not started) is at the first line. Nothing when the table gives the instruction no line, or is damaged.

// co_lnotab (3.9): pairs of an unsigned byte offset increment and a signed line increment.
std::optional<uint32_t> lineFromLnotab(std::span<const uint8_t>, int64_t firstLine, int64_t byteOffset);
// co_linetable (3.10): pairs of an unsigned byte length and a signed line increment, -128 for "no line".
std::optional<uint32_t> lineFromLinetable(std::span<const uint8_t>, int64_t firstLine, int64_t byteOffset);
// co_linetable (3.11 on): the location table, entries of code units with a line and columns each.
std::optional<uint32_t> lineFromLocations(std::span<const uint8_t>, int64_t firstLine, int64_t byteOffset);

} // namespace Zor::PythonStacks::LineTables
