/*
 * Collects what a core file needs besides the memory bytes: threads with registers, regions,
 * auxiliary vector and process identity. A missing required part ends the work with a reason in
 * error, while extended state and identity have fallbacks. The main thread is moved to the front,
 * and the others keep their order.
 */
#include "CoreContents.h"

#include "corpse/CorpseSnapshot.h"

#include <details/SnapshotDetails.h>

#include <algorithm>

namespace Zor::Inspector {

namespace {

// When the process has gone since the snapshot, what the corpse itself knows still names it.
Corpse::ProcessIdentity identityFromCorpse(pid_t pid, const Vector<Corpse::Thread>& threads)
{
    Corpse::ProcessIdentity identity;
    identity.pid = pid;
    for (const Corpse::Thread& thread : threads) {
        // On Linux the main thread's id equals the PID. If that thread has exited, the command
        // stays empty.
        if (thread.id() == static_cast<uint64_t>(pid))
            identity.command = thread.name();
    }
    return identity;
}

} // namespace

std::optional<CoreContents> CoreContents::gather(Corpse::Snapshot& snapshot, std::string& error)
{
    const Corpse::SnapshotDetails details(snapshot);
    const pid_t pid = snapshot.process()->pid();
    CoreContents contents;
    contents.pageSize = Corpse::Memory::pageSize();

    const Vector<Corpse::Thread>& threads = snapshot.threads();
    for (const Corpse::Thread& thread : threads) {
        std::optional<user_regs_struct> registers = details.registersOf(thread.id());
        // One thread without registers fails the whole gathering, whereas missing extended state
        // becomes an empty vector, for which CoreFileWriter leaves out the vector notes.
        if (!registers) {
            error = "the registers of thread " + std::to_string(thread.id()) + " are not in the snapshot";
            return std::nullopt;
        }
        contents.threads.push_back({ thread.id(), thread.userTime(), thread.systemTime(), *registers,
            details.extendedStateOf(thread.id()).value_or(std::vector<uint8_t> {}) });
    }
    // CoreFileWriter takes threads.front() unchecked, so the list must not be empty.
    if (contents.threads.empty()) {
        error = "the snapshot has no threads";
        return std::nullopt;
    }
    // A debugger takes the first thread of a core for the one that was current.
    std::stable_partition(contents.threads.begin(), contents.threads.end(),
        [pid](const CoreThread& thread) { return thread.id == static_cast<uint64_t>(pid); });

    contents.regions = details.regions();
    if (contents.regions.empty()) {
        error = "the snapshot has no regions";
        return std::nullopt;
    }

    contents.auxv = details.auxiliaryVector();
    if (contents.auxv.empty()) {
        error = "the snapshot has no auxiliary vector";
        return std::nullopt;
    }

    contents.process = details.processIdentity().value_or(identityFromCorpse(pid, threads));
    return contents;
}

} // namespace Zor::Inspector
