/*
 * Parses command-line numbers by hand, so signs, spaces and trailing characters are refused
 * instead of skipped. One digit loop serves both bases; the readers built on it choose the base,
 * check the range and, on refusal, return no value but a message quoting the text. Process and
 * thread ids go straight to the decimal reading, while addresses and lengths also take a 0x
 * prefix.
 */
#include "NumberArgument.h"

namespace Zor::Inspector {

namespace {

std::optional<uint64_t> digitsIn(std::string_view text, unsigned base)
{
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char character : text) {
        unsigned digit;
        if (character >= '0' && character <= '9')
            digit = static_cast<unsigned>(character - '0');
        else if (base == 16 && character >= 'a' && character <= 'f')
            digit = static_cast<unsigned>(character - 'a' + 10);
        else if (base == 16 && character >= 'A' && character <= 'F')
            digit = static_cast<unsigned>(character - 'A' + 10);
        else
            return std::nullopt;
        // Checked before multiplying, since unsigned arithmetic would wrap unnoticed. In base 10
        // with value at 1844674407370955161, a digit 5 reaches 2^64 - 1 and passes, while a 6 is
        // refused.
        if (value > (UINT64_MAX - digit) / base)
            return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

std::string quoted(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}

} // namespace

std::optional<uint64_t> NumberArgument::unsignedNumber(std::string_view text)
{
    // A bare "0x" is too short to match, so it goes to the decimal reading and is refused at the
    // x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return digitsIn(text.substr(2), 16);
    return digitsIn(text, 10);
}

namespace {

// Process and thread ids share the kernel's one range.
Parsed<pid_t> kernelId(const char* what, std::string_view text)
{
    auto value = digitsIn(text, 10);
    // Compared as 64-bit values, so a huge number is refused before the cast to pid_t could narrow
    // it.
    if (!value || *value < 1 || *value > static_cast<uint64_t>(NumberArgument::maximumPid))
        return { std::nullopt,
            std::string("invalid ") + what + " " + quoted(text) + ": expected a decimal number from 1 to "
                + std::to_string(NumberArgument::maximumPid) };
    return { static_cast<pid_t>(*value), {} };
}

} // namespace

Parsed<pid_t> NumberArgument::pid(std::string_view text)
{
    return kernelId("PID", text);
}

Parsed<pid_t> NumberArgument::threadId(std::string_view text)
{
    return kernelId("TID", text);
}

Parsed<uint64_t> NumberArgument::address(std::string_view text)
{
    auto value = unsignedNumber(text);
    if (!value)
        return { std::nullopt,
            "invalid address " + quoted(text) + ": expected a decimal number or 0x and hexadecimal digits, below 2^64" };
    return { value, {} };
}

Parsed<uint64_t> NumberArgument::length(std::string_view text)
{
    auto value = unsignedNumber(text);
    if (!value || *value < 1 || *value > maximumLength)
        return { std::nullopt,
            "invalid length " + quoted(text) + ": expected a number of bytes from 1 to " + std::to_string(maximumLength)
                + " (0x40000000), decimal or 0x-hexadecimal" };
    return { value, {} };
}

} // namespace Zor::Inspector
