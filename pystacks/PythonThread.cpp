#include "pystacks/PythonThread.h"

namespace Zor::PythonStacks {

const PythonThread* PythonProcess::threadOn(uint64_t threadId) const
{
    for (const PythonThread& thread : threads) {
        if (thread.threadId && thread.threadId == threadId)
            return &thread;
    }
    return nullptr;
}

} // namespace Zor::PythonStacks
