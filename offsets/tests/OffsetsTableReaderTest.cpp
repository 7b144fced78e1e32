/*
 * Feeds the table reader small byte sequences and checks either the values and offset it finds or
 * the kind and place of its failure. Bytes builds each input through chained calls, a ReadCase
 * pairs it with the expected outcome, and one parameterised test places it against an inaccessible
 * page before reading, so that a read beyond the end stops the test.
 */
#include "GuardedBytes.h"
#include "OffsetsTableFormat.h"
#include "OffsetsTableReader.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>

namespace ZorOffsetsTest {
namespace {

using namespace Zor::OffsetsTableFormat;
using Kind = Zor::OffsetsTableReader::Failure::Kind;

// File bytes put together word by word, little-endian whatever the host.
class Bytes {
public:
    // Byte i is the value shifted right by 8 * i, so 0x0102 is stored as 02 01 and six zeros.
    Bytes& word(std::uint64_t value)
    {
        for (std::size_t i = 0; i < wordSize; ++i)
            m_bytes.push_back(static_cast<std::byte>(value >> (8 * i)));
        return *this;
    }
    Bytes& raw(std::initializer_list<unsigned char> values)
    {
        for (unsigned char value : values)
            m_bytes.push_back(static_cast<std::byte>(value));
        return *this;
    }
    Bytes& header() { return word(headerMarker0).word(headerMarker1); }
    Bytes& entry(std::int64_t value) { return word(entryMarker0).word(entryMarker1).word(static_cast<std::uint64_t>(value)); }
    // The count must not exceed the bytes gathered so far, or the unsigned subtraction wraps.
    Bytes& cut(std::size_t count)
    {
        m_bytes.resize(m_bytes.size() - count);
        return *this;
    }
    // Lets a whole chain stand as the bytes of a ReadCase; it copies, so the builder may be a
    // temporary.
    operator std::vector<std::byte>() const { return m_bytes; }

private:
    std::vector<std::byte> m_bytes;
};

struct ReadCase {
    const char* name;
    std::vector<std::byte> bytes;
    // Either a table at an offset with values, or a failure at an offset with its detail.
    std::optional<Kind> failure;
    std::size_t offset = 0;
    std::vector<std::int64_t> values = {};
    // For a second header this is its offset; for a broken or truncated entry it is the number of
    // whole entries before it.
    std::size_t detail = 0;
};

// Names the case, not its bytes, in test listings.
void PrintTo(const ReadCase& c, std::ostream* out)
{
    *out << c.name;
}

class OffsetsTableReaderCase : public testing::TestWithParam<ReadCase> {};

TEST_P(OffsetsTableReaderCase, ReadsWithinTheBytes)
{
    const ReadCase& c = GetParam();
    // Has to stay alive as long as the span taken from it is read, since a span owns no bytes.
    const GuardedBytes guarded(c.bytes);
    ASSERT_TRUE(guarded.valid());

    const auto table = Zor::OffsetsTableReader::read(guarded.bytes());
    if (c.failure) {
        // Fatal, because error() may only be used on a failed result.
        ASSERT_FALSE(table) << "read " << table->values.size() << " values";
        EXPECT_EQ(table.error().kind, *c.failure);
        EXPECT_EQ(table.error().fileOffset, c.offset);
        EXPECT_EQ(table.error().detail, c.detail);
        const std::string line = table.error().describe();
        EXPECT_FALSE(line.empty());
        EXPECT_EQ(line.find('\n'), std::string::npos);
    } else {
        ASSERT_TRUE(table) << table.error().describe();
        EXPECT_EQ(table->fileOffset, c.offset);
        EXPECT_EQ(table->values, c.values);
    }
}

// A header takes 16 bytes and an entry 24, so what follows one entry starts at 40, or at 41 after
// one stray byte. Cutting 21 bytes off the last entry leaves 3 that match the start of a marker,
// which counts as truncation, while two trailing bytes that match nothing simply end the table.
INSTANTIATE_TEST_SUITE_P(Framing, OffsetsTableReaderCase, testing::Values(
    ReadCase{"EmptyFile", Bytes(), Kind::NoHeader},
    ReadCase{"HalfAHeader", Bytes().word(headerMarker0), Kind::NoHeader},
    ReadCase{"HeaderWordsSwapped", Bytes().word(headerMarker1).word(headerMarker0).entry(1), Kind::NoHeader},
    ReadCase{"HeaderAlone", Bytes().header(), Kind::NoEntries},
    ReadCase{"HeaderThenAnotherWord", Bytes().header().word(0).entry(5), Kind::NoEntries},
    ReadCase{"OneEntryEndingTheFile", Bytes().header().entry(7), std::nullopt, 0, {7}},
    ReadCase{"EntriesThenPadding", Bytes().word(0).word(0).header().entry(1).entry(2).word(0).word(0), std::nullopt,
             16, {1, 2}},
    ReadCase{"ExtremeValues",
             Bytes().header().entry(-1).entry(INT64_MIN).entry(INT64_MAX).entry(UINT32_MAX).entry(0).entry(-24),
             std::nullopt, 0, {-1, INT64_MIN, INT64_MAX, UINT32_MAX, 0, -24}},
    ReadCase{"HeaderAtOddOffset", Bytes().raw({1, 2, 3}).header().entry(42), std::nullopt, 3, {42}},
    ReadCase{"TrailingPartialWordNoMarker", Bytes().header().entry(1).raw({0x11, 0x22}), std::nullopt, 0, {1}},
    ReadCase{"HeaderTwice", Bytes().header().entry(1).header().entry(2), Kind::DuplicateHeader, 0, {}, 40},
    ReadCase{"SecondHeaderAtOddOffset", Bytes().header().entry(1).raw({0}).header().entry(2), Kind::DuplicateHeader,
             0, {}, 41},
    ReadCase{"SecondMarkerWrong", Bytes().header().entry(1).word(entryMarker0).word(0).word(2), Kind::BrokenEntry,
             40, {}, 1},
    ReadCase{"SecondMarkerIsFirstAgain", Bytes().header().word(entryMarker0).word(entryMarker0).word(3),
             Kind::BrokenEntry, 16, {}, 0},
    ReadCase{"CutInsideFirstMarker", Bytes().header().entry(1).entry(2).cut(21), Kind::TruncatedEntry, 40, {}, 1},
    ReadCase{"CutInsideSecondMarker", Bytes().header().entry(1).entry(2).cut(12), Kind::TruncatedEntry, 40, {}, 1},
    ReadCase{"CutInsideValue", Bytes().header().entry(1).entry(2).cut(1), Kind::TruncatedEntry, 40, {}, 1},
    ReadCase{"CutRightAfterFirstMarker", Bytes().header().entry(1).entry(2).cut(16), Kind::TruncatedEntry, 40, {}, 1}),
    [](const testing::TestParamInfo<ReadCase>& param) { return std::string(param.param.name); });

} // namespace
} // namespace ZorOffsetsTest
