// The threads of a corpse, as the freeze recorded them.
#include "CorpsePort.h"
#include "KernelArray.h"
#include "PortNameSpace.h"

#include <mach/task.h>
#include <mach/thread_act.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

using Zor::Mach::CorpsePort;
namespace KernelArray = Zor::Mach::KernelArray;
using Zor::Mach::PortNameSpace;
using Zor::Mach::PortObject;
using Zor::Mach::ThreadPort;
namespace Linux = Zor::Linux;

namespace {

// The letters are those Linux shows as a process state in /proc.
integer_t runStateOf(char state)
{
    switch (state) {
    case 'R':
        return TH_STATE_RUNNING;
    case 'D':
        return TH_STATE_UNINTERRUPTIBLE;
    // T is stopped by a signal, t is stopped by a tracer.
    case 'T':
    case 't':
        return TH_STATE_STOPPED;
    case 'Z':
    case 'X':
        return TH_STATE_HALTED;
    default: // S sleeping, I idle, and anything newer
        return TH_STATE_WAITING;
    }
}

// Splits a total into whole seconds and the rest: 2500000 becomes 2 seconds and 500000
// microseconds.
time_value_t timeValueOf(uint64_t microseconds)
{
    // The cap keeps the narrowing to a signed 32-bit integer from turning a huge total negative.
    uint64_t seconds = std::min<uint64_t>(microseconds / 1000000, INT_MAX);
    return { static_cast<integer_t>(seconds), static_cast<integer_t>(microseconds % 1000000) };
}

// Counts are in natural_t words, not bytes. A buffer that is too small is refused with nothing
// written; a larger one is accepted, and count is lowered to the words filled in.
template<typename Info> kern_return_t copyOut(const Info& data, thread_info_t out, mach_msg_type_number_t* count)
{
    constexpr auto words = static_cast<mach_msg_type_number_t>(sizeof(Info) / sizeof(natural_t));
    if (*count < words)
        return KERN_INVALID_ARGUMENT;
    std::memcpy(out, &data, sizeof data);
    *count = words;
    return KERN_SUCCESS;
}

} // namespace

// Names every thread of the corpse, in the order of its thread list, through a port that is looked
// up or made on the spot. A name that exists but is no corpse gives KERN_NOT_SUPPORTED, an unknown
// one KERN_INVALID_ARGUMENT.
extern "C" kern_return_t task_threads(task_inspect_t target_task, thread_act_array_t* act_list,
    mach_msg_type_number_t* act_listCnt)
{
    if (!act_list || !act_listCnt)
        return KERN_INVALID_ARGUMENT;
    auto& space = PortNameSpace::shared();
    auto corpse = space.lookUpAs<CorpsePort>(target_task);
    if (!corpse)
        return space.lookUp(target_task) ? KERN_NOT_SUPPORTED : KERN_INVALID_ARGUMENT;
    // Borrowed from the port, which the local corpse pointer keeps alive for the whole call.
    const Linux::FrozenClone& frozen = corpse->corpse();
    std::vector<thread_act_t> threads;
    threads.reserve(frozen.threads().size());
    for (size_t index = 0; index < frozen.threads().size(); ++index) {
        // One send right per thread: asked twice, the same thread comes back under the same name.
        threads.push_back(space.insertUnlessPresent(
            [&frozen, index](const PortObject& object) {
                // The search meets ports of other kinds as well; the cast gives null for those,
                // and they do not match. A thread is matched by the identity of its frozen copy
                // and its index, so the same index in another corpse is a different thread.
                auto thread = dynamic_cast<const ThreadPort*>(&object);
                return thread && thread->isThreadOf(frozen, index);
            },
            [&corpse, index] { return std::make_shared<ThreadPort>(corpse->sharedCorpse(), index); }));
    }
    thread_act_t* array = nullptr;
    // On failure the caller never learns the names, so the rights taken in the loop have to be
    // given back here. The out parameters are written only after this has succeeded.
    if (kern_return_t result = KernelArray::handOut<thread_act_t>(threads, array); result != KERN_SUCCESS) {
        for (thread_act_t thread : threads)
            space.deallocate(thread);
        return result;
    }
    *act_list = array;
    *act_listCnt = static_cast<mach_msg_type_number_t>(threads.size());
    return KERN_SUCCESS;
}

