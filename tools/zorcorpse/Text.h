// How the inspector writes numbers for people: addresses, byte counts, durations.
#pragma once

#include <cstdint>
#include <string>

namespace Zor::Inspector {

class Text {
public:
    // "0x" and lowercase hexadecimal digits, no padding: the form of every address in text and JSON reports.
    static std::string address(uint64_t);
    // "12.3 MiB", "512 bytes".
    static std::string byteCount(uint64_t);
    // "3.24 ms", "1.500 s".
    static std::string duration(double seconds);
    // Microseconds of CPU time as seconds with three decimals: "0.012s".
    static std::string cpuTime(int64_t microseconds);
};

} // namespace Zor::Inspector
