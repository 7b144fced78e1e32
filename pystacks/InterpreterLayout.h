// Where the interpreter keeps what we read: offsets into its runtime, interpreter, thread, frame, code and string
// structures, for one CPython version. Fields a version lacks are empty.
#pragma once

#include <cstdint>
#include <optional>

namespace Zor::PythonStacks {

class TargetMemory;

struct InterpreterLayout {
    uint32_t minor { 0 }; // 3.minor

    uint64_t runtimeInterpretersHead { 0 };
    std::optional<uint64_t> runtimeGil {};     // the GIL inside _PyRuntime (before 3.12)
    std::optional<uint64_t> interpreterGil {}; // a pointer to the interpreter's GIL (3.12 on)
    uint64_t gilLocked { 0 };               // in struct _gil_runtime_state
    uint64_t gilHolder { 0 };

    uint64_t interpreterNext { 0 };
    uint64_t interpreterId { 0 };
    uint64_t interpreterThreadsHead { 0 };

    uint64_t threadNext { 0 };
    uint64_t threadId { 0 };                   // pthread_self() of the thread
    std::optional<uint64_t> threadNativeId {};    // the kernel's id (3.11 on)
    std::optional<uint64_t> threadCFrame {};      // a pointer to the _PyCFrame that holds the frame (3.11, 3.12)
    std::optional<uint64_t> cframeCurrentFrame {};
    std::optional<uint64_t> threadFrame {};       // the innermost frame itself (3.9, 3.10, 3.13 on)

    // PyFrameObject before 3.11, _PyInterpreterFrame from it on.
    uint64_t frameBack { 0 };
    uint64_t frameCode { 0 };
    uint64_t frameInstruction { 0 };        // f_lasti (an int) before 3.11, a pointer to the instruction from it on
    std::optional<uint64_t> frameOwner {};     // a char (3.11 on)
    std::optional<uint64_t> frameIsEntry {};   // a bool (3.11)

    std::optional<uint64_t> codeUnits {};      // co_code_adaptive, the instructions inside the code object (3.11 on)
    uint64_t codeFilename { 0 };
    uint64_t codeName { 0 };
    uint64_t codeFirstLine { 0 };           // an int
    uint64_t codeLineTable { 0 };           // co_lnotab (3.9) or co_linetable, a bytes object

    uint64_t objectType { 0 };
    uint64_t bytesSize { 0 };
    uint64_t bytesData { 0 };
    uint64_t unicodeLength { 0 };
    uint64_t unicodeState { 0 };            // a 32-bit word of bit fields
    uint64_t asciiObjectSize { 0 };         // where an ASCII string's characters start
    uint64_t compactObjectSize { 0 };       // where another compact string's characters start
    uint64_t unicodeKindBit { 0 };
    uint64_t unicodeCompactBit { 0 };
    uint64_t unicodeAsciiBit { 0 };
};

// The table derived from the installed headers of 3.9 to 3.12; null for another minor version.
const InterpreterLayout* knownLayout(uint32_t minor);

} // namespace Zor::PythonStacks
