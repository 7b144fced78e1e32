// What the kernel does with a system call a thread was in when it stopped, and which calls do what: the one home
// of these facts for the freeze, the injection and the frames a thread goes home through.
//
// A thread stopped inside a call has orig_rax >= 0 (the call's number). Let go, the kernel either finishes the
// call or, when a signal cut it short (rax one of the -ERESTART* codes below), restarts it: back over its
// two-byte syscall instruction with the call's number in rax again, which is what windBack does by hand.
#pragma once

#include <cstdint>
#include <sys/user.h>

namespace Zor::Linux::InterruptedCall {

constexpr uint64_t syscallInstructionLength = 2; // 0f 05

// Stopped inside a call of its own, rather than in its own code.
inline bool insideCall(const user_regs_struct& registers) { return long(registers.orig_rax) >= 0; }

// Kernel-internal results of a call that a signal cut short (ERESTARTSYS, ERESTARTNOINTR, ERESTARTNOHAND,
// ERESTART_RESTARTBLOCK); they never reach user space.
bool cutShortBySignal(long result);

// The registers with which the thread runs its call again: back over the syscall instruction, with the call
// number again.
user_regs_struct woundBack(const user_regs_struct&);

// Calls that fail with EINTR after any stop of the thread, ptrace's included, even when no handler runs and
// SA_RESTART would otherwise apply.
bool failsWithEintrAfterAnyStop(long call);

// A call that replaces the thread's signal mask while it waits keeps the thread's own mask aside, and puts it back
// only on the way out; PTRACE_SETSIGMASK would drop that.
bool swapsSignalMask(long call);

} // namespace Zor::Linux::InterruptedCall
