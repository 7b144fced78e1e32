// Reads a whole file of /proc, which reports no size, into memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace Zor::Mach {

class ProcFile {
public:
    // The contents, or nothing with errno set; a file longer than maximumBytes fails with EFBIG.
    static std::optional<std::string> read(const char* path, size_t maximumBytes);
};

} // namespace Zor::Mach
