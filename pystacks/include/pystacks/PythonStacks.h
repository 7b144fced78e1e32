// Every CPython thread's frames in a snapshot, read from the frozen memory alone: the interpreter is found by its
// _PyRuntime, its layout from the interpreter itself (3.13 on) or a table of known versions (3.9 to 3.12).
#pragma once

#include "pystacks/PythonThread.h"

namespace Zor::Corpse {
class Snapshot;
} // namespace Zor::Corpse

namespace Zor::PythonStacks {

// A process without an interpreter gives one with hasInterpreter false; every fault of the interpreter's
// structures ends the thread's frames it is met in, with a reason, and leaves the others.
PythonProcess readPythonStacks(Corpse::Snapshot&);

} // namespace Zor::PythonStacks
