#pragma once

#include <chrono>
#include <cstdlib>

namespace Zor::Corpse::Fuzz {

// A walk that takes longer than this over one input has lost its bounds: a look-up must end within a second,
// and the fake address space costs a walk far less than the corpse's memory does, even under the sanitizers.
inline constexpr std::chrono::seconds maximumWalkTime { 1 };

// Stops the fuzzer, as a crash it reports with the input, when a property of the walk fails.
inline void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace Zor::Corpse::Fuzz
