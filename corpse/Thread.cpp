/*
 * Lists the threads of a corpse with their identity, name, run state, times and, where the
 * registers can be read, the stack pointer and the region around it. The kernel hands over one
 * port per thread; each port fills one Thread, first through readInfo and then through a register
 * read, and all are released at the end. A thread that answers only in part stays in the list with
 * the other fields unset, and register failures are counted and reported once for the whole list.
 */
#include "corpse/Thread.h"

#include "corpse/CorpseSnapshot.h"
#include "corpse/Error.h"

#include <mach/mach.h>
#include <mach/mach_vm.h>

namespace Zor::Corpse {

static int64_t microseconds(const time_value_t& time)
{
    // Widened before the multiplication, since the seconds are a 32-bit integer and the product
    // would overflow from 2148 seconds on. Two seconds and 500 microseconds give 2000500.
    return static_cast<int64_t>(time.seconds) * 1000000 + time.microseconds;
}

const char* Thread::runStateDescription() const
{
    switch (m_runState) {
    case TH_STATE_RUNNING:
        return "running";
    case TH_STATE_STOPPED:
        return "stopped";
    case TH_STATE_WAITING:
        return "waiting";
    case TH_STATE_UNINTERRUPTIBLE:
        return "uninterruptible";
    case TH_STATE_HALTED:
        return "halted";
    default:
        return "unknown";
    }
}

// Each flavour stands alone: one the kernel refuses leaves only its own fields unset.
void Thread::readInfo(mach_port_t thread)
{
    thread_identifier_info_data_t identifier { };
    // The count goes in as the room in the buffer and comes back as what the kernel filled, so it
    // is set anew before each call.
    mach_msg_type_number_t count = THREAD_IDENTIFIER_INFO_COUNT;
    if (thread_info(thread, THREAD_IDENTIFIER_INFO, reinterpret_cast<thread_info_t>(&identifier), &count) == KERN_SUCCESS)
        m_id = identifier.thread_id;

    thread_basic_info_data_t basic { };
    count = THREAD_BASIC_INFO_COUNT;
    if (thread_info(thread, THREAD_BASIC_INFO, reinterpret_cast<thread_info_t>(&basic), &count) == KERN_SUCCESS) {
        m_runState = basic.run_state;
        m_suspendCount = basic.suspend_count;
        m_userTime = microseconds(basic.user_time);
        m_systemTime = microseconds(basic.system_time);
    }

    thread_extended_info_data_t extended { };
    count = THREAD_EXTENDED_INFO_COUNT;
    if (thread_info(thread, THREAD_EXTENDED_INFO, reinterpret_cast<thread_info_t>(&extended), &count) == KERN_SUCCESS) {
        // The name is read as a C string below, so the last byte is forced to NUL in case the name
        // fills the array.
        extended.pth_name[sizeof(extended.pth_name) - 1] = 0;
        m_name = extended.pth_name;
    }
}

Vector<Thread> Thread::collect(const Snapshot& snapshot)
{
    Vector<Thread> threads;
    if (!snapshot.isValid()) {
        Error::report("Cannot read threads from an invalid snapshot");
        return threads;
    }

    // A valid snapshot was made from an attached process.
    const Process& process = *snapshot.process();
    const mach_port_t corpse = snapshot.corpsePort();
    thread_act_array_t list = nullptr;
    mach_msg_type_number_t count = 0;
    kern_return_t result = task_threads(corpse, &list, &count);
    if (result != KERN_SUCCESS) {
        Error::report("Could not read the thread list for pid %d: %s (0x%x)", process.pid(), mach_error_string(result),
            static_cast<unsigned>(result));
        return threads;
    }
    threads.reserveCapacity(count);

    // Translated thread state describes the translator, not the program.
    const bool translated = process.isTranslated();
    // Reported once, before the loop. The threads are still listed with their names, states and
    // times, but without stack pointers or regions.
    if (translated) {
        Error::report("Thread stacks for pid %d are not available: the process runs under Rosetta translation, whose "
                      "thread state does not describe the program", process.pid());
    }

    unsigned stateFailures = 0;
    for (mach_msg_type_number_t i = 0; i < count; ++i) {
        Thread thread;
        thread.readInfo(list[i]);
        if (!translated) {
            x86_thread_state64_t state { };
            mach_msg_type_number_t stateCount = x86_THREAD_STATE64_COUNT;
            if (thread_get_state(list[i], x86_THREAD_STATE64, reinterpret_cast<thread_state_t>(&state), &stateCount) == KERN_SUCCESS) {
                // The pointer is kept even when no region contains it, as when it lies in a hole;
                // only the region then stays unset.
                thread.m_stackPointer = Address(state.__rsp);
                if (auto region = Region::findContaining(corpse, thread.m_stackPointer))
                    thread.m_stackRegion = *region;
            } else
                ++stateFailures;
        }
        threads.append(std::move(thread));
    }
    if (stateFailures) {
        Error::report("Could not read the thread state of %u of %u threads in pid %d: this build cannot read the "
                      "target's architecture", stateFailures, count, process.pid());
    }

    // task_threads gave this process a reference to each thread port and a mapped array that holds
    // them. Both are ours to release, the ports first because their names are read from the array.
    // The early returns above come before there is anything to release.
    for (mach_msg_type_number_t i = 0; i < count; ++i)
        mach_port_deallocate(mach_task_self(), list[i]);
    mach_vm_deallocate(mach_task_self(), reinterpret_cast<mach_vm_address_t>(list), count * sizeof(*list));
    return threads;
}

} // namespace Zor::Corpse
