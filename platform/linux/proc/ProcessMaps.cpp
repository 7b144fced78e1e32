/*
 * Turns maps or smaps text into Vma records, line by line. parseMapping decides whether a line
 * describes a VMA; parse collects all of them, while find and firstEndingAbove stop at the first
 * match and leave the rest of the text unparsed.
 */
#include "ProcessMaps.h"

#include "ProcText.h"

namespace Zor::Linux::ProcessMaps {

namespace {

using ProcText::nextToken;
using ProcText::parseNumber;

// Both ends are hexadecimal: "1000-3000" gives 0x1000 and 0x3000. An empty or reversed range is
// refused. The outputs may already be written when this returns false.
bool parseRange(std::string_view token, uint64_t& start, uint64_t& end)
{
    size_t dash = token.find('-');
    return dash != std::string_view::npos && parseNumber(token.substr(0, dash), start, 16)
        && parseNumber(token.substr(dash + 1), end, 16) && start < end;
}

bool hasFlag(std::string_view flags, std::string_view wanted)
{
    for (std::string_view token = nextToken(flags); !token.empty(); token = nextToken(flags)) {
        if (token == wanted)
            return true;
    }
    return false;
}

// The first VMA for which found() holds.
template<typename Predicate>
std::optional<Vma> first(std::string_view text, Predicate found)
{
    // Walks the lines itself, because a visitor given to forEachLine cannot end the walk early.
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::optional<Vma> vma = parseMapping(text.substr(0, end));
        if (vma && found(*vma))
            return vma;
        if (end == std::string_view::npos)
            break;
        text = text.substr(end + 1);
    }
    return std::nullopt;
}

} // namespace

std::optional<Vma> parseMapping(std::string_view line)
{
    Vma vma;
    std::string_view rest = line;
    // The order matters: each call takes its token off the front of rest, which in the end holds
    // only the path and the blanks before it.
    std::string_view range = nextToken(rest);
    std::string_view perms = nextToken(rest);
    std::string_view offset = nextToken(rest);
    std::string_view device = nextToken(rest);
    std::string_view inode = nextToken(rest);
    // The device numbers are hexadecimal, so "fd:01" is major 253, minor 1; the inode alone is
    // decimal.
    size_t colon = device.find(':');
    if (!parseRange(range, vma.start, vma.end) || perms.size() != 4 || !parseNumber(offset, vma.fileOffset, 16)
        || colon == std::string_view::npos || !parseNumber(device.substr(0, colon), vma.deviceMajor, 16)
        || !parseNumber(device.substr(colon + 1), vma.deviceMinor, 16) || !parseNumber(inode, vma.inode))
        return std::nullopt;
    vma.readable = perms[0] == 'r';
    vma.writable = perms[1] == 'w';
    vma.executable = perms[2] == 'x';
    vma.shared = perms[3] == 's';
    // The path is the whole remainder rather than a token, since a file name may hold spaces.
    size_t pathStart = rest.find_first_not_of(" \t");
    if (pathStart != std::string_view::npos)
        vma.path = std::string(rest.substr(pathStart));
    return vma;
}

std::vector<Vma> parse(std::string_view text)
{
    std::vector<Vma> vmas;
    ProcText::forEachLine(text, [&](std::string_view line) {
        std::string_view rest = line;
        std::string_view first = nextToken(rest);
        if (first.empty())
            return;
        // The detail lines of smaps start with a key and its colon, a VMA's line with its range.
        // VmFlags stands below the VMA it describes, so it goes to the last one parsed.
        if (first.back() == ':') {
            if (first == "VmFlags:" && !vmas.empty())
                vmas.back().dontDump = hasFlag(rest, "dd");
            return;
        }
        if (std::optional<Vma> vma = parseMapping(line))
            vmas.push_back(std::move(*vma));
    });
    return vmas;
}

std::optional<Vma> find(std::string_view text, std::string_view path)
{
    return first(text, [path](const Vma& vma) { return vma.path == path; });
}

std::optional<Vma> firstEndingAbove(std::string_view text, uint64_t address)
{
    // The end is exclusive: for address 0x3000, a VMA at 1000-3000 is passed over. The answer
    // relies on the text listing VMAs by ascending address.
    return first(text, [address](const Vma& vma) { return vma.end > address; });
}

} // namespace Zor::Linux::ProcessMaps
