#include "pystacks/PythonThread.h"

namespace Zor::PythonStacks {

std::vector<const PythonThread*> PythonProcess::threadsOn(uint64_t threadId) const
{
    // A thread that enters a subinterpreter runs its frames inside those of the interpreter it came from; the
    // runtime lists the newest interpreter first, and a subinterpreter is entered from one made before it.
    std::vector<const PythonThread*> found;
    for (const PythonThread& thread : threads) {
        if (thread.threadId && thread.threadId == threadId)
            found.push_back(&thread);
    }
    return found;
}

} // namespace Zor::PythonStacks
