#include "corpse/ExportsTrie.h"

#include "corpse/ByteParser.h"

#include <optional>

namespace Zor::Corpse {

namespace {

using Kind = ExportsTrie::Kind;
using Failure = ExportsTrie::Failure;
using Result = ExportsTrie::Result;

// Terminal flags as the dynamic linker writes them.
constexpr uint64_t kindMask = 0x03;
constexpr uint64_t kindRegular = 0x00;
constexpr uint64_t kindAbsolute = 0x02;
constexpr uint64_t reExportFlag = 0x08;
constexpr uint64_t firstUnknownFlag = 0x20;

// Only the terminal's own bytes are given, so a value cannot borrow bytes from the node that follows.
Result decodeTerminal(std::span<const uint8_t> terminal)
{
    ByteParser parser(terminal, 0);
    auto flags = parser.consumeULEB128();
    if (!flags || *flags >= firstUnknownFlag)
        return Result::failure(Failure::Malformed);
    if (*flags & reExportFlag)
        return Result::failure(Failure::ReExport);
    uint64_t kind = *flags & kindMask;
    if (kind != kindRegular && kind != kindAbsolute)
        return Result::failure(Failure::UnsupportedKind);
    auto value = parser.consumeULEB128();
    if (!value)
        return Result::failure(Failure::Malformed);
    return ExportsTrie::Export { kind == kindAbsolute ? Kind::Absolute : Kind::Regular, *value };
}

struct Edge {
    uint64_t childOffset;
    size_t labelLength;
};
using EdgeResult = Kiv::Expected<Edge, Failure>;

// Reads the edges in their order up to the first whose label begins the rest of the name. Every edge before it
// must be well formed; edges after it are never read.
EdgeResult findEdge(ByteParser& children, std::string_view rest)
{
    auto childCount = children.consumeByte();
    if (!childCount)
        return EdgeResult::failure(Failure::Malformed);
    for (unsigned index = 0; index < *childCount; ++index) {
        auto label = children.consumeCString();
        if (!label || label->empty())
            return EdgeResult::failure(Failure::Malformed);
        auto childOffset = children.consumeULEB128();
        if (!childOffset)
            return EdgeResult::failure(Failure::Malformed);
        if (rest.starts_with(*label))
            return Edge { *childOffset, label->size() };
    }
    return EdgeResult::failure(Failure::Absent);
}

} // namespace

// Every edge taken consumes at least one byte of the name, so the walk visits at most (name length + 1) nodes,
// however the child offsets point.
ExportsTrie::Result ExportsTrie::lookUp(std::span<const uint8_t> trie, std::string_view name)
{
    if (trie.empty())
        return Result::failure(Failure::Malformed);

    size_t nodeOffset = 0;
    std::string_view rest = name;
    while (true) {
        ByteParser node(trie, nodeOffset);
        auto terminalSize = node.consumeULEB128();
        if (!terminalSize)
            return Result::failure(Failure::Malformed);
        size_t terminalStart = node.position();
        // Compared against what is left so that a huge size cannot wrap the sum.
        if (*terminalSize > trie.size() - terminalStart)
            return Result::failure(Failure::Malformed);
        if (rest.empty() && *terminalSize)
            return decodeTerminal(trie.subspan(terminalStart, *terminalSize));

        ByteParser children(trie, terminalStart + *terminalSize);
        auto edge = findEdge(children, rest);
        if (!edge)
            return Result::failure(edge.error());
        rest.remove_prefix(edge->labelLength);
        if (edge->childOffset >= trie.size())
            return Result::failure(Failure::Malformed);
        nodeOffset = edge->childOffset;
    }
}

} // namespace Zor::Corpse
