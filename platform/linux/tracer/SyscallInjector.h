// Runs system calls inside a thread that the tracer holds stopped, through a syscall instruction of the target's
// own, and gives the thread its own state back exactly. README.md in this folder has the states a thread goes
// through and what a tracer that dies in each leaves.
#pragma once

#include "CorpseRecords.h"
#include "PendingClone.h"
#include "PtraceSession.h"
#include "ReturnFrames.h"
#include "ThreadHome.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <sys/user.h>
#include <span>

namespace Zor::Linux {

struct SyscallRequest {
    long number { 0 };
    uint64_t arguments[6] {};
};

class SyscallInjector {
public:
    // With code usable, a call into a thread of the target goes through ReturnFrames: should the tracer die
    // meanwhile, the thread takes back its own registers and runs on. A parked corpse (InjectionSite::parked) runs
    // its calls at the parking loop's syscall instruction and sleeps on in the loop. Otherwise (no room on its stack,
    // code not found, a shadow stack, or a corpse not parked yet), it carries PTRACE_O_EXITKILL while its registers
    // are not its own, so that it dies rather than run stray code if the tracer does. With by, each wait for a
    // call's end ends by then too (TimeLimits.h).
    SyscallInjector(PtraceSession&, uint64_t syscallInstruction, ReturnCode code = {},
        std::optional<Deadline> by = std::nullopt);

    // Any call but a clone. Afterwards the thread has its own state back and is held where the call ended, where it
    // can take another call. A signal that comes first is delivered with the thread's own registers and the call
    // is tried again; *registers then holds the registers it has after that (at a site that refuses signals, the
    // call fails). blockSignals must be false for a thread inside a call that swaps its signal mask: ptrace cannot
    // put back the mask such a call keeps aside.
    // atEntry, when given, runs once the thread is stopped at the call's entry, before the call runs: what it does
    // is followed by the call whether or not the tracer lives from then on.
    bool run(const InjectionSite&, const SyscallRequest&, long& result, CorpseError&,
        const std::function<void()>& atEntry = {});
    // A clone with these flags, as run makes a call; the frames give it the child's stack and pid slot.
    PendingClone clone(const InjectionSite&, uint64_t flags, CorpseError&);
    // For a thread that runs on: stops it again on its way out of the last call, in an interrupt stop, so that
    // when it is detached the kernel restarts whatever it was doing, from its own registers.
    bool settle(const InjectionSite&, CorpseError&);

    // How long the last call that finished took in the kernel, from its entry to its exit as the tracer saw them:
    // for a clone, what the target's own fork() costs, plus a stop or two.
    uint64_t callNanoseconds() const { return m_callNanoseconds; }

private:
    friend class PendingClone;
    enum class Attempt { Finished, SignalFirst, Failed };
    // The call made until it finishes, the attempts a signal cuts short tried again, with home saved first and
    // put back at the end. A clone that made a child leaves the thread in the call (stayedInCall), home untouched.
    bool call(ThreadHome&, const SyscallRequest&, bool forClone, long& result, pid_t& newChild, bool& stayedInCall,
        CorpseError&, const std::function<void()>& atEntry = {});
    Attempt attempt(ThreadHome&, const SyscallRequest&, bool framed, long& result, pid_t& newChild, int& signal,
        CorpseError&, const std::function<void()>& atEntry);
    bool placeFrames(ThreadHome&, bool forClone, bool windBack);
    bool putBack(ThreadHome&, CorpseError&);
    bool settle(ThreadHome&, int deliver, CorpseError&);

    PtraceSession& m_session;
    uint64_t m_syscallInstruction;
    ReturnCode m_code;
    std::optional<Deadline> m_by;
    uint64_t m_callNanoseconds { 0 };
};

} // namespace Zor::Linux
