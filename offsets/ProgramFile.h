#pragma once

#include "Outcome.h"

#include <cstddef>
#include <string>
#include <vector>

namespace Zor {

// The bytes of a file, read whole. Only regular files up to a size cap are read, so a device, a pipe or a huge file
// is refused rather than read without end.
class ProgramFile {
public:
    static constexpr std::size_t maximumBytes = std::size_t{1} << 30;

    // On failure, a one-line reason.
    static Outcome<std::vector<std::byte>, std::string> load(const char* path);
};

} // namespace Zor
