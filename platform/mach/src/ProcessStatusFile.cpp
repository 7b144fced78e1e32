/*
 * Holds the text of one /proc status file and answers questions about it by key. The two readers
 * fill the text once; every later lookup scans that copy from the top, so all answers come from
 * the same reading. numbers() and hexadecimal() both go through value() and convert what it finds.
 */
#include "ProcessStatusFile.h"

#include "ProcFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace Zor::Mach {

namespace {

constexpr size_t maximumStatusBytes = 1 << 16;

} // namespace

std::optional<ProcessStatusFile> ProcessStatusFile::read(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    auto text = ProcFile::read(path, maximumStatusBytes);
    if (!text)
        return std::nullopt;
    return ProcessStatusFile(std::move(*text));
}

std::optional<ProcessStatusFile> ProcessStatusFile::readOwn()
{
    auto text = ProcFile::read("/proc/self/status", maximumStatusBytes);
    if (!text)
        return std::nullopt;
    return ProcessStatusFile(std::move(*text));
}

std::optional<std::string_view> ProcessStatusFile::value(std::string_view key) const
{
    std::string_view text(m_text);
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        // The colon right after the key stops a key from matching a longer one: "Vm" does not
        // match "VmPeak:". The size test comes first because it makes line[key.size()] a valid
        // index.
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
            std::string_view rest = line.substr(key.size() + 1);
            size_t first = rest.find_first_not_of(" \t");
            // The view points into m_text, so it must not outlive this object. A key with nothing
            // after it gives an empty view, unlike an absent key.
            return first == std::string_view::npos ? std::string_view() : rest.substr(first);
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::vector<uint64_t> ProcessStatusFile::numbers(std::string_view key) const
{
    std::vector<uint64_t> result;
    auto text = value(key);
    if (!text)
        return result;
    // strtoull needs a terminated string, and the view ends in the middle of the file's text.
    std::string copy(*text);
    const char* cursor = copy.c_str();
    for (;;) {
        char* end = nullptr;
        errno = 0;
        unsigned long long number = std::strtoull(cursor, &end, 10);
        // Stops at the end of the value or at the first thing that is no number, keeping the
        // numbers before it.
        if (end == cursor || errno != 0)
            break;
        result.push_back(number);
        cursor = end;
    }
    return result;
}

std::optional<uint64_t> ProcessStatusFile::hexadecimal(std::string_view key) const
{
    auto text = value(key);
    if (!text || text->empty())
        return std::nullopt;
    std::string copy(*text);
    char* end = nullptr;
    errno = 0;
    unsigned long long number = std::strtoull(copy.c_str(), &end, 16);
    if (end == copy.c_str() || errno != 0)
        return std::nullopt;
    return number;
}

} // namespace Zor::Mach