// Linux gives no scheduling usage, priorities or suspend counts of a frozen thread: those are 0, and the
// policy is time sharing. thread_handle is the thread pointer (fs base), which is the pthread_t on glibc.
extern "C" kern_return_t thread_info(thread_inspect_t target_act, thread_flavor_t flavor,
    thread_info_t thread_info_out, mach_msg_type_number_t* thread_info_outCnt)
{
    if (!thread_info_out || !thread_info_outCnt)
        return KERN_INVALID_ARGUMENT;
    // Only threads of a corpse are found here; any other name is an invalid argument.
    auto port = PortNameSpace::shared().lookUpAs<ThreadPort>(target_act);
    if (!port)
        return KERN_INVALID_ARGUMENT;
    const Linux::CorpseThread& thread = port->thread();
    switch (flavor) {
    case THREAD_IDENTIFIER_INFO: {
        thread_identifier_info_data_t info {};
        // The Linux thread id, the same number that the zor_linux_corpse_thread calls take to find
        // a thread.
        info.thread_id = static_cast<uint64_t>(thread.tid);
        info.thread_handle = thread.registers.fs_base;
        return copyOut(info, thread_info_out, thread_info_outCnt);
    }
    case THREAD_BASIC_INFO: {
        thread_basic_info_data_t info {};
        // Here the times are split into seconds and microseconds; THREAD_EXTENDED_INFO gives the
        // same totals as one number each.
        info.user_time = timeValueOf(thread.userTimeMicroseconds);
        info.system_time = timeValueOf(thread.systemTimeMicroseconds);
        info.policy = POLICY_TIMESHARE;
        info.run_state = runStateOf(thread.state);
        return copyOut(info, thread_info_out, thread_info_outCnt);
    }
    case THREAD_EXTENDED_INFO: {
        thread_extended_info_data_t info {};
        // From microseconds to nanoseconds: 1500 becomes 1500000.
        info.pth_user_time = thread.userTimeMicroseconds * 1000;
        info.pth_system_time = thread.systemTimeMicroseconds * 1000;
        info.pth_policy = POLICY_TIMESHARE;
        info.pth_run_state = runStateOf(thread.state);
        // A longer name is cut to leave one byte, which the zeroed structure keeps as the
        // terminator.
        std::memcpy(info.pth_name, thread.name.data(), std::min(thread.name.size(), sizeof info.pth_name - 1));
        return copyOut(info, thread_info_out, thread_info_outCnt);
    }
    default:
        return KERN_INVALID_ARGUMENT;
    }
}

// Only x86_THREAD_STATE64: the segment registers are the selectors, as Mach gives them.
extern "C" kern_return_t thread_get_state(thread_read_t target_act, thread_state_flavor_t flavor,
    thread_state_t old_state, mach_msg_type_number_t* old_stateCnt)
{
    if (!old_state || !old_stateCnt)
        return KERN_INVALID_ARGUMENT;
    auto port = PortNameSpace::shared().lookUpAs<ThreadPort>(target_act);
    if (!port)
        return KERN_INVALID_ARGUMENT;
    // The capacity is in words and is checked before anything is written, so the copy at the end
    // always fits.
    if (flavor != x86_THREAD_STATE64 || *old_stateCnt < x86_THREAD_STATE64_COUNT)
        return KERN_INVALID_ARGUMENT;
    const user_regs_struct& r = port->thread().registers;
    x86_thread_state64_t state {};
    state.__rax = r.rax;
    state.__rbx = r.rbx;
    state.__rcx = r.rcx;
    state.__rdx = r.rdx;
    state.__rdi = r.rdi;
    state.__rsi = r.rsi;
    state.__rbp = r.rbp;
    state.__rsp = r.rsp;
    state.__r8 = r.r8;
    state.__r9 = r.r9;
    state.__r10 = r.r10;
    state.__r11 = r.r11;
    state.__r12 = r.r12;
    state.__r13 = r.r13;
    state.__r14 = r.r14;
    state.__r15 = r.r15;
    state.__rip = r.rip;
    state.__rflags = r.eflags;
    // The Mach structure has room for these three selectors only. The base address behind fs is
    // not among them; thread_info gives it as thread_handle.
    state.__cs = r.cs;
    state.__fs = r.fs;
    state.__gs = r.gs;
    // Filled in a local and copied as bytes, since the caller's buffer is typed as plain words.
    std::memcpy(old_state, &state, sizeof state);
    *old_stateCnt = x86_THREAD_STATE64_COUNT;
    return KERN_SUCCESS;
}
