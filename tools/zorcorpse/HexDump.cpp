#include "HexDump.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace Zor::Inspector {

namespace {

constexpr char digits[] = "0123456789abcdef";
// Four hexadecimal digits and a space for every pair of bytes, less the last space.
constexpr size_t hexColumnWidth = HexDump::bytesPerLine / 2 * 5 - 1;
// Sixteen address digits and ": ", the hex column, two spaces, the characters and the newline.
constexpr size_t longestLine = 18 + hexColumnWidth + 2 + HexDump::bytesPerLine + 1;

// Formatting is the whole cost of dumping a large range, so each byte is looked up once in tables.
struct Tables {
    std::array<char, 512> hexPairs {};
    std::array<char, 256> shown {};
};

constexpr Tables makeTables()
{
    Tables tables;
    for (unsigned byte = 0; byte < 256; ++byte) {
        tables.hexPairs[2 * byte] = digits[byte >> 4];
        tables.hexPairs[2 * byte + 1] = digits[byte & 0xf];
        tables.shown[byte] = byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '.';
    }
    return tables;
}

constexpr Tables tables = makeTables();

// At least eight digits, as printf's %08x.
char* writeLabel(char* out, uint64_t address)
{
    const int significant = (64 - std::countl_zero(address | 1) + 3) / 4;
    const int width = std::max(8, significant);
    for (int index = width - 1; index >= 0; --index) {
        out[index] = digits[address & 0xf];
        address >>= 4;
    }
    out[width] = ':';
    out[width + 1] = ' ';
    return out + width + 2;
}

char* writeLine(char* out, std::span<const uint8_t> line)
{
    char* hex = out;
    for (size_t index = 0; index < line.size(); ++index) {
        if (index && index % 2 == 0)
            *hex++ = ' ';
        std::memcpy(hex, &tables.hexPairs[2 * line[index]], 2);
        hex += 2;
    }
    const size_t width = static_cast<size_t>(hex - out);
    std::memset(hex, ' ', hexColumnWidth - width + 2);
    char* text = hex + (hexColumnWidth - width + 2);
    for (uint8_t byte : line)
        *text++ = tables.shown[byte];
    *text++ = '\n';
    return text;
}

} // namespace

void HexDump::append(std::string& out, uint64_t address, std::span<const uint8_t> bytes)
{
    const size_t lineCount = (bytes.size() + bytesPerLine - 1) / bytesPerLine;
    const size_t used = out.size();
    out.resize(used + lineCount * longestLine);
    char* cursor = out.data() + used;
    for (size_t offset = 0; offset < bytes.size(); offset += bytesPerLine) {
        cursor = writeLabel(cursor, address + offset);
        cursor = writeLine(cursor, bytes.subspan(offset, std::min(bytesPerLine, bytes.size() - offset)));
    }
    out.resize(static_cast<size_t>(cursor - out.data()));
}

void HexDump::appendDigits(std::string& out, std::span<const uint8_t> bytes)
{
    const size_t used = out.size();
    out.resize(used + bytes.size() * 2);
    char* cursor = out.data() + used;
    for (uint8_t byte : bytes) {
        std::memcpy(cursor, &tables.hexPairs[2 * byte], 2);
        cursor += 2;
    }
}

} // namespace Zor::Inspector
