/*
 * Finds a VMA by loading the whole list and parsing it line by line until one fits. The helpers
 * each cut what they matched from the front of one string_view, so their calls must follow the
 * order of the fields. A line that does not parse ends the search with an error.
 */
#include "ProcessMaps.h"

#include "ProcFile.h"

#include <cerrno>
#include <charconv>

namespace Zor::Mach {

namespace {

// Fails on no digits or a value beyond 64 bits, leaving text as it was.
bool parseNumber(std::string_view& text, uint64_t& value, int base)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end == text.data())
        return false;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return true;
}

bool skip(std::string_view& text, char expected)
{
    if (text.empty() || text.front() != expected)
        return false;
    text.remove_prefix(1);
    return true;
}

} // namespace

std::optional<MapsEntry> ProcessMaps::parseLine(std::string_view line)
{
    // start-end perms offset major:minor inode [path]
    MapsEntry entry;
    uint64_t ignored;
    // Four permission letters and a space must remain before line[0] to line[3] are read.
    if (!parseNumber(line, entry.start, 16) || !skip(line, '-') || !parseNumber(line, entry.end, 16)
        || !skip(line, ' ') || line.size() < 5 || entry.end <= entry.start)
        return std::nullopt;
    entry.readable = line[0] == 'r';
    entry.writable = line[1] == 'w';
    entry.executable = line[2] == 'x';
    entry.shared = line[3] == 's';
    line.remove_prefix(4);
    if (!skip(line, ' ') || !parseNumber(line, entry.offset, 16) || !skip(line, ' ')
        || !parseNumber(line, ignored, 16) || !skip(line, ':') || !parseNumber(line, ignored, 16)
        || !skip(line, ' ') || !parseNumber(line, entry.inode, 10))
        return std::nullopt;
    return entry;
}

std::optional<MapsEntry> ProcessMaps::firstEndingAbove(uint64_t address)
{
    // Generous: a process with a million VMAs lists about 100 MiB.
    auto text = ProcFile::read("/proc/self/maps", size_t(1) << 30);
    if (!text)
        return std::nullopt;
    std::string_view rest(*text);
    while (!rest.empty()) {
        size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
        auto entry = parseLine(line);
        if (!entry) {
            errno = EINVAL;
            return std::nullopt;
        }
        // The end is exclusive: with a VMA 1000-3000, address 2fff matches it and 3000 moves on to
        // the next.
        if (entry->end > address)
            return entry;
    }
    // Tells a list without a match from a failed read, which leaves errno set.
    errno = 0;
    return std::nullopt;
}

} // namespace Zor::Mach
