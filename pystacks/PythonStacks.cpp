#include "pystacks/PythonStacks.h"

#include "pystacks/DebugOffsets.h"
#include "pystacks/InterpreterWalker.h"
#include "pystacks/PythonVersion.h"
#include "pystacks/SnapshotMemory.h"

#include "corpse/CorpseSnapshot.h"
#include "details/SnapshotDetails.h"

namespace Zor::PythonStacks {

namespace {

// The first version whose _PyRuntime opens with its debug offsets, and the last whose offsets we know the layout of.
constexpr uint32_t firstSelfDescribed = 13;
constexpr uint32_t lastSelfDescribed = 13;

std::string versionText(const PythonVersion& version)
{
    return std::to_string(version.major) + "." + std::to_string(version.minor);
}

// Each thread's thread pointer, which is what pthread_self() returns, to its kernel id.
std::unordered_map<uint64_t, uint64_t> kernelThreadIds(Corpse::Snapshot& snapshot)
{
    std::unordered_map<uint64_t, uint64_t> ids;
    Corpse::SnapshotDetails details(snapshot);
    for (const Corpse::Thread& thread : snapshot.threads()) {
        if (auto registers = details.registersOf(thread.id()))
            ids.emplace(registers->fs_base, thread.id());
    }
    return ids;
}

} // namespace

PythonProcess readPythonStacks(Corpse::Snapshot& snapshot)
{
    PythonProcess process;
    if (!snapshot.isValid())
        return process;
    Corpse::Address runtime = snapshot.symbol("_PyRuntime");
    if (!runtime)
        return process;
    process.hasInterpreter = true;

    SnapshotMemory memory(snapshot.memory());
    std::optional<PythonVersion> version = findPythonVersion(snapshot, memory);
    if (!version) {
        process.problem = "the version of the Python interpreter cannot be told";
        return process;
    }
    process.version = versionText(*version);
    std::optional<InterpreterLayout> layout;
    if (version->major == 3 && version->minor >= firstSelfDescribed && version->minor <= lastSelfDescribed) {
        auto described = readDebugOffsets(memory, runtime.value(), version->hex);
        if (auto* why = std::get_if<std::string>(&described)) {
            process.problem = "Python " + process.version + " cannot be read: " + *why;
            return process;
        }
        layout = std::get<InterpreterLayout>(described);
    } else if (const InterpreterLayout* known = version->major == 3 ? knownLayout(version->minor) : nullptr) {
        layout = *known;
    }
    if (!layout) {
        process.problem = "Python " + process.version + " is not supported";
        return process;
    }

    TypeObjects types { snapshot.symbol("PyCode_Type").value(), snapshot.symbol("PyUnicode_Type").value(),
        snapshot.symbol("PyBytes_Type").value() };
    if (!types.code || !types.unicode || !types.bytes) {
        process.problem = "the interpreter does not export its code, string and bytes types";
        return process;
    }
    auto threadIds = kernelThreadIds(snapshot);
    InterpreterWalker walker(memory, *layout, types, threadIds);
    process.threads = walker.threads(runtime.value(), process.threadsCut);
    return process;
}

} // namespace Zor::PythonStacks
