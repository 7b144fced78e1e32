// Feeds arbitrary bytes to the exports trie look-up and to the byte parser under it. The first byte of an input
// is the length of the name, the name follows, and the rest is the trie. The parser is also driven directly, at
// positions in and beyond the trie, with the whole input as its script.

#include "corpse/ByteParser.h"
#include "corpse/ExportsTrie.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace {

using Zor::Corpse::ByteParser;
namespace ExportsTrie = Zor::Corpse::ExportsTrie;

// A heap copy of exactly the given bytes, so that AddressSanitizer catches a read a byte beyond either end.
class ExactBuffer {
public:
    explicit ExactBuffer(std::span<const uint8_t> bytes)
        : m_bytes(new uint8_t[bytes.size()])
        , m_size(bytes.size())
    {
        std::copy(bytes.begin(), bytes.end(), m_bytes.get());
    }

    std::span<const uint8_t> span() const { return { m_bytes.get(), m_size }; }

private:
    std::unique_ptr<uint8_t[]> m_bytes;
    size_t m_size;
};

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// What an unsigned LEB128 of at most 64 bits at this position must decode to, byte by byte.
struct ExpectedULEB128 {
    uint64_t value;
    size_t length;
};

std::optional<ExpectedULEB128> expectedULEB128(std::span<const uint8_t> bytes, size_t position)
{
    uint64_t value = 0;
    for (size_t i = 0; i < 10; ++i) {
        if (position >= bytes.size() || i >= bytes.size() - position)
            return std::nullopt;
        uint8_t byte = bytes[position + i];
        if (i == 9 && byte > 1)
            return std::nullopt;
        value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80))
            return ExpectedULEB128 { value, i + 1 };
    }
    return std::nullopt;
}

void checkByte(ByteParser& parser, std::span<const uint8_t> bytes)
{
    size_t before = parser.position();
    auto byte = parser.consumeByte();
    if (!byte) {
        require(before >= bytes.size() && parser.position() == before);
        return;
    }
    require(before < bytes.size() && *byte == bytes[before] && parser.position() == before + 1);
}

void checkULEB128(ByteParser& parser, std::span<const uint8_t> bytes)
{
    size_t before = parser.position();
    auto value = parser.consumeULEB128();
    auto expected = expectedULEB128(bytes, before);
    require(value.has_value() == expected.has_value());
    if (!value) {
        require(parser.position() == before);
        return;
    }
    require(*value == expected->value && parser.position() == before + expected->length);
    require(parser.position() <= bytes.size());
}

void checkCString(ByteParser& parser, std::span<const uint8_t> bytes)
{
    size_t before = parser.position();
    auto string = parser.consumeCString();
    if (!string) {
        require(parser.position() == before);
        require(before >= bytes.size() || std::find(bytes.begin() + before, bytes.end(), 0) == bytes.end());
        return;
    }
    require(before < bytes.size());
    const uint8_t* first = bytes.data() + before;
    require(reinterpret_cast<const uint8_t*>(string->data()) == first);
    require(string->size() < bytes.size() - before && first[string->size()] == 0);
    require(std::find(first, first + string->size(), 0) == first + string->size());
    require(parser.position() == before + string->size() + 1);
}

// Each script byte picks a read, or a fresh parser at a position that may lie beyond the end.
void exerciseParser(std::span<const uint8_t> bytes, std::span<const uint8_t> script)
{
    constexpr size_t maximumSteps = 64;
    ByteParser parser(bytes, 0);
    for (size_t step = 0; step < std::min(script.size(), maximumSteps); ++step) {
        uint8_t operation = script[step];
        switch (operation & 3) {
        case 0:
            checkByte(parser, bytes);
            break;
        case 1:
            checkULEB128(parser, bytes);
            break;
        case 2:
            checkCString(parser, bytes);
            break;
        case 3: {
            size_t position = operation == 0xFF ? std::numeric_limits<size_t>::max() : operation >> 2;
            parser = ByteParser(bytes, position);
            break;
        }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!size)
        return 0;
    std::span<const uint8_t> input(data, size);
    size_t nameLength = std::min<size_t>(input[0], size - 1);
    ExactBuffer name(input.subspan(1, nameLength));
    ExactBuffer trie(input.subspan(1 + nameLength));

    std::string_view nameText(reinterpret_cast<const char*>(name.span().data()), nameLength);
    auto result = ExportsTrie::lookUp(trie.span(), nameText);
    if (result)
        require(result->kind == ExportsTrie::Kind::Regular || result->kind == ExportsTrie::Kind::Absolute);
    else
        require(result.error() <= ExportsTrie::Failure::UnsupportedKind);

    // The look-up is a pure function of its bytes.
    auto again = ExportsTrie::lookUp(trie.span(), nameText);
    require(static_cast<bool>(again) == static_cast<bool>(result));
    if (result)
        require(again->kind == result->kind && again->value == result->value);
    else
        require(again.error() == result.error());

    exerciseParser(trie.span(), input);
    return 0;
}
