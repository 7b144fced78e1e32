// The layout a CPython 3.13 interpreter describes at the start of its _PyRuntime (_Py_DebugOffsets), checked by
// its cookie and version.
#pragma once

#include "pystacks/InterpreterLayout.h"

#include <cstdint>
#include <string>
#include <variant>

namespace Zor::PythonStacks {

class TargetMemory;

// The layout, or why there is none to trust. expectedVersion is Py_Version, which the offsets must carry.
std::variant<InterpreterLayout, std::string> readDebugOffsets(TargetMemory&, uint64_t runtime, uint32_t expectedVersion);

} // namespace Zor::PythonStacks
