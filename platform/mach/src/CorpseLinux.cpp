// The Linux-only questions about a corpse (mach/corpse_linux.h), answered from the same frozen copy as the
// Mach calls.
#include "CorpsePort.h"
#include "PortNameSpace.h"
#include "VmaProtection.h"

#include <mach/corpse_linux.h>

#include <algorithm>
#include <cstring>

using Zor::Mach::CorpsePort;
using Zor::Mach::PortNameSpace;
namespace Linux = Zor::Linux;

namespace {

std::shared_ptr<CorpsePort> corpseNamed(mach_port_t name)
{
    return PortNameSpace::shared().lookUpAs<CorpsePort>(name);
}

const Linux::CorpseThread* threadNamed(const CorpsePort& port, uint64_t threadId)
{
    const auto& threads = port.corpse().threads();
    auto thread = std::find_if(threads.begin(), threads.end(),
        [threadId](const Linux::CorpseThread& candidate) { return static_cast<uint64_t>(candidate.tid) == threadId; });
    return thread == threads.end() ? nullptr : &*thread;
}

} // namespace

extern "C" kern_return_t zor_linux_corpse_region(mach_port_t corpse, mach_vm_address_t address,
    zor_linux_region_t* region)
{
    if (!region)
        return KERN_INVALID_ARGUMENT;
    auto port = corpseNamed(corpse);
    if (!port)
        return KERN_INVALID_ARGUMENT;
    const Linux::Vma* vma = port->vmaEndingAbove(address);
    if (!vma)
        return KERN_INVALID_ADDRESS;
    *region = {};
    region->start = vma->start;
    region->end = vma->end;
    region->protection = Zor::Mach::protectionOf(*vma);
    region->shared = vma->shared;
    region->dont_dump = vma->dontDump;
    region->file_backed = vma->inode != 0;
    region->file_deleted = vma->deleted;
    region->file_offset = vma->fileOffset;
    region->inode = vma->inode;
    region->device_major = vma->deviceMajor;
    region->device_minor = vma->deviceMinor;
    region->resident_pages = vma->residentPages;
    region->dirty_pages = vma->dirtyPages;
    size_t kept = std::min(vma->path.size(), sizeof region->path - 1);
    std::memcpy(region->path, vma->path.data(), kept);
    region->path_truncated = kept < vma->path.size();
    return KERN_SUCCESS;
}

extern "C" kern_return_t zor_linux_corpse_thread_registers(mach_port_t corpse, uint64_t thread_id,
    zor_linux_registers_t* registers)
{
    if (!registers)
        return KERN_INVALID_ARGUMENT;
    auto port = corpseNamed(corpse);
    const Linux::CorpseThread* thread = port ? threadNamed(*port, thread_id) : nullptr;
    if (!thread)
        return KERN_INVALID_ARGUMENT;
    // Both are the kernel's user_regs_struct layout, word for word.
    static_assert(sizeof(zor_linux_registers_t) == sizeof(user_regs_struct));
    static_assert(offsetof(zor_linux_registers_t, orig_rax) == offsetof(user_regs_struct, orig_rax));
    static_assert(offsetof(zor_linux_registers_t, fs_base) == offsetof(user_regs_struct, fs_base));
    static_assert(offsetof(zor_linux_registers_t, gs) == offsetof(user_regs_struct, gs));
    std::memcpy(registers, &thread->registers, sizeof *registers);
    return KERN_SUCCESS;
}

extern "C" kern_return_t zor_linux_corpse_thread_extended_state(mach_port_t corpse, uint64_t thread_id,
    uint8_t* bytes, mach_msg_type_number_t* size)
{
    if (!size)
        return KERN_INVALID_ARGUMENT;
    auto port = corpseNamed(corpse);
    const Linux::CorpseThread* thread = port ? threadNamed(*port, thread_id) : nullptr;
    if (!thread)
        return KERN_INVALID_ARGUMENT;
    const std::vector<uint8_t>& state = thread->extendedState;
    const mach_msg_type_number_t capacity = *size;
    *size = static_cast<mach_msg_type_number_t>(state.size());
    if (bytes && capacity >= state.size())
        std::copy(state.begin(), state.end(), bytes);
    return KERN_SUCCESS;
}

extern "C" kern_return_t zor_linux_corpse_auxv(mach_port_t corpse, uint64_t* words, mach_msg_type_number_t* count)
{
    if (!count)
        return KERN_INVALID_ARGUMENT;
    auto port = corpseNamed(corpse);
    if (!port)
        return KERN_INVALID_ARGUMENT;
    const std::vector<uint64_t>& auxv = port->corpse().auxv();
    const mach_msg_type_number_t capacity = *count;
    *count = static_cast<mach_msg_type_number_t>(auxv.size());
    if (words && capacity >= auxv.size())
        std::copy(auxv.begin(), auxv.end(), words);
    return KERN_SUCCESS;
}

extern "C" kern_return_t zor_linux_corpse_pause_time(mach_port_t corpse, uint64_t* nanoseconds)
{
    if (!nanoseconds)
        return KERN_INVALID_ARGUMENT;
    auto port = corpseNamed(corpse);
    if (!port)
        return KERN_INVALID_ARGUMENT;
    *nanoseconds = port->corpse().pauseNanoseconds();
    return KERN_SUCCESS;
}

extern "C" kern_return_t zor_linux_corpse_clone_time(mach_port_t corpse, uint64_t* nanoseconds)
{
    if (!nanoseconds)
        return KERN_INVALID_ARGUMENT;
    auto port = corpseNamed(corpse);
    if (!port)
        return KERN_INVALID_ARGUMENT;
    *nanoseconds = port->corpse().cloneNanoseconds();
    return KERN_SUCCESS;
}

extern "C" kern_return_t zor_linux_corpse_pid(mach_port_t corpse, pid_t* pid)
{
    if (!pid)
        return KERN_INVALID_ARGUMENT;
    auto port = corpseNamed(corpse);
    if (!port)
        return KERN_INVALID_ARGUMENT;
    *pid = port->corpse().corpsePid();
    return KERN_SUCCESS;
}
