// The Linux-only questions about a corpse (mach/corpse_linux.h), answered from the same frozen copy as the
// Mach calls.
#include "CorpsePort.h"
#include "PortNameSpace.h"
#include "VmaProtection.h"

#include <mach/corpse_linux.h>

#include <algorithm>
#include <cstring>
#include <vector>

using Zor::Mach::CorpsePort;
using Zor::Mach::PortNameSpace;
namespace Linux = Zor::Linux;

namespace {

// Null both for an unknown name and for a port of another kind, which the calls below answer
// alike. The shared_ptr a call holds keeps the port, and with it the frozen copy, alive until the
// answer is written.
std::shared_ptr<CorpsePort> corpseNamed(mach_port_t name)
{
    return PortNameSpace::shared().lookUpAs<CorpsePort>(name);
}

// The result points into the corpse's own thread list, so it is good only while the caller holds
// the port. Null when no thread has that id.
const Linux::CorpseThread* threadNamed(const CorpsePort& port, uint64_t threadId)
{
    const auto& threads = port.corpse().threads();
    // The tid is widened, not the id narrowed: an id of 0x100000001 must not match thread 1.
    auto thread = std::find_if(threads.begin(), threads.end(),
        [threadId](const Linux::CorpseThread& candidate) { return static_cast<uint64_t>(candidate.tid) == threadId; });
    return thread == threads.end() ? nullptr : &*thread;
}

// A kernel array answered as the Linux calls do: the size always, the elements only where they fit, so that a
// caller can ask for the size first.
template<typename Element, typename Out>
void answerSizeFirst(const std::vector<Element>& elements, Out* out, mach_msg_type_number_t* count)
{
    // The capacity has to be read before the next line overwrites it with the full size. With room
    // for 10 and 20 elements held, the caller gets a count of 20 and no elements.
    const mach_msg_type_number_t capacity = *count;
    *count = static_cast<mach_msg_type_number_t>(elements.size());
    // Too little room is no error: the calls still return KERN_SUCCESS, so a caller has to compare
    // the returned count with its capacity before it uses the elements.
    if (out && capacity >= elements.size())
        std::copy(elements.begin(), elements.end(), out);
}

// One value the corpse holds, for a port that names one.
template<typename Value, typename Read> kern_return_t answerFromCorpse(mach_port_t corpse, Value* value, Read read)
{
    if (!value)
        return KERN_INVALID_ARGUMENT;
    // Held in a local so that the corpse outlives the read below.
    auto port = corpseNamed(corpse);
    if (!port)
        return KERN_INVALID_ARGUMENT;
    *value = read(port->corpse());
    return KERN_SUCCESS;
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
    // An address in a hole gives the next region above it, and an address equal to a region's end
    // no longer finds that region. Passing each returned end as the next address therefore walks
    // the whole map, until KERN_INVALID_ADDRESS.
    Zor::Mach::CorpsePort::KeptVma part = port->vmaEndingAbove(address);
    if (!part.vma)
        return KERN_INVALID_ADDRESS;
    const Linux::Vma* vma = part.vma;
    *region = {};
    region->start = part.start;
    region->end = part.end;
    region->protection = Zor::Mach::protectionOf(*vma);
    region->shared = vma->shared;
    region->dont_dump = vma->dontDump;
    region->file_backed = vma->inode != 0;
    region->file_deleted = vma->deleted;
    // Where the front of the VMA was given back, the offset moves on with the start: a VMA at
    // 0x1000 with file offset 0x2000, kept from 0x3000, answers 0x4000.
    region->file_offset = vma->fileOffset + (part.start - vma->start);
    region->inode = vma->inode;
    region->device_major = vma->deviceMajor;
    region->device_minor = vma->deviceMinor;
    // The page counts are those of the whole VMA, even where only a part of it is kept.
    region->resident_pages = vma->residentPages;
    region->dirty_pages = vma->dirtyPages;
    // One byte stays free for the terminator, which the clearing of *region above has already
    // written.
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
    // An unknown port and an unknown thread end in the same KERN_INVALID_ARGUMENT.
    const Linux::CorpseThread* thread = port ? threadNamed(*port, thread_id) : nullptr;
    if (!thread)
        return KERN_INVALID_ARGUMENT;
    // Both are the kernel's user_regs_struct layout, word for word.
    static_assert(sizeof(zor_linux_registers_t) == sizeof(user_regs_struct));
    // Equal sizes would not show two fields that changed places, so fields along the structure are
    // compared by offset too.
    static_assert(offsetof(zor_linux_registers_t, orig_rax) == offsetof(user_regs_struct, orig_rax));
    static_assert(offsetof(zor_linux_registers_t, fs_base) == offsetof(user_regs_struct, fs_base));
    static_assert(offsetof(zor_linux_registers_t, gs) == offsetof(user_regs_struct, gs));
    std::memcpy(registers, &thread->registers, sizeof *registers);
    return KERN_SUCCESS;
}

// A null bytes asks for the size alone; size is needed either way, as it carries the capacity in
// and the full size out.
extern "C" kern_return_t zor_linux_corpse_thread_extended_state(mach_port_t corpse, uint64_t thread_id,
    uint8_t* bytes, mach_msg_type_number_t* size)
{
    if (!size)
        return KERN_INVALID_ARGUMENT;
    auto port = corpseNamed(corpse);
    const Linux::CorpseThread* thread = port ? threadNamed(*port, thread_id) : nullptr;
    if (!thread)
        return KERN_INVALID_ARGUMENT;
    answerSizeFirst(thread->extendedState, bytes, size);
    return KERN_SUCCESS;
}

// The count is in 64-bit words, not in entries: each entry is a key word followed by a value word.
extern "C" kern_return_t zor_linux_corpse_auxv(mach_port_t corpse, uint64_t* words, mach_msg_type_number_t* count)
{
    if (!count)
        return KERN_INVALID_ARGUMENT;
    auto port = corpseNamed(corpse);
    if (!port)
        return KERN_INVALID_ARGUMENT;
    answerSizeFirst(port->corpse().auxv(), words, count);
    return KERN_SUCCESS;
}

extern "C" kern_return_t zor_linux_corpse_pause_time(mach_port_t corpse, uint64_t* nanoseconds)
{
    return answerFromCorpse(corpse, nanoseconds, [](const Linux::FrozenClone& frozen) { return frozen.pauseNanoseconds(); });
}

extern "C" kern_return_t zor_linux_corpse_clone_time(mach_port_t corpse, uint64_t* nanoseconds)
{
    return answerFromCorpse(corpse, nanoseconds, [](const Linux::FrozenClone& frozen) { return frozen.cloneNanoseconds(); });
}

extern "C" kern_return_t zor_linux_corpse_pid(mach_port_t corpse, pid_t* pid)
{
    return answerFromCorpse(corpse, pid, [](const Linux::FrozenClone& frozen) { return frozen.corpsePid(); });
}
