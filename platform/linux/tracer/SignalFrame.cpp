#include "SignalFrame.h"

#include "XsaveLayout.h"

#include <cstring>
#include <iterator>

namespace Zor::Linux {

using X86::XsaveLayout;

namespace {

// The kernel's ABI for a 64-bit signal frame (arch/x86 uapi: struct sigcontext, struct ucontext, struct
// _fpx_sw_bytes), written out so that none of the C library's differently sized types stands in for them.
constexpr size_t contextOffset = 8 + 40; // after the return address and uc_flags, uc_link, uc_stack
constexpr size_t stackFlagsOffset = 8 + 24;
constexpr uint64_t hasExtendedState = 0x1;   // UC_FP_XSTATE
constexpr uint64_t hasStackSegment = 0x2;    // UC_SIGCONTEXT_SS
constexpr uint64_t strictStackSegment = 0x4; // UC_STRICT_RESTORE_SS
// sigaltstack() refuses this mode, and rt_sigreturn ignores that refusal: the thread keeps its alternate stack as
// it is, which ptrace cannot read.
constexpr int32_t keepAlternateStack = 4;

constexpr uint32_t extendedMagic = 0x46505853;    // FP_XSTATE_MAGIC1
constexpr uint32_t extendedEndMagic = 0x46505845; // FP_XSTATE_MAGIC2

struct SoftwareBytes {
    uint32_t magic;
    uint32_t extendedSize;
    uint64_t features;
    uint32_t stateSize;
    uint32_t padding[7];
};
static_assert(sizeof(SoftwareBytes) == 48);

void put(uint8_t* frame, size_t offset, uint64_t value)
{
    std::memcpy(frame + offset, &value, sizeof value);
}

void putContext(uint8_t* frame, size_t field, uint64_t value)
{
    put(frame, contextOffset + field * 8, value);
}

// The end of the last component in use, in the standard layout ptrace gives: what the kernel must read back.
size_t usedLength(std::span<const uint8_t> state)
{
    return XsaveLayout::processor().endOf(XsaveLayout::componentsInUse(state));
}

} // namespace

size_t SignalFrame::extendedStateRoom(std::span<const uint8_t> state)
{
    return (usedLength(state) + sizeof extendedEndMagic + 63) / 64 * 64;
}

bool SignalFrame::write(const SignalFrameContents& contents, uint8_t* frame, uint64_t stateAddress, uint8_t* state)
{
    std::memset(frame, 0, size);
    const user_regs_struct& r = contents.registers;
    put(frame, returnAddressOffset, contents.restorer);
    bool extended = !contents.extendedState.empty();
    put(frame, 8, (extended ? hasExtendedState : 0) | hasStackSegment | strictStackSegment);
    std::memcpy(frame + stackFlagsOffset, &keepAlternateStack, sizeof keepAlternateStack);
    const uint64_t ordered[] = { r.r8, r.r9, r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rdi, r.rsi, r.rbp, r.rbx,
        r.rdx, r.rax, r.rcx, r.rsp, r.rip, r.eflags };
    for (size_t field = 0; field < std::size(ordered); ++field)
        putContext(frame, field, ordered[field]);
    // cs, gs, fs and ss share one word; rt_sigreturn takes cs and ss from it and leaves the bases alone.
    putContext(frame, 18, (r.cs & 0xffff) | (r.ss & 0xffff) << 48);
    put(frame, signalMaskOffset, contents.signalMask);
    if (!extended)
        return true; // a null fpstate: the kernel resets the floating-point state
    std::span<const uint8_t> own = contents.extendedState;
    size_t used = usedLength(own);
    if (own.size() < used || stateAddress % 64)
        return false;
    putContext(frame, 23, stateAddress);
    size_t room = extendedStateRoom(own);
    std::memset(state, 0, room);
    std::memcpy(state, own.data(), used);
    // What rt_sigreturn checks before it takes back more than the legacy area: the sizes and both magic words.
    SoftwareBytes software {};
    software.magic = extendedMagic;
    software.stateSize = uint32_t(used);
    software.extendedSize = uint32_t(used + sizeof extendedEndMagic);
    // The components in use, with x87 and SSE: the kernel resets each other one the thread may use as the
    // processor resets it. The software bytes of ptrace's area are no signal frame's to take more from: they hold
    // the XCR0 the kernel enabled, which may name components the thread has not asked for (AMX's tiles).
    software.features = XsaveLayout::componentsInUse(own) | 0x3;
    std::memcpy(state + XsaveLayout::softwareBytesOffset, &software, sizeof software);
    std::memcpy(state + used, &extendedEndMagic, sizeof extendedEndMagic);
    return true;
}

} // namespace Zor::Linux
