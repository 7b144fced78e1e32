// A thread's registration for restartable sequences (rseq), which the C library makes for every thread: an area
// in the thread's own memory (its TLS) that the kernel writes the thread's processor into, and reads the critical
// section to abort from, each time the thread goes back to user mode after it was stopped or moved. The kernel
// writes it on the way out of every call injected into a stopped thread, and an access that faults is a SIGSEGV it
// forces on the thread, which no signal mask holds back.
#pragma once

#include "SyscallInjector.h"

#include <cstdint>
#include <optional>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <vector>

namespace Zor::Linux {

class RseqRegistration {
public:
    // What the kernel holds for a traced, stopped task; nothing when the task is not registered, or when the
    // kernel cannot say (PTRACE_GET_RSEQ_CONFIGURATION came with Linux 5.13).
    static std::optional<__ptrace_rseq_configuration> configurationOf(pid_t tid);

    // The registration of a traced, stopped task, and the bytes its area holds now.
    explicit RseqRegistration(pid_t tid);

    bool registered() const { return m_configuration.has_value(); }
    // The call that ends the registration, to be run in the task itself: the kernel takes only the area, length
    // and signature it was made with.
    SyscallRequest unregistration() const;
    // Writes back the bytes the area held when this was made. The kernel writes the area on its way out of a
    // call, and once more when it ends the registration. False when there is nothing to write back or the write
    // failed.
    bool restoreArea() const;

private:
    pid_t m_tid;
    std::optional<__ptrace_rseq_configuration> m_configuration;
    std::vector<uint8_t> m_area;
};

} // namespace Zor::Linux
