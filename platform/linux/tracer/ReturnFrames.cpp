#include "ReturnFrames.h"

#include "InterruptedCall.h"
#include "ProcessMaps.h"
#include "SignalFrame.h"
#include "SignalRestorers.h"
#include "XsaveLayout.h"

#include <algorithm>
#include <optional>

#include <cerrno>
#include <climits>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>

namespace Zor::Linux {

namespace {

constexpr uint64_t redZone = 128;
constexpr uint64_t frameSlot = (SignalFrame::size + 15) / 16 * 16;
constexpr uint64_t everySignal = ~0ull;

// Code every process holds, in its dynamic linker and C library (or, linked statically, in the program).
constexpr uint8_t syscallThenReturn[] = { 0x0f, 0x05, 0xc3 };
constexpr uint64_t codeSearchBytes = 64u << 20;

// The dynamic linker first (it holds both, in a tenth of the C library's size), then the C library.
int searchRank(const Vma& vma)
{
    std::string name = vma.path.substr(vma.path.rfind('/') + 1);
    if (name.rfind("ld-", 0) == 0)
        return 0;
    if (name.rfind("libc.", 0) == 0 || name.rfind("libc-", 0) == 0)
        return 1;
    return 2;
}

user_regs_struct callAt(const ReturnFramesRequest& request, uint64_t stack, long number)
{
    user_regs_struct call {};
    call.rip = request.code.syscallReturn;
    call.rsp = stack;
    call.rax = uint64_t(number);
    call.eflags = request.resume.eflags;
    call.cs = request.resume.cs;
    call.ss = request.resume.ss;
    return call;
}

} // namespace

ReturnCode ReturnFrames::findCode(const TargetMemory& memory, const std::string& maps)
{
    X86::XsaveLayout::processor(); // asked here rather than while the threads are stopped
    std::vector<Vma> code;
    for (Vma& vma : ProcessMaps::parse(maps)) {
        if (vma.executable && vma.readable && !vma.shared)
            code.push_back(std::move(vma));
    }
    std::stable_sort(
        code.begin(), code.end(), [](const Vma& a, const Vma& b) { return searchRank(a) < searchRank(b); });
    ReturnCode found;
    uint64_t searched = 0;
    for (const Vma& vma : code) {
        if (found.usable() || (searched += vma.end - vma.start) > codeSearchBytes)
            break;
        std::optional<uint64_t> at;
        if (!found.syscallReturn && (at = memory.find(vma.start, vma.end, syscallThenReturn, sizeof syscallThenReturn)))
            found.syscallReturn = *at;
        if (!found.restorer
            && ((at = memory.find(vma.start, vma.end, SignalRestorers::longForm, sizeof SignalRestorers::longForm))
                || (at = memory.find(vma.start, vma.end, SignalRestorers::shortForm, sizeof SignalRestorers::shortForm))))
            found.restorer = *at;
    }
    return found.usable() ? found : ReturnCode {};
}

bool ReturnFrames::codeStillHolds(const TargetMemory& memory, const ReturnCode& code)
{
    return code.usable() && memory.holds(code.syscallReturn, syscallThenReturn, sizeof syscallThenReturn)
        && (memory.holds(code.restorer, SignalRestorers::longForm, sizeof SignalRestorers::longForm)
            || memory.holds(code.restorer, SignalRestorers::shortForm, sizeof SignalRestorers::shortForm));
}

user_regs_struct ReturnFrames::resumed(const user_regs_struct& own, bool windBack)
{
    bool cutShort = InterruptedCall::cutShortBySignal(long(own.rax));
    return InterruptedCall::insideCall(own) && (windBack || cutShort) ? InterruptedCall::woundBack(own) : own;
}

bool ReturnFrames::write(pid_t pid, uint64_t address, const void* bytes, size_t length) const
{
    iovec local { const_cast<void*>(bytes), length };
    iovec remote { reinterpret_cast<void*>(address), length };
    // Unlike the memory file, this honours the protections: a guard page below a stack is refused, not written.
    return ::process_vm_writev(pid, &local, 1, &remote, 1, 0) == ssize_t(length);
}

bool ReturnFrames::place(pid_t tid, const ReturnFramesRequest& request)
{
    m_saved.clear();
    m_childSleeps.clear();
    m_inTarget = false;
    const bool extended = !request.extendedState.empty();
    const uint64_t stateRoom = extended ? SignalFrame::extendedStateRoom(request.extendedState) : 0;
    const uint64_t top = (request.resume.rsp - redZone) & ~uint64_t(63);
    const uint64_t state = top - stateRoom;
    m_ownFrame = state - frameSlot;
    // The child's frame above the one the thread makes the clone on: a thread let go before its clone (the tracer
    // killed) may have frames lent again below its stack pointer, or a handler's frame pushed there, and the child
    // starts on what it finds.
    const uint64_t childFrame = m_ownFrame - frameSlot;
    const uint64_t reapFrame = childFrame - frameSlot;
    m_low = request.forClone ? reapFrame : m_ownFrame;
    if (request.resume.rsp < top || top < (1u << 20))
        return false;

    std::vector<uint8_t> saved(top - m_low);
    iovec local { saved.data(), saved.size() };
    iovec remote { reinterpret_cast<void*>(m_low), saved.size() };
    if (::process_vm_readv(tid, &local, 1, &remote, 1, 0) != ssize_t(saved.size()))
        return false;

    std::vector<uint8_t> frames(saved.size());
    auto at = [&](uint64_t address) { return frames.data() + (address - m_low); };
    SignalFrameContents own { request.code.restorer, request.resume, request.signalMask, request.extendedState };
    if (!SignalFrame::write(own, at(m_ownFrame), state, extended ? at(state) : nullptr))
        return false;
    m_callStack = m_ownFrame;
    m_forClone = request.forClone;
    if (request.forClone) {
        // The thread, back from the clone without us, waits for the child to end (the kernel writes the child's
        // pid into the first argument; INT_MIN, which waits for nothing, stays if it made none), then goes home.
        user_regs_struct reap = callAt(request, m_ownFrame, SYS_wait4);
        reap.rdi = uint64_t(uint32_t(INT_MIN));
        reap.rdx = __WALL;
        SignalFrame::write({ request.code.restorer, reap, everySignal, {} }, at(reapFrame), 0, nullptr);
        // The child, let go without us, only ends: signals blocked, no code of the target's run.
        user_regs_struct end = callAt(request, childFrame, SYS_exit);
        SignalFrame::write({ request.code.restorer, end, everySignal, {} }, at(childFrame), 0, nullptr);
        user_regs_struct sleep = callAt(request, childFrame, SYS_pause);
        m_childSleeps.assign(frameSlot, 0);
        SignalFrame::write({ request.code.restorer, sleep, everySignal, {} }, m_childSleeps.data(), 0, nullptr);
        m_callStack = reapFrame;
        m_childStack = childFrame;
        m_childPidSlot = reapFrame + SignalFrame::firstArgumentOffset;
    }
    if (!write(tid, m_low, frames.data(), frames.size())) {
        write(tid, m_low, saved.data(), saved.size());
        return false;
    }
    m_saved = std::move(saved);
    m_inTarget = true;
    return true;
}

void ReturnFrames::aim(user_regs_struct& call) const
{
    call.rsp = m_callStack;
    if (m_forClone) {
        call.rdi |= CLONE_PARENT_SETTID;
        call.rsi = m_childStack;
        call.rdx = m_childPidSlot;
    }
}

bool ReturnFrames::setSignalMask(pid_t tid, uint64_t mask)
{
    return placed() && write(tid, m_ownFrame + SignalFrame::signalMaskOffset, &mask, sizeof mask);
}

bool ReturnFrames::giveBack(pid_t tid)
{
    if (!m_inTarget)
        return false;
    m_inTarget = false;
    return write(tid, m_low, m_saved.data(), m_saved.size());
}

bool ReturnFrames::giveBackInClone(pid_t clone) const
{
    return !m_saved.empty() && write(clone, m_low, m_saved.data(), m_saved.size());
}

bool ReturnFrames::sleepInClone(pid_t clone) const
{
    return m_forClone && !m_childSleeps.empty() && write(clone, m_childStack, m_childSleeps.data(), m_childSleeps.size());
}

} // namespace Zor::Linux
