/*
 * Joins the steps from a snapshot to its Python threads: find the interpreter, map the thread ids,
 * walk the runtime. An invalid snapshot gives an empty result; without a layout, version and
 * problem are still passed on.
 */
#include "pystacks/PythonStacks.h"

#include "pystacks/InterpreterWalker.h"
#include "pystacks/PythonInterpreter.h"
#include "pystacks/SnapshotMemory.h"

#include "corpse/CorpseSnapshot.h"

namespace Zor::PythonStacks {

PythonProcess readPythonStacks(Corpse::Snapshot& snapshot)
{
    PythonProcess process;
    if (!snapshot.isValid())
        return process;
    SnapshotMemory memory(snapshot.memory());
    PythonInterpreter interpreter = findPythonInterpreter(snapshot, memory);
    process.hasInterpreter = interpreter.runtime;
    process.version = interpreter.version;
    process.problem = interpreter.problem;
    if (!interpreter.layout)
        return process;
    auto threadIds = kernelThreadIds(snapshot);
    // The walker borrows these locals, so they must outlive it.
    InterpreterWalker walker(memory, *interpreter.layout, interpreter.types, threadIds, interpreter.objects);
    process.threads = walker.threads(interpreter.runtime, process.threadsCut);
    return process;
}

} // namespace Zor::PythonStacks
