// Bytes as xxd shows them: the address, sixteen bytes in pairs of hexadecimal digits, then the printable ones.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace Zor::Inspector {

namespace HexDump {
inline constexpr size_t bytesPerLine = 16;

// Appends the lines of bytes, the first one labelled address; as `xxd -o address` prints them.
// Bytes given in several calls line up when each call but the last gives a multiple of bytesPerLine.
void append(std::string& out, uint64_t address, std::span<const uint8_t> bytes);
// Appends two lowercase hexadecimal digits per byte, nothing between them.
void appendDigits(std::string& out, std::span<const uint8_t> bytes);
} // namespace HexDump

} // namespace Zor::Inspector
