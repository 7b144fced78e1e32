// The numbers a user types on the command line: process ids, addresses and lengths. Each reader takes the
// whole text or nothing, and says what it expected when it refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace Zor::Inspector {

template<typename T> struct Parsed {
    std::optional<T> value;
    std::string error; // one line, when there is no value
};

namespace NumberArgument {
// The largest pid a Linux kernel hands out (PID_MAX_LIMIT on 64-bit).
inline constexpr pid_t maximumPid = 4194304;
// What one read may ask for: enough for any dump a terminal or a pipe should take at once.
inline constexpr uint64_t maximumLength = 1ull << 30;

// Decimal, 1 to maximumPid.
Parsed<pid_t> pid(std::string_view text);
// A thread id, as a pid.
Parsed<pid_t> threadId(std::string_view text);
// Decimal, or hexadecimal after 0x; any 64-bit value.
Parsed<uint64_t> address(std::string_view text);
// As an address, 1 to maximumLength.
Parsed<uint64_t> length(std::string_view text);
// The unsigned number the text holds in full, decimal or 0x-hexadecimal, if it fits in 64 bits.
std::optional<uint64_t> unsignedNumber(std::string_view text);
} // namespace NumberArgument

} // namespace Zor::Inspector
