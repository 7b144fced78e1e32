#pragma once

#include <cstdint>

namespace Zor {

// Carries the offsets table as constant data in the program file, where a reader finds it by its framing alone.
class MirelOffsetsExtractor {
public:
    // The table's address in this process.
    static const std::uint64_t* dummy();
};

} // namespace Zor
