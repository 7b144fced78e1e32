#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace Zor {

// The quantities of the offsets list under their names, as this build computes them: what a table built by the
// same build must hold, entry for entry.
class OffsetsCatalog {
public:
    struct Entry {
        std::string_view name;
        std::int64_t value;
    };

    static std::span<const Entry> entries();
};

} // namespace Zor
