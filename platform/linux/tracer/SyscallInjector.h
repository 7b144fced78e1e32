// Runs one system call inside a thread that the tracer holds stopped, through a syscall instruction of the
// target's own, and gives the thread its registers back exactly.
#pragma once

#include "CorpseRecords.h"
#include "PtraceSession.h"
#include "ReturnFrames.h"

#include <cstdint>
#include <optional>
#include <sys/user.h>
#include <span>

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
    // Its XSAVE area, for the frame it would go back through without us.
    std::span<const uint8_t> extendedState;
    // It was stopped in a call that fails with EINTR after any stop, and is let go wound back.
    bool windBack { false };
    // A corpse's thread, which blocks every signal: one that comes anyway is one the kernel forced on it (a fault on
    // its way back to user mode), and delivering it would end the process, dumping its memory where the target
    // dumps its own. The call fails instead, the signal never delivered, the thread held where it stopped.
    bool refusesSignals { false };
};

class SyscallInjector {
public:
    // With code usable, a call into a thread of the target goes through ReturnFrames: should the tracer die
    // meanwhile, the thread takes back its own registers and runs on. Without (no room on its stack, code not
    // found, a shadow stack, or a thread of a corpse), it carries PTRACE_O_EXITKILL while its registers are not its
    // own, so that it dies rather than run stray code if the tracer does.
    SyscallInjector(PtraceSession&, uint64_t syscallInstruction, ReturnCode code = {});

    // Afterwards it has its registers back and is held where the call ended, where it can take another call. A
    // signal that comes first is delivered with the thread's own registers and the call is tried again; *registers
    // then holds the registers it has after that (at a site that refuses signals, the call fails). blockSignals must be false for a thread inside a call that swaps
    // its signal mask: ptrace cannot put back the mask such a call keeps aside. A clone (SYS_clone) gets the
    // child's stack and pid slot from the frames, and stays in the call when it has made a child, for the caller
    // to say where the child is before the thread gives up the frames that would reap it: then finishCall.
    bool run(const InjectionSite&, const SyscallRequest&, long& result, pid_t& newChild, CorpseError&);
    bool finishCall(const InjectionSite&, CorpseError&);
    // The frames' bytes put back in a clone that copied them.
    void giveBackIn(pid_t clone) const { m_frames.giveBackInClone(clone); }
    // For a thread that runs on: stops it again on its way out of the last call, in an interrupt stop, so that
    // when it is detached the kernel restarts whatever it was doing, from its own registers.
    bool settle(const InjectionSite&, CorpseError&);

    // How long the last call that finished took in the kernel, from its entry to its exit as the tracer saw them:
    // for a clone, what the target's own fork() costs, plus a stop or two.
    uint64_t callNanoseconds() const { return m_callNanoseconds; }

private:
    enum class Attempt { Finished, SignalFirst, Failed };
    Attempt attempt(const InjectionSite&, const SyscallRequest&, bool framed, long& result, pid_t& newChild,
        int& signal, CorpseError&);
    bool placeFrames(const InjectionSite&, const SyscallRequest&, bool windBack, uint64_t signalMask);
    bool putBack(const InjectionSite&, CorpseError&);
    bool settle(const InjectionSite&, int deliver, CorpseError&);

    PtraceSession& m_session;
    uint64_t m_syscallInstruction;
    ReturnCode m_code;
    ReturnFrames m_frames;
    bool m_inCall { false };
    std::optional<uint64_t> m_maskToRestore;
    uint64_t m_callNanoseconds { 0 };
};

} // namespace Zor::Linux
