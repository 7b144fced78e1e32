#include "CoreContents.h"

#include "corpse/CorpseSnapshot.h"

#include <algorithm>
#include <cstring>

namespace Zor::Inspector {

namespace {

// When the process has gone since the snapshot, what the corpse itself knows still names it.
zor_linux_process_info_t identityFromCorpse(pid_t pid, const Vector<Corpse::Thread>& threads)
{
    zor_linux_process_info_t info {};
    info.pid = pid;
    for (const Corpse::Thread& thread : threads) {
        if (thread.id() == static_cast<uint64_t>(pid))
            std::memcpy(info.command, thread.name().data(), std::min(thread.name().size(), sizeof info.command - 1));
    }
    return info;
}

} // namespace

std::optional<CoreContents> CoreContents::gather(Corpse::Snapshot& snapshot, std::string& error)
{
    const mach_port_t corpse = snapshot.corpsePort();
    const pid_t pid = snapshot.process()->pid();
    CoreContents contents;
    contents.pageSize = Corpse::Memory::pageSize();

    const Vector<Corpse::Thread>& threads = snapshot.threads();
    for (const Corpse::Thread& thread : threads) {
        CoreThread core { thread.id(), thread.userTime(), thread.systemTime(), {} };
        if (zor_linux_corpse_thread_registers(corpse, thread.id(), &core.registers) != KERN_SUCCESS) {
            error = "the registers of thread " + std::to_string(thread.id()) + " are not in the snapshot";
            return std::nullopt;
        }
        contents.threads.push_back(core);
    }
    if (contents.threads.empty()) {
        error = "the snapshot has no threads";
        return std::nullopt;
    }
    // A debugger takes the first thread of a core for the one that was current.
    std::stable_partition(contents.threads.begin(), contents.threads.end(),
        [pid](const CoreThread& thread) { return thread.id == static_cast<uint64_t>(pid); });

    contents.regions = RegionMap::all(corpse);
    if (contents.regions.empty()) {
        error = "the snapshot has no regions";
        return std::nullopt;
    }

    mach_msg_type_number_t words = 0;
    if (zor_linux_corpse_auxv(corpse, nullptr, &words) != KERN_SUCCESS) {
        error = "the snapshot has no auxiliary vector";
        return std::nullopt;
    }
    contents.auxv.resize(words);
    if (words && zor_linux_corpse_auxv(corpse, contents.auxv.data(), &words) != KERN_SUCCESS) {
        error = "the snapshot has no auxiliary vector";
        return std::nullopt;
    }

    if (zor_linux_task_process_info(snapshot.process()->taskPort(), &contents.process) != KERN_SUCCESS)
        contents.process = identityFromCorpse(pid, threads);
    return contents;
}

} // namespace Zor::Inspector
