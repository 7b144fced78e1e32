// The Python side of a snapshot: each interpreter thread's frames, innermost first, as the interpreter's own
// structures in the frozen memory hold them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Zor::PythonStacks {

struct PythonFrame {
    std::string function; // the code object's name, as tracebacks give it
    std::string file;     // its file name, as the code object holds it
    uint32_t line { 0 };  // 0 when the line table gives none for the instruction
    // Which running call of the interpreter's evaluation loop runs this frame, 0 for the innermost: where the
    // frame stands among the thread's native frames.
    uint32_t evaluationCall { 0 };
};

struct PythonThread {
    uint64_t threadState { 0 }; // the PyThreadState's address
    uint64_t threadId { 0 };    // the kernel's id of the thread it runs on; 0 when it could not be told
    int64_t interpreterId { 0 };
    // The threading.Thread's name (3.11 on); empty when it could not be read, or the thread was not started by
    // threading.
    std::string name;
    bool holdsGil { false };
    std::vector<PythonFrame> frames;
    std::string cut; // why the frames end before the outermost one; empty when they are all there

    bool isComplete() const { return cut.empty(); }
};

struct PythonProcess {
    bool hasInterpreter { false }; // the process runs CPython (it has a _PyRuntime)
    std::string version;           // "3.11", when it could be told
    // Why no thread's frames could be read at all ("Python 3.8 is not supported"); empty when they were.
    std::string problem;
    std::vector<PythonThread> threads; // every interpreter's threads, the interpreters in the runtime's order
    // Why the list of threads may lack some (a damaged list of interpreters or threads); empty when it is whole.
    std::string threadsCut;

    // The Python threads running on a kernel thread, one for each interpreter it has entered, the innermost first;
    // empty for a thread that runs none.
    std::vector<const PythonThread*> threadsOn(uint64_t threadId) const;
};

} // namespace Zor::PythonStacks
