// How the kernel writes the text of /proc: blank-separated tokens, "Key:\tvalue" lines, numbers without a prefix.
// Shared by the readers of this folder only.
#pragma once

#include <charconv>
#include <string_view>

namespace Zor::Linux::ProcText {

// The next blank-separated token, taken off the front of text; empty at the end.
inline std::string_view nextToken(std::string_view& text)
{
    constexpr const char* blanks = " \t\n";
    size_t start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    size_t end = text.find_first_of(blanks, start);
    std::string_view token = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    text = end == std::string_view::npos ? std::string_view {} : text.substr(end);
    return token;
}

// The whole of text as one number.
template<typename Number>
bool parseNumber(std::string_view text, Number& value, int base = 10)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

template<typename Visit>
void forEachLine(std::string_view text, Visit visit)
{
    while (!text.empty()) {
        size_t end = text.find('\n');
        visit(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text = text.substr(end + 1);
    }
}

// For each "Key:\tvalue" line, the key and the value without the blanks before it.
template<typename Visit>
void forEachField(std::string_view text, Visit visit)
{
    forEachLine(text, [&](std::string_view line) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return;
        std::string_view value = line.substr(colon + 1);
        size_t first = value.find_first_not_of(" \t");
        visit(line.substr(0, colon), first == std::string_view::npos ? std::string_view {} : value.substr(first));
    });
}

} // namespace Zor::Linux::ProcText
