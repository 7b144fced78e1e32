// The auxiliary vector the kernel gave a program at its start (/proc/PID/auxv): key and value words.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace Zor::Linux::AuxiliaryVector {

// Key, value pairs up to and including AT_NULL, or up to where whole pairs end.
std::vector<uint64_t> parse(std::string_view bytes);

} // namespace Zor::Linux::AuxiliaryVector
