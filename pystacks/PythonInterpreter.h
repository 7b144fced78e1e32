// The interpreter a snapshot runs, found by its _PyRuntime: its version, and the layout and type objects its
// structures are read with, or why they cannot be.
#pragma once

#include "pystacks/InterpreterLayout.h"
#include "pystacks/ObjectLayout.h"
#include "pystacks/ObjectReader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace Zor::Corpse {
class Snapshot;
} // namespace Zor::Corpse

namespace Zor::PythonStacks {

class TargetMemory;

struct PythonInterpreter {
    uint64_t runtime { 0 }; // 0 for a process without one
    std::string version;    // "3.11", when it could be told
    std::optional<InterpreterLayout> layout;
    const ObjectLayout* objects { nullptr }; // where thread names are read through; null before 3.11
    TypeObjects types;
    std::string problem; // why there is no layout; empty when there is
};

PythonInterpreter findPythonInterpreter(Corpse::Snapshot&, TargetMemory&);

// Each thread's thread pointer, which is what pthread_self() returns and what thread states before 3.11 hold, to
// its kernel id.
std::unordered_map<uint64_t, uint64_t> kernelThreadIds(Corpse::Snapshot&);

} // namespace Zor::PythonStacks
