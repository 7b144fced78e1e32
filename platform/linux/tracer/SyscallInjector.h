// Runs one system call inside a thread that the tracer holds stopped, through a syscall instruction of the
// target's own, and gives the thread its registers back exactly.
#pragma once

#include "CorpseRecords.h"
#include "PtraceSession.h"

#include <cstdint>
#include <sys/user.h>

namespace Zor::Linux {

struct SyscallRequest {
    long number { 0 };
    uint64_t arguments[6] {};
};

// Where a call is injected: a thread held in a ptrace stop, with its own registers.
struct InjectionSite {
    pid_t tid { 0 };
    long normalOptions { 0 };  // its ptrace options outside the call
    bool blockSignals { false }; // keep signals pending for the length of the call (a clone fails while one is)
    user_regs_struct* registers { nullptr };
};

class SyscallInjector {
public:
    SyscallInjector(PtraceSession&, uint64_t syscallInstruction);

    // While the thread's registers are not its own it carries PTRACE_O_EXITKILL, so that it dies rather than run
    // stray code if the tracer does. Afterwards it has its registers back and is held where the call ended, where
    // it can take another call. A signal that comes first is delivered with the thread's own registers and the
    // call is tried again; *registers then holds the registers it has after that. blockSignals must be false for
    // a thread inside a call that swaps its signal mask: ptrace cannot put back the mask such a call keeps aside.
    bool run(const InjectionSite&, const SyscallRequest&, long& result, pid_t& newChild, CorpseError&);
    // For a thread that runs on: stops it again on its way out of the last call, in an interrupt stop, so that
    // when it is detached the kernel restarts whatever it was doing, from its own registers.
    bool settle(const InjectionSite&, CorpseError&);

    // How long the last call that finished took in the kernel, from its entry to its exit as the tracer saw them:
    // for a clone, what the target's own fork() costs, plus a stop or two.
    uint64_t callNanoseconds() const { return m_callNanoseconds; }

private:
    enum class Attempt { Finished, SignalFirst, Failed };
    Attempt attempt(pid_t tid, const SyscallRequest&, const user_regs_struct& own, long& result, pid_t& newChild,
        int& signal, CorpseError&);
    bool putBack(const InjectionSite&, CorpseError&);
    bool settle(const InjectionSite&, int deliver, CorpseError&);

    PtraceSession& m_session;
    uint64_t m_syscallInstruction;
    uint64_t m_callNanoseconds { 0 };
};

} // namespace Zor::Linux
