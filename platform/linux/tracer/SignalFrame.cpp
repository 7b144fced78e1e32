#include "SignalFrame.h"

#include "XsaveLayout.h"

#include <cstring>

namespace Zor::Linux {

using X86::XsaveLayout;
namespace Kernel = KernelSignalFrame;

namespace {

// sigaltstack() refuses this mode, and rt_sigreturn ignores that refusal: the thread keeps its alternate stack as
// it is, which ptrace cannot read.
constexpr int32_t keepAlternateStack = 4;

// The end of the last component in use, in the standard layout ptrace gives: what the kernel must read back.
size_t usedLength(std::span<const uint8_t> state)
{
    return XsaveLayout::processor().endOf(XsaveLayout::componentsInUse(state));
}

Kernel::Sigcontext sigcontextOf(const user_regs_struct& r)
{
    Kernel::Sigcontext context {};
    context.r8 = r.r8;
    context.r9 = r.r9;
    context.r10 = r.r10;
    context.r11 = r.r11;
    context.r12 = r.r12;
    context.r13 = r.r13;
    context.r14 = r.r14;
    context.r15 = r.r15;
    context.rdi = r.rdi;
    context.rsi = r.rsi;
    context.rbp = r.rbp;
    context.rbx = r.rbx;
    context.rdx = r.rdx;
    context.rax = r.rax;
    context.rcx = r.rcx;
    context.rsp = r.rsp;
    context.rip = r.rip;
    context.eflags = r.eflags;
    context.cs = uint16_t(r.cs);
    context.ss = uint16_t(r.ss);
    return context;
}

} // namespace

size_t SignalFrame::extendedStateRoom(std::span<const uint8_t> state)
{
    return (usedLength(state) + sizeof Kernel::extendedEndMagic + 63) / 64 * 64;
}

bool SignalFrame::write(const SignalFrameContents& contents, uint8_t* frame, uint64_t stateAddress, uint8_t* state)
{
    bool extended = !contents.extendedState.empty();
    Kernel::Frame written {};
    written.returnAddress = contents.restorer;
    written.context.flags
        = (extended ? Kernel::hasExtendedState : 0) | Kernel::hasStackSegment | Kernel::strictStackSegment;
    written.context.stack.flags = keepAlternateStack;
    written.context.registers = sigcontextOf(contents.registers);
    written.context.signalMask = contents.signalMask;
    if (!extended) {
        // A null fpstate: the kernel resets the floating-point state.
        std::memcpy(frame, &written, sizeof written);
        return true;
    }
    std::span<const uint8_t> own = contents.extendedState;
    size_t used = usedLength(own);
    if (own.size() < used || stateAddress % 64) {
        std::memcpy(frame, &written, sizeof written);
        return false;
    }
    written.context.registers.fpstate = stateAddress;
    std::memcpy(frame, &written, sizeof written);
    size_t room = extendedStateRoom(own);
    std::memset(state, 0, room);
    std::memcpy(state, own.data(), used);
    // What rt_sigreturn checks before it takes back more than the legacy area: the sizes and both magic words.
    Kernel::SoftwareBytes software {};
    software.magic = Kernel::extendedMagic;
    software.stateSize = uint32_t(used);
    software.extendedSize = uint32_t(used + sizeof Kernel::extendedEndMagic);
    // The components in use, with x87 and SSE: the kernel resets each other one the thread may use as the
    // processor resets it. The software bytes of ptrace's area are no signal frame's to take more from: they hold
    // the XCR0 the kernel enabled, which may name components the thread has not asked for (AMX's tiles).
    software.features = XsaveLayout::componentsInUse(own) | 0x3;
    std::memcpy(state + XsaveLayout::softwareBytesOffset, &software, sizeof software);
    std::memcpy(state + used, &Kernel::extendedEndMagic, sizeof Kernel::extendedEndMagic);
    return true;
}

} // namespace Zor::Linux
