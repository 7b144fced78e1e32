// The bytes of an x86-64 signal frame, as the kernel lays one out on a thread's stack to run a handler: the
// return address (the C library's restorer, which calls rt_sigreturn), the ucontext with the registers, signal
// mask and extended state to go back to, and the siginfo. rt_sigreturn reads it from the stack pointer and gives
// the thread those registers, whoever put the frame there.
#pragma once

#include "KernelSignalFrame.h"

#include <cstddef>
#include <cstdint>
#include <sys/user.h>
#include <span>

namespace Zor::Linux {

struct SignalFrameContents {
    uint64_t restorer { 0 };
    user_regs_struct registers {};
    uint64_t signalMask { 0 };
    // The thread's XSAVE area as PTRACE_GETREGSET gives it (NT_X86_XSTATE); empty: the frame resets the
    // floating-point state instead.
    std::span<const uint8_t> extendedState;
};

class SignalFrame {
public:
    static constexpr size_t size = sizeof(KernelSignalFrame::Frame);
    // Where rt_sigreturn finds the register the first argument of a call goes in, and the mask.
    static constexpr size_t firstArgumentOffset = offsetof(KernelSignalFrame::Frame, context)
        + offsetof(KernelSignalFrame::Ucontext, registers) + offsetof(KernelSignalFrame::Sigcontext, rdi);
    static constexpr size_t signalMaskOffset
        = offsetof(KernelSignalFrame::Frame, context) + offsetof(KernelSignalFrame::Ucontext, signalMask);

    // Room the extended state takes beside a frame: its own bytes up to the last component in use, the closing
    // magic word, and 64-byte alignment.
    static size_t extendedStateRoom(std::span<const uint8_t> state);

    // Writes the frame at frame (size bytes) and the extended state, if any, at state (extendedStateRoom bytes),
    // which will be found at stateAddress, 64-byte aligned. False when the extended state is not one the kernel
    // would take back whole.
    static bool write(const SignalFrameContents&, uint8_t* frame, uint64_t stateAddress, uint8_t* state);
};

} // namespace Zor::Linux
