/*
 * Finds the runtime by its exported symbol, then settles the version, the layout and the type
 * addresses, in that order because the layout depends on the version. A process without the symbol
 * comes back with runtime 0 and no problem, as it simply has no interpreter. Other failures leave
 * the layout empty and say why in problem.
 */
#include "pystacks/PythonInterpreter.h"

#include "pystacks/DebugOffsets.h"
#include "pystacks/PythonVersion.h"

#include "corpse/CorpseSnapshot.h"
#include "details/SnapshotDetails.h"

namespace Zor::PythonStacks {

namespace {

// The first version whose _PyRuntime opens with its debug offsets, and the last whose offsets we know the layout of.
constexpr uint32_t firstSelfDescribed = 13;
constexpr uint32_t lastSelfDescribed = 13;

} // namespace

PythonInterpreter findPythonInterpreter(Corpse::Snapshot& snapshot, TargetMemory& memory)
{
    PythonInterpreter interpreter;
    interpreter.runtime = snapshot.symbol("_PyRuntime").value();
    if (!interpreter.runtime)
        return interpreter;
    std::optional<PythonVersion> version = findPythonVersion(snapshot, memory);
    if (!version) {
        interpreter.problem = "the version of the Python interpreter cannot be told";
        return interpreter;
    }
    interpreter.version = std::to_string(version->major) + "." + std::to_string(version->minor);
    // With both bounds at 13, only 3.13 is read from its own offsets. Any other 3.x goes to the
    // built-in table and is unsupported if not listed there.
    if (version->major == 3 && version->minor >= firstSelfDescribed && version->minor <= lastSelfDescribed) {
        auto described = readDebugOffsets(memory, interpreter.runtime, version->hex);
        if (auto* why = std::get_if<std::string>(&described)) {
            interpreter.problem = "Python " + interpreter.version + " cannot be read: " + *why;
            return interpreter;
        }
        interpreter.layout = std::get<InterpreterLayout>(described);
    } else if (const InterpreterLayout* known = version->major == 3 ? knownLayout(version->minor) : nullptr) {
        interpreter.layout = *known;
    } else {
        interpreter.problem = "Python " + interpreter.version + " is not supported";
        return interpreter;
    }

    // Null is no failure here: it only means that thread names are not read.
    interpreter.objects = knownObjectLayout(interpreter.layout->minor);
    interpreter.types = { snapshot.symbol("PyCode_Type").value(), snapshot.symbol("PyUnicode_Type").value(),
        snapshot.symbol("PyBytes_Type").value() };
    // Every object is checked against one of these addresses, so none could be read without them.
    // The layout is dropped because callers take its presence as leave to walk.
    if (!interpreter.types.code || !interpreter.types.unicode || !interpreter.types.bytes) {
        interpreter.layout.reset();
        interpreter.problem = "the interpreter does not export its code, string and bytes types";
    }
    return interpreter;
}

std::unordered_map<uint64_t, uint64_t> kernelThreadIds(Corpse::Snapshot& snapshot)
{
    std::unordered_map<uint64_t, uint64_t> ids;
    Corpse::SnapshotDetails details(snapshot);
    for (const Corpse::Thread& thread : snapshot.threads()) {
        // On x86-64 Linux fs_base holds the thread pointer. A thread whose registers cannot be had
        // is left out of the map.
        if (auto registers = details.registersOf(thread.id()))
            ids.emplace(registers->fs_base, thread.id());
    }
    return ids;
}

} // namespace Zor::PythonStacks
