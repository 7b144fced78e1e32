// The kernel's ABI for a 64-bit signal frame on x86-64 (arch/x86 uapi: struct rt_sigframe, struct ucontext,
// struct sigcontext, struct _fpx_sw_bytes), written out so that none of the C library's differently sized types
// (its sigset_t is 128 bytes, the kernel's 8) stands in for them. Every offset is the kernel's, checked below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zor::Linux::KernelSignalFrame {

// struct sigcontext (64-bit): the general registers in the kernel's order, not ptrace's.
struct Sigcontext {
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rdi, rsi, rbp, rbx, rdx, rax, rcx, rsp, rip, eflags;
    // rt_sigreturn takes cs and ss from here and leaves the bases of gs and fs alone.
    uint16_t cs, gs, fs, ss;
    uint64_t err, trapno, oldmask, cr2;
    uint64_t fpstate; // the extended state's address, 64-byte aligned; 0 resets the floating-point state
    uint64_t reserved[8];
};

// stack_t
struct AlternateStack {
    uint64_t base;
    int32_t flags;
    uint32_t padding;
    uint64_t size;
};

// struct ucontext
struct Ucontext {
    uint64_t flags; // uc_flags
    uint64_t link;
    AlternateStack stack;
    Sigcontext registers;
    uint64_t signalMask; // the kernel's sigset_t
};

// struct rt_sigframe: what the stack pointer points at when the restorer calls rt_sigreturn.
struct Frame {
    uint64_t returnAddress; // pretcode: the restorer a handler returns to
    Ucontext context;
    uint8_t signalInformation[128]; // siginfo_t
};

// uc_flags
constexpr uint64_t hasExtendedState = 0x1;   // UC_FP_XSTATE
constexpr uint64_t hasStackSegment = 0x2;    // UC_SIGCONTEXT_SS
constexpr uint64_t strictStackSegment = 0x4; // UC_STRICT_RESTORE_SS

// struct _fpx_sw_bytes, at softwareBytesOffset of the XSAVE area, and the word after the state it describes.
struct SoftwareBytes {
    uint32_t magic;
    uint32_t extendedSize;
    uint64_t features;
    uint32_t stateSize;
    uint32_t padding[7];
};
constexpr uint32_t extendedMagic = 0x46505853;    // FP_XSTATE_MAGIC1
constexpr uint32_t extendedEndMagic = 0x46505845; // FP_XSTATE_MAGIC2

static_assert(offsetof(Sigcontext, r8) == 0 && offsetof(Sigcontext, rdi) == 64 && offsetof(Sigcontext, rsp) == 120
    && offsetof(Sigcontext, rip) == 128 && offsetof(Sigcontext, eflags) == 136 && offsetof(Sigcontext, cs) == 144
    && offsetof(Sigcontext, ss) == 150 && offsetof(Sigcontext, err) == 152 && offsetof(Sigcontext, fpstate) == 184
    && sizeof(Sigcontext) == 256);
static_assert(offsetof(AlternateStack, flags) == 8 && offsetof(AlternateStack, size) == 16
    && sizeof(AlternateStack) == 24);
static_assert(offsetof(Ucontext, stack) == 16 && offsetof(Ucontext, registers) == 40
    && offsetof(Ucontext, signalMask) == 296 && sizeof(Ucontext) == 304);
static_assert(offsetof(Frame, context) == 8 && offsetof(Frame, signalInformation) == 312 && sizeof(Frame) == 440);
static_assert(offsetof(SoftwareBytes, features) == 8 && offsetof(SoftwareBytes, stateSize) == 16
    && sizeof(SoftwareBytes) == 48);

} // namespace Zor::Linux::KernelSignalFrame
