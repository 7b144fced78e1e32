/*
 * Queries the kernel layer about a snapshot, mostly through its corpse port, and turns the C
 * structures into library types. A call that does not succeed becomes an empty optional, an empty
 * vector or the end of a walk, so callers see no error codes. Nothing is cached: each query asks
 * again, and the snapshot is only referenced. The process identity and the two failure texts do
 * not use the corpse port.
 */
#include <details/SnapshotDetails.h>

#include "corpse/CorpseSnapshot.h"

#include <mach/corpse_linux.h>

#include <cstring>

namespace Zor::Corpse {

namespace {

// The first region that ends above address: the one holding it, or else the next one up.
std::optional<RegionDetails> regionEndingAbove(mach_port_t corpse, uint64_t address)
{
    zor_linux_region_t region {};
    if (zor_linux_corpse_region(corpse, address, &region) != KERN_SUCCESS)
        return std::nullopt;
    RegionDetails details;
    details.start = region.start;
    details.end = region.end;
    details.readable = region.protection & VM_PROT_READ;
    details.writable = region.protection & VM_PROT_WRITE;
    details.executable = region.protection & VM_PROT_EXECUTE;
    details.shared = region.shared;
    details.dontDump = region.dont_dump;
    details.fileBacked = region.file_backed;
    details.pathTruncated = region.path_truncated;
    details.fileDeleted = region.file_deleted;
    details.fileOffset = region.file_offset;
    details.inode = region.inode;
    details.deviceMajor = region.device_major;
    details.deviceMinor = region.device_minor;
    details.residentPages = region.resident_pages;
    details.dirtyPages = region.dirty_pages;
    // The length is bounded by the array's size, so a path that fills it with no NUL is not read
    // past its end.
    details.path.assign(region.path, ::strnlen(region.path, sizeof region.path));
    return details;
}

// A fixed field the kernel layer filled, up to its NUL or its end.
template<size_t capacity> std::string textOf(const char (&field)[capacity])
{
    return std::string(field, ::strnlen(field, capacity));
}

} // namespace

SnapshotDetails::SnapshotDetails(const Snapshot& snapshot)
    : m_snapshot(snapshot)
{
}

std::vector<RegionDetails> SnapshotDetails::regions() const
{
    std::vector<RegionDetails> regions;
    uint64_t address = 0;
    // Each query starts at the end of the last region, which is not returned again because a
    // region must end above the address. After [0x1000, 0x3000) the query is 0x3000, which finds a
    // neighbour starting there or the next region beyond a hole.
    while (auto region = regionEndingAbove(m_snapshot.corpsePort(), address)) {
        if (region->end <= address)
            break; // a walk that makes no progress would never end
        address = region->end;
        regions.push_back(std::move(*region));
    }
    return regions;
}

std::optional<RegionDetails> SnapshotDetails::regionHolding(uint64_t address) const
{
    auto region = regionEndingAbove(m_snapshot.corpsePort(), address);
    // An address in a hole yields the next region up: for 0x4000, a region at [0x5000, 0x6000) is
    // found but does not contain it.
    if (!region || !region->contains(address))
        return std::nullopt;
    return region;
}

std::optional<user_regs_struct> SnapshotDetails::registersOf(uint64_t threadId) const
{
    // Both are the kernel's user_regs_struct layout, word for word.
    static_assert(sizeof(zor_linux_registers_t) == sizeof(user_regs_struct));
    // The copy below moves raw bytes between the two types, so layouts that drift apart have to
    // stop the build.
    static_assert(offsetof(zor_linux_registers_t, orig_rax) == offsetof(user_regs_struct, orig_rax));
    static_assert(offsetof(zor_linux_registers_t, fs_base) == offsetof(user_regs_struct, fs_base));
    static_assert(offsetof(zor_linux_registers_t, gs) == offsetof(user_regs_struct, gs));
    zor_linux_registers_t registers {};
    if (zor_linux_corpse_thread_registers(m_snapshot.corpsePort(), threadId, &registers) != KERN_SUCCESS)
        return std::nullopt;
    user_regs_struct result {};
    std::memcpy(&result, &registers, sizeof result);
    return result;
}

std::optional<std::vector<uint8_t>> SnapshotDetails::extendedStateOf(uint64_t threadId) const
{
    const mach_port_t corpse = m_snapshot.corpsePort();
    mach_msg_type_number_t size = 0;
    // With no buffer the call is used to learn the size. The second call passes that size back and
    // must report the same one, or the state is dropped. A size of 0 skips it and returns an empty
    // vector, which differs from no value.
    if (zor_linux_corpse_thread_extended_state(corpse, threadId, nullptr, &size) != KERN_SUCCESS)
        return std::nullopt;
    std::vector<uint8_t> state(size);
    if (size
        && (zor_linux_corpse_thread_extended_state(corpse, threadId, state.data(), &size) != KERN_SUCCESS
            || size != state.size()))
        return std::nullopt;
    return state;
}

std::vector<uint64_t> SnapshotDetails::auxiliaryVector() const
{
    const mach_port_t corpse = m_snapshot.corpsePort();
    mach_msg_type_number_t words = 0;
    // The same two steps as for the extended state, but counted in 64-bit words; failure and an
    // absent vector both come back empty.
    if (zor_linux_corpse_auxv(corpse, nullptr, &words) != KERN_SUCCESS)
        return {};
    std::vector<uint64_t> auxv(words);
    if (words && (zor_linux_corpse_auxv(corpse, auxv.data(), &words) != KERN_SUCCESS || words != auxv.size()))
        return {};
    return auxv;
}

std::optional<uint64_t> SnapshotDetails::pauseNanoseconds() const
{
    uint64_t nanoseconds = 0;
    if (zor_linux_corpse_pause_time(m_snapshot.corpsePort(), &nanoseconds) != KERN_SUCCESS)
        return std::nullopt;
    return nanoseconds;
}

std::optional<uint64_t> SnapshotDetails::cloneNanoseconds() const
{
    uint64_t nanoseconds = 0;
    if (zor_linux_corpse_clone_time(m_snapshot.corpsePort(), &nanoseconds) != KERN_SUCCESS)
        return std::nullopt;
    return nanoseconds;
}

std::optional<ProcessIdentity> SnapshotDetails::processIdentity() const
{
    zor_linux_process_info_t info {};
    // Asks through the process's task port, so the answer is about the process itself and not its
    // frozen copy.
    if (zor_linux_task_process_info(m_snapshot.process()->taskPort(), &info) != KERN_SUCCESS)
        return std::nullopt;
    // Filled by position, so the order must follow the fields of ProcessIdentity.
    return ProcessIdentity { info.pid, info.parent_pid, info.process_group, info.session, info.uid, info.gid, info.nice,
        info.kernel_flags, info.state, textOf(info.command), textOf(info.arguments) };
}

std::optional<pid_t> SnapshotDetails::corpsePid() const
{
    pid_t pid = 0;
    if (zor_linux_corpse_pid(m_snapshot.corpsePort(), &pid) != KERN_SUCCESS)
        return std::nullopt;
    return pid;
}

std::optional<std::string> SnapshotDetails::traceRefusalReason(pid_t pid)
{
    char reason[512];
    if (!zor_linux_trace_refusal_reason(pid, reason, sizeof reason))
        return std::nullopt;
    return textOf(reason);
}

std::optional<std::string> SnapshotDetails::snapshotFailureReason(const Process& process)
{
    char reason[512];
    // The attachment test comes first, so that the task port is not queried for a process that is
    // not attached.
    if (!process.isAttached() || !zor_linux_task_corpse_failure(process.taskPort(), reason, sizeof reason))
        return std::nullopt;
    return textOf(reason);
}

} // namespace Zor::Corpse
