/*
 * Checks ByteParser, a cursor over a span of bytes that reads single bytes, ULEB128 numbers and C
 * strings. Two rules run through the cases: a successful read moves the position just past what it
 * consumed, and a failed read returns nothing and leaves the position unchanged. testByteParser
 * runs the groups in turn, unless the suite is not to run. Each group builds its own buffers and
 * parsers, so no state passes between them.
 */
#include "LibZorToolsSuites.h"
#include "LibZorToolsTestUtilities.h"

#include "corpse/ByteParser.h"

#include <kiv/Vector.h>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace ZorToolsTest {

using Zor::Corpse::ByteParser;

namespace {

using Bytes = Vector<uint8_t>;

// One row of the decoding table. The value counts only when decodes is true, and the name is the
// message for each check made on the row.
struct ULEBCase {
    Bytes bytes;
    bool decodes;
    uint64_t value;
    const char* name;
};

// count copies of filler, then last.
Bytes repeatedThen(uint8_t filler, size_t count, uint8_t last)
{
    Bytes bytes;
    for (size_t i = 0; i < count; ++i)
        bytes.append(filler);
    bytes.append(last);
    return bytes;
}

// The second block reads up to the end and once more, so that the last valid read and the first
// invalid one are both covered.
void checkReadsFromTheStart()
{
    {
        Bytes buffer;
        ByteParser parser(buffer.span(), 0);
        check("consumeByte on an empty buffer yields nothing", !parser.consumeByte());
        check("consumeULEB128 on an empty buffer yields nothing", !parser.consumeULEB128());
        check("consumeCString on an empty buffer yields nothing", !parser.consumeCString());
        checkEqual("a failed read does not advance", parser.position(), 0);
    }
    {
        Bytes buffer { 0x11, 0x22 };
        ByteParser parser(buffer.span(), 0);
        auto first = parser.consumeByte();
        check("consumeByte yields the first byte", first && *first == 0x11);
        checkEqual("consumeByte advances by one", parser.position(), 1);
        auto second = parser.consumeByte();
        check("consumeByte yields the next byte", second && *second == 0x22);
        checkEqual("consumeByte advances past the last byte", parser.position(), 2);
        check("consumeByte stops at the end", !parser.consumeByte());
    }
}

// Positions are counted from the start of the buffer, not from where the parser began: starting at
// 2, a one-byte read ends at 3.
void checkReadsFromAGivenPosition()
{
    {
        Bytes buffer { 0x11, 0x22, 0x33 };
        ByteParser parser(buffer.span(), 2);
        auto value = parser.consumeByte();
        check("a parser starts at the position it is given", value && *value == 0x33);
        checkEqual("a read advances from the given position", parser.position(), 3);
    }
    {
        Bytes buffer { 0x11, 0x22, 0xE5, 0x8E, 0x26, 0x33 };
        ByteParser parser(buffer.span(), 2);
        auto value = parser.consumeULEB128();
        // The low seven bits of each byte are joined lowest first: 0x65 + (0x0E << 7) + (0x26 <<
        // 14) = 101 + 1792 + 622592 = 624485.
        check("consumeULEB128 decodes from the position it is given", value && *value == 624485);
        checkEqual("consumeULEB128 stops after the value it decoded", parser.position(), 5);
        auto next = parser.consumeByte();
        check("the byte after a decoded value is left for the next read", next && *next == 0x33);
    }
    {
        // The final 0x80 promises another byte that the buffer lacks, so the read must go back to
        // 2 and not to 0.
        Bytes buffer { 0x11, 0x22, 0x80 };
        ByteParser parser(buffer.span(), 2);
        check("a truncated ULEB128 is rejected wherever it starts", !parser.consumeULEB128());
        checkEqual("a failed read rewinds to the given position", parser.position(), 2);
    }
}

void checkULEB128Table()
{
    Vector<ULEBCase> cases;
    cases.append(ULEBCase { { 0x00 }, true, 0, "zero" });
    cases.append(ULEBCase { { 0x01 }, true, 1, "one" });
    cases.append(ULEBCase { { 0x7F }, true, 127, "the largest one-byte value" });
    cases.append(ULEBCase { { 0x80, 0x01 }, true, 128, "the smallest two-byte value" });
    cases.append(ULEBCase { { 0xE5, 0x8E, 0x26 }, true, 624485, "a three-byte value" });
    // Encodings need not be minimal: the three continuation bytes add only zero bits, and the read
    // must still consume all four bytes.
    cases.append(ULEBCase { { 0x80, 0x80, 0x80, 0x00 }, true, 0, "zero padded with continuations" });
    // Nine bytes of 0xFF fill bits 0 to 62 and the final 0x01 sets bit 63. With 0x02 in the next
    // row the set bit would be bit 64, which has to be refused and not dropped.
    cases.append(ULEBCase { repeatedThen(0xFF, 9, 0x01), true, std::numeric_limits<uint64_t>::max(), "the largest 64-bit value" });
    cases.append(ULEBCase { repeatedThen(0xFF, 9, 0x02), false, 0, "a value one bit too wide for 64 bits" });
    // The eleventh byte would start at bit 70, so the length alone rules this out whatever its
    // bits say.
    cases.append(ULEBCase { repeatedThen(0x80, 10, 0x01), false, 0, "an encoding longer than 64 bits can hold" });
    cases.append(ULEBCase { { 0x80 }, false, 0, "a value whose continuation runs off the end" });
    cases.append(ULEBCase { { 0xFF, 0xFF }, false, 0, "a truncated multi-byte value" });

    for (const ULEBCase& testCase : cases) {
        ByteParser parser(testCase.bytes.span(), 0);
        auto decoded = parser.consumeULEB128();
        if (testCase.decodes) {
            // The result is dereferenced only if the check passed, so a failed decode is reported
            // without reading an empty optional.
            if (check(testCase.name, decoded)) {
                checkEqualHex(testCase.name, *decoded, testCase.value);
                // The whole encoding must be consumed, padding included, or the next read would
                // start inside this value.
                checkEqual(testCase.name, parser.position(), testCase.bytes.size());
            }
        } else {
            check(testCase.name, !decoded);
            checkEqual(testCase.name, parser.position(), 0);
        }
    }
}

void checkCStrings()
{
    {
        Bytes buffer { 'a', 'b', 0x00, 'c', 0x00 };
        ByteParser parser(buffer.span(), 0);
        auto first = parser.consumeCString();
        check("consumeCString yields the string", first && *first == "ab");
        checkEqual("consumeCString consumes the terminator", parser.position(), 3);
        auto second = parser.consumeCString();
        check("consumeCString yields the following string", second && *second == "c");
        checkEqual("consumeCString consumes the second terminator", parser.position(), 5);
        check("consumeCString stops at the end", !parser.consumeCString());
    }
    {
        Bytes buffer { 0x00 };
        ByteParser parser(buffer.span(), 0);
        // The optional must hold a value although the string in it is empty; that is what tells an
        // empty string from a failed read.
        auto empty = parser.consumeCString();
        check("an empty string is a string", empty && empty->empty());
        checkEqual("an empty string still consumes its terminator", parser.position(), 1);
    }
}

void checkFailedReadsKeepTheCursor()
{
    {
        Bytes unterminated { 'a', 'b' };
        Bytes truncated { 0x80, 0x80 };
        Bytes lone { 0x80 };
        ByteParser cstring(unterminated.span(), 0);
        ByteParser uleb(truncated.span(), 0);
        ByteParser retry(lone.span(), 0);
        check("an unterminated string is rejected", !cstring.consumeCString());
        checkEqual("a failed string read leaves the cursor where it was", cstring.position(), 0);
        check("a truncated ULEB128 is rejected", !uleb.consumeULEB128());
        checkEqual("a failed ULEB128 read leaves the cursor where it was", uleb.position(), 0);
        check("a lone continuation byte is not a value", !retry.consumeULEB128());
        // Reading the same byte through another method proves that the cursor was really restored,
        // beyond what position() reports.
        auto byte = retry.consumeByte();
        check("a failed read leaves its bytes for another reader", byte && *byte == 0x80);
    }

    // Each of the three reads would succeed from position 0, so only the start position can make
    // them fail. Start 3 is exactly the end and 4 is past it. With the largest size_t, a bounds
    // test that adds 1 to the position would wrap to 0 and wrongly pass.
    Bytes buffer { 0x11, 0x61, 0x00 };
    for (size_t start : { size_t { 3 }, size_t { 4 }, std::numeric_limits<size_t>::max() }) {
        ByteParser parser(buffer.span(), start);
        check("consumeByte from beyond the end yields nothing", !parser.consumeByte());
        check("consumeULEB128 from beyond the end yields nothing", !parser.consumeULEB128());
        check("consumeCString from beyond the end yields nothing", !parser.consumeCString());
        checkEqual("a failed read beyond the end does not move the cursor", parser.position(), start);
    }
}

} // namespace

// Entry point for the suite; the groups do not depend on each other and could run in any order.
void testByteParser()
{
    SuiteTracer tracer("ByteParser");
    if (!tracer.shouldRun())
        return;

    checkReadsFromTheStart();
    checkReadsFromAGivenPosition();
    checkULEB128Table();
    checkCStrings();
    checkFailedReadsKeepTheCursor();
}

} // namespace ZorToolsTest
