/*
 * Turns text into an unsigned integer of the caller's type in one pass from left to right, with
 * nullopt for anything else.
 */
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace Kiv {

// Parses white space, an optional '+', at least one digit of the base, then only white space.
// No sign other than '+'; any overflow fails the whole parse.
template<std::unsigned_integral T> std::optional<T> parseInteger(std::string_view text, unsigned base = 10)
{
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    auto digitValue = [](char c) -> unsigned {
        if (c >= '0' && c <= '9')
            return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'z')
            return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'Z')
            return static_cast<unsigned>(c - 'A' + 10);
        // Not a digit in any base up to 36, so such a character ends the digits.
        return 36;
    };

    size_t position = 0;
    while (position < text.size() && isSpace(text[position]))
        ++position;
    if (position < text.size() && text[position] == '+')
        ++position;

    T value = 0;
    bool overflowed = false;
    size_t firstDigit = position;
    for (; position < text.size() && digitValue(text[position]) < base; ++position) {
        T digit = static_cast<T>(digitValue(text[position]));
        // Tested before multiplying, so the sum cannot wrap unnoticed. For uint8_t and "256",
        // value is 25 at the last digit and (255 - 6) / 10 is 24, so it overflows; "255" gives 25
        // and passes.
        if (value > (std::numeric_limits<T>::max() - digit) / base)
            overflowed = true;
        value = static_cast<T>(value * base + digit);
    }
    // Fails empty text and a lone '+' as well.
    if (position == firstDigit || overflowed)
        return std::nullopt;
    while (position < text.size() && isSpace(text[position]))
        ++position;
    if (position != text.size())
        return std::nullopt;
    return value;
}

} // namespace Kiv

using Kiv::parseInteger;
