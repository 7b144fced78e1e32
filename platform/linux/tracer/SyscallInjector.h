// Runs one system call inside a thread that the tracer holds stopped, through a syscall instruction of the
// target's own, and gives the thread its registers back exactly.
#pragma once

#include "LinuxCorpse.h"
#include "PtraceSession.h"

#include <cstdint>
#include <sys/user.h>

namespace Zor::Linux {

struct SyscallRequest {
    long number { 0 };
    uint64_t arguments[6] {};
};

class SyscallInjector {
public:
    SyscallInjector(PtraceSession&, uint64_t syscallInstruction);

    // The thread must be held in an interrupt or group stop, with ownRegisters its registers. While its
    // registers are not its own it carries PTRACE_O_EXITKILL, so that it dies rather than run stray code if the
    // tracer does. Afterwards it is held in an interrupt stop again, so that the kernel restarts whatever the
    // thread was doing when it is detached. A signal that comes first is delivered with the thread's own
    // registers and the call is tried again; ownRegisters then holds the registers the thread has after that.
    // blockSignals keeps signals pending for the length of the call (a clone fails while one is pending); it must be
    // false for a thread inside a call that swaps its signal mask, whose saved mask ptrace cannot put back.
    bool run(pid_t tid, long normalOptions, bool blockSignals, user_regs_struct& ownRegisters, const SyscallRequest&,
        long& result, pid_t& newChild, CorpseError&);

private:
    enum class Attempt { Finished, SignalFirst, Failed };
    Attempt attempt(pid_t tid, const SyscallRequest&, const user_regs_struct& own, long& result, pid_t& newChild,
        int& signal, CorpseError&);
    bool settle(pid_t tid, long normalOptions, user_regs_struct& own, int deliver, CorpseError&);

    PtraceSession& m_session;
    uint64_t m_syscallInstruction;
};

} // namespace Zor::Linux
