// How the inspector writes numbers for people: addresses, byte counts, durations.
#pragma once

#include <cstdint>
#include <string>

namespace Zor::Inspector {

namespace HumanReadable {
// "0x" and lowercase hexadecimal digits, no padding: the form of every address in text and JSON reports.
std::string address(uint64_t);
// "12.3 MiB", "512 bytes".
std::string byteCount(uint64_t);
// "3.24 ms", "1.500 s".
std::string duration(double seconds);
// Microseconds of CPU time as seconds with three decimals: "0.012s".
std::string cpuTime(int64_t microseconds);
} // namespace HumanReadable

} // namespace Zor::Inspector
