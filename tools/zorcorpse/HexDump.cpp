#include "HexDump.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace Zor::Inspector {

namespace {

constexpr char digits[] = "0123456789abcdef";
// Four hexadecimal digits and a space for every pair of bytes, less the last space.
constexpr size_t hexColumnWidth = HexDump::bytesPerLine / 2 * 5 - 1;

} // namespace

void HexDump::append(std::string& out, uint64_t address, std::span<const uint8_t> bytes)
{
    for (size_t offset = 0; offset < bytes.size(); offset += bytesPerLine) {
        std::span<const uint8_t> line = bytes.subspan(offset, std::min(bytesPerLine, bytes.size() - offset));
        char label[24];
        std::snprintf(label, sizeof label, "%08" PRIx64 ": ", address + offset);
        out += label;
        size_t width = 0;
        for (size_t index = 0; index < line.size(); ++index) {
            if (index && index % 2 == 0) {
                out += ' ';
                ++width;
            }
            out += digits[line[index] >> 4];
            out += digits[line[index] & 0xf];
            width += 2;
        }
        out.append(hexColumnWidth - width + 2, ' ');
        for (uint8_t byte : line)
            out += byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '.';
        out += '\n';
    }
}

} // namespace Zor::Inspector
