/*
 * Runs a table of texts through parseInteger<uint64_t>() and compares each result with the
 * expected number, or with nullopt where the text must be refused.
 */
#include <kiv/ParseInteger.h>

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* text;
    unsigned base;
    std::optional<uint64_t> expected;
};

TEST(ParseInteger, Grammar)
{
    // The limits are tested from both sides: 18446744073709551615 is 2^64 - 1 and passes, while
    // one more must be refused and not wrap to 0. Sixteen f's and a 1 with sixteen zeros do the
    // same in base 16.
    const Case cases[] = {
        { "42", 10, 42 },
        { " \t42 \n", 10, 42 },
        { "+7", 10, 7 },
        { "+", 10, std::nullopt },
        { "", 10, std::nullopt },
        { "-1", 10, std::nullopt },
        { "1f", 16, 31 },
        { "1F", 16, 31 },
        { " 10", 16, 16 },
        { "12a", 10, std::nullopt },
        { "18446744073709551615", 10, UINT64_MAX },
        { "18446744073709551616", 10, std::nullopt },
        { "99999999999999999999999", 10, std::nullopt },
        { "ffffffffffffffff", 16, UINT64_MAX },
        { "10000000000000000", 16, std::nullopt },
        { "1 2", 10, std::nullopt },
    };
    for (const Case& testCase : cases)
        EXPECT_EQ(parseInteger<uint64_t>(testCase.text, testCase.base), testCase.expected) << '"' << testCase.text << '"';
}

} // namespace
