#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace Zor::PythonStacks {

// "0x7f12ab00", as the reasons for a cut write an address.
inline std::string hexText(uint64_t value)
{
    char text[19];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

} // namespace Zor::PythonStacks
