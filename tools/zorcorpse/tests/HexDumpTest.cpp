/*
 * Compares dumps of small byte strings with exact expected text, covering short last lines,
 * addresses of more than eight digits, unprintable bytes and empty input.
 */
#include "HexDump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace HexDump = Zor::Inspector::HexDump;

namespace {

std::string dump(uint64_t address, const std::string& bytes)
{
    std::string out;
    HexDump::append(out, address, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    return out;
}

} // namespace

// The expected lines are what `xxd -o ADDRESS` prints for the same bytes.
TEST(HexDump, LinesAreThoseOfXxd)
{
    EXPECT_EQ(dump(0, "hello\n"), "00000000: 6865 6c6c 6f0a                           hello.\n");
    EXPECT_EQ(dump(0x10, "abcdefghijklmnopq"),
        "00000010: 6162 6364 6566 6768 696a 6b6c 6d6e 6f70  abcdefghijklmnop\n"
        "00000020: 71                                       q\n");
    // The length is given because the literal holds a zero byte, where a plain C string would end.
    // The 26 letters and 5 other bytes make 31, so the second line is one byte short and needs
    // padding.
    EXPECT_EQ(dump(0x7ffd12345678, std::string("abcdefghijklmnopqrstuvwxyz\x00\x01\x7f\x80\xff", 31)),
        "7ffd12345678: 6162 6364 6566 6768 696a 6b6c 6d6e 6f70  abcdefghijklmnop\n"
        "7ffd12345688: 7172 7374 7576 7778 797a 0001 7f80 ff    qrstuvwxyz.....\n");
    EXPECT_EQ(dump(0xffffffff0, std::string(16, '\0')),
        "ffffffff0: 0000 0000 0000 0000 0000 0000 0000 0000  ................\n");
    EXPECT_EQ(dump(0x1000, ""), "");
}

TEST(HexDump, PiecesLineUpAsOneDump)
{
    std::string bytes(40, 'z');
    std::string whole = dump(0x4000, bytes);
    // The cut at 32 falls on a 16-byte line boundary, and the second piece starts at 0x4000 + 32 =
    // 0x4020.
    std::string pieces = dump(0x4000, bytes.substr(0, 32)) + dump(0x4020, bytes.substr(32));
    EXPECT_EQ(pieces, whole);
}
