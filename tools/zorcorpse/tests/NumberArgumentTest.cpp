/*
 * Gives the argument parsers text at and just past the edges of their ranges, along with malformed
 * text, and expects no value for anything that is not wholly a number in range.
 */
#include "NumberArgument.h"

#include <gtest/gtest.h>

namespace NumberArgument = Zor::Inspector::NumberArgument;

TEST(NumberArgument, PidsAreDecimalAndInTheKernelsRange)
{
    EXPECT_EQ(NumberArgument::pid("1").value, 1);
    EXPECT_EQ(NumberArgument::pid("4194304").value, 4194304);
    // 18446744073709551617 is 2^64 + 1: a parser that let it wrap around in 64 bits would take it
    // for PID 1.
    for (const char* bad : { "", "0", "-1", "+1", " 1", "1 ", "0x10", "4194305", "18446744073709551617", "12ab" }) {
        auto parsed = NumberArgument::pid(bad);
        EXPECT_FALSE(parsed.value) << bad;
        EXPECT_EQ(parsed.error, std::string("invalid PID \"") + bad + "\": expected a decimal number from 1 to 4194304");
    }
}

TEST(NumberArgument, AddressesAreDecimalOrHexadecimalAndFitIn64Bits)
{
    struct Case {
        const char* text;
        uint64_t value;
    } good[] = { { "0", 0 }, { "4096", 4096 }, { "0x1000", 0x1000 }, { "0X7fFF", 0x7fff },
        { "0xffffffffffffffff", ~0ull }, { "18446744073709551615", ~0ull } };
    for (const Case& test : good)
        EXPECT_EQ(NumberArgument::address(test.text).value, test.value) << test.text;
    // Both of the twenty-digit and 0x1-with-sixteen-zeros forms are 2^64, one more than the
    // largest address accepted above.
    for (const char* bad : { "", "0x", "x10", "0x1g", "-1", "1e3", "0x10000000000000000", "18446744073709551616", "0b101" })
        EXPECT_FALSE(NumberArgument::address(bad).value) << bad;
}

TEST(NumberArgument, LengthsAreAtLeastOneAndAtMostTheLimit)
{
    EXPECT_EQ(NumberArgument::length("1").value, 1u);
    EXPECT_EQ(NumberArgument::length("0x40000000").value, NumberArgument::maximumLength);
    // 0x40000001 is one past the maximum, which the line above accepts.
    for (const char* bad : { "0", "0x0", "0x40000001", "-8", "eight", "" })
        EXPECT_FALSE(NumberArgument::length(bad).value) << bad;
}
