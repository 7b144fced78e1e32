/*
 * Turns the text of a perf map into address ranges with names and looks addresses up in them. read
 * finds the file through the target's root and hands its tail to parse, which keeps the text whole
 * and records for each good line a range and where its name lies in that text. find then walks
 * those records and copies out one name. Lines that do not parse are dropped without a failure, so
 * a damaged map only yields fewer names.
 */
#include "stacks/PerfMap.h"

#include "FilesInRoot.h"

#include <string_view>

namespace Zor::Stacks {

namespace {

// A hexadecimal number of 1 to 16 digits, with or without 0x, and nothing else.
std::optional<uint64_t> hexNumber(std::string_view text)
{
    // A bare "0x" keeps its prefix and then fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    // Sixteen digits fill 64 bits exactly, so the shifts below cannot lose any.
    if (text.empty() || text.size() > 16)
        return std::nullopt;
    uint64_t value = 0;
    for (char digit : text) {
        int nibble = digit >= '0' && digit <= '9' ? digit - '0'
            : digit >= 'a' && digit <= 'f'        ? digit - 'a' + 10
            : digit >= 'A' && digit <= 'F'        ? digit - 'A' + 10
                                                  : -1;
        if (nibble < 0)
            return std::nullopt;
        value = value << 4 | uint64_t(nibble);
    }
    return value;
}

// The next blank-separated word of a line, which it leaves after the blank.
std::string_view word(std::string_view& line)
{
    size_t end = line.find(' ');
    std::string_view first = line.substr(0, end);
    // After the last word the line is left empty, so a further call gives an empty word, which
    // hexNumber refuses.
    line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
    return first;
}

} // namespace

PerfMap PerfMap::read(pid_t filesPid, pid_t pidInNamespace)
{
    std::string path = "/tmp/perf-" + std::to_string(pidInNamespace) + ".map";
    std::optional<Linux::FilesInRoot::Opened> file = Linux::FilesInRoot::of(filesPid).openRegular(path);
    if (!file)
        return {};
    std::optional<std::string> text = file->readTail(maximumBytes);
    if (!text)
        return {};
    bool whole = text->size() == file->size;
    return parse(std::move(*text), std::move(path), whole);
}

PerfMap PerfMap::parse(std::string text, std::string path, bool fromFileStart)
{
    PerfMap map;
    map.m_text = std::move(text);
    map.m_path = std::move(path);
    std::string_view all(map.m_text);
    size_t at = 0;
    if (!fromFileStart) {
        // A cut line can still look right: "7f3a00 20 f" without its first two characters reads as
        // a range at 0x3a00.
        size_t firstEnd = all.find('\n');
        at = firstEnd == std::string_view::npos ? all.size() : firstEnd + 1;
    }
    // Only whole lines: the last may still be being written.
    for (size_t end; at < all.size() && (end = all.find('\n', at)) != std::string_view::npos; at = end + 1) {
        std::string_view line = all.substr(at, end - at);
        if (line.size() > longestLine)
            continue;
        std::string_view rest = line;
        std::optional<uint64_t> start = hexNumber(word(rest));
        std::optional<uint64_t> size = hexNumber(word(rest));
        // The sum is checked for wrapping past 64 bits, which would put the end below the start.
        if (!start || !size || !*size || *start + *size < *start || rest.empty())
            continue;
        // "401000 20 foo bar" becomes 0x401000 up to but not including 0x401020, named "foo bar":
        // the name is all that follows the second blank. Offsets, unlike views, stay right when
        // the map and its text are moved.
        map.m_entries.push_back({ *start, *start + *size, uint32_t(rest.data() - all.data()), uint32_t(rest.size()) });
    }
    return map;
}

std::optional<PerfMap::Symbol> PerfMap::find(uint64_t address) const
{
    // Ranges may overlap and are not sorted by address, so this scans from the newest line back.
    for (auto entry = m_entries.rbegin(); entry != m_entries.rend(); ++entry) {
        if (entry->start <= address && address < entry->end)
            return Symbol { m_text.substr(entry->nameOffset, entry->nameLength), entry->start };
    }
    return std::nullopt;
}

} // namespace Zor::Stacks
