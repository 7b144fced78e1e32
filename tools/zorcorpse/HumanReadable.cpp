/*
 * Turns numbers into short text with a prefix or a unit, mostly by formatting into a small local
 * buffer that is copied into the returned string.
 */
#include "HumanReadable.h"

#include <cinttypes>
#include <cstdio>

namespace Zor::Inspector {

std::string HumanReadable::address(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

std::string HumanReadable::byteCount(uint64_t bytes)
{
    static constexpr const char* units[] = { "KiB", "MiB", "GiB", "TiB" };
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    // Stops at the last unit, so larger counts stay in TiB. 1572864 bytes start as 1536 KiB, pass
    // once through the loop and print as "1.5 MiB".
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string HumanReadable::duration(double seconds)
{
    char text[32];
    if (seconds < 1)
        std::snprintf(text, sizeof text, "%.2f ms", seconds * 1000);
    else
        std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

std::string HumanReadable::cpuTime(int64_t microseconds)
{
    char text[32];
    // The decimals are whole milliseconds, cut rather than rounded: 1234567 gives 1 and 234,
    // printed as "1.234s".
    std::snprintf(text, sizeof text, "%" PRId64 ".%03" PRId64 "s", microseconds / 1000000, microseconds % 1000000 / 1000);
    return text;
}

} // namespace Zor::Inspector
