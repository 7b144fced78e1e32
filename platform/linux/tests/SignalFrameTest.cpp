// Frames written by SignalFrame, read back by the kernel: a thread of a test target made to call rt_sigreturn on
// each frame of a table takes the frame's registers, mask and extended state, as ptrace then shows them.
#include "ProcFiles.h"
#include "ProcessMaps.h"
#include "ReturnFrames.h"
#include "SignalFrame.h"
#include "TargetMemory.h"
#include "TargetProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <vector>

namespace Zor::Linux {
namespace {

// Stops a target's thread and, for each row of a table, writes a signal frame below its stack,
// aims the thread at rt_sigreturn and steps it to the end of that call. What ptrace then reads is
// compared with what the frame was made from. Each round builds on the registers and extended
// state read once at the start, not on what the round before left, and these are put back before
// the thread is detached.
constexpr size_t xmm0Offset = 160; // in the legacy area of XSAVE (FXSAVE's layout)
// Bits 0, 10 and 11 of the flags register. The check after the call is masked to these three, so a
// difference in another flag does not fail it.
constexpr uint64_t carry = 0x1, direction = 0x400, overflow = 0x800;

struct FrameCase {
    const char* name;
    uint64_t mask;
    uint64_t extraFlags;
    bool extended; // the thread's own XSAVE area with xmm0 changed; without, the kernel resets the state
};

// Signal n is bit n - 1 of a mask: SIGTERM, 15, is bit 14, and 1ull << 40 is signal 41, a
// real-time one. The mask is compared exactly, so a row must not hold SIGKILL or SIGSTOP, which
// the kernel drops from any mask.
const FrameCase frameCases[] = {
    { "every register its own value, no mask", 0, 0, false },
    { "a mask of standard and real-time signals", (1ull << (SIGUSR1 - 1)) | (1ull << (SIGTERM - 1)) | (1ull << 40), 0,
        false },
    { "the flags rt_sigreturn takes back", 0, carry | direction | overflow, false },
    { "the extended state, xmm0 changed", 1ull << (SIGHUP - 1), 0, true },
};

// The general registers a frame holds besides the stack and instruction pointers and the flags.
using Register = unsigned long long user_regs_struct::*;
// The index of a register here picks its test value and is what a failure prints: "register 0" is
// r8, "register 13" is rax.
constexpr Register general[] = { &user_regs_struct::r8, &user_regs_struct::r9, &user_regs_struct::r10,
    &user_regs_struct::r11, &user_regs_struct::r12, &user_regs_struct::r13, &user_regs_struct::r14,
    &user_regs_struct::r15, &user_regs_struct::rdi, &user_regs_struct::rsi, &user_regs_struct::rbp,
    &user_regs_struct::rbx, &user_regs_struct::rdx, &user_regs_struct::rax, &user_regs_struct::rcx };

// A wait broken off by a signal is begun again. On any other failure the status stays 0, which
// WIFSTOPPED does not take for a stop, so the caller's assertion fails.
int waitForStop(pid_t tid)
{
    int status = 0;
    while (::waitpid(tid, &status, __WALL) < 0 && errno == EINTR) { }
    return status;
}

// The buffer is only an upper bound: the kernel sets iov_len to the bytes it wrote, and the result
// is cut to that. Empty means the request failed.
std::vector<uint8_t> extendedStateOf(pid_t tid)
{
    std::vector<uint8_t> area(1 << 16);
    iovec io { area.data(), area.size() };
    if (::ptrace(PTRACE_GETREGSET, tid, NT_X86_XSTATE, &io) != 0)
        return {};
    area.resize(io.iov_len);
    return area;
}

// A write that stops partway returns fewer bytes than asked and counts as failed. The const_cast
// only suits iovec's type; the local bytes are just read.
bool writeTarget(pid_t pid, uint64_t address, const void* bytes, size_t length)
{
    iovec local { const_cast<void*>(bytes), length };
    iovec remote { reinterpret_cast<void*>(address), length };
    return ::process_vm_writev(pid, &local, 1, &remote, 1, 0) == ssize_t(length);
}

TEST(SignalFrame, TheKernelTakesBackEachFrameOfATable)
{
    Testing::TargetProcess target;
    ASSERT_TRUE(target.started());
    const pid_t tid = target.pid();
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, tid, nullptr, PTRACE_O_TRACESYSGOOD), 0);
    // Seizing does not stop a thread. It takes this interrupt, and the wait after it, before the
    // registers can be read.
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr), 0);
    ASSERT_TRUE(WIFSTOPPED(waitForStop(tid)));
    user_regs_struct own {};
    uint64_t ownMask = 0;
    ASSERT_EQ(::ptrace(PTRACE_GETREGS, tid, nullptr, &own), 0);
    // This request takes the mask's size in the address argument, and the kernel refuses a size
    // other than that of its own set, 8 bytes.
    ASSERT_EQ(::ptrace(PTRACE_GETSIGMASK, tid, sizeof ownMask, &ownMask), 0);
    const std::vector<uint8_t> ownState = extendedStateOf(tid);
    ASSERT_FALSE(ownState.empty());
    std::optional<std::string> maps = ProcFiles::read(ProcFiles::processPath(tid, "maps"));
    ASSERT_TRUE(maps);
    std::optional<Vma> vdso = ProcessMaps::find(*maps, "[vdso]");
    ASSERT_TRUE(vdso);
    TargetMemory memory(UniqueFd(::open(ProcFiles::processPath(tid, "mem").c_str(), O_RDONLY | O_CLOEXEC)));
    std::optional<uint64_t> syscallInstruction = memory.findSyscallInstruction(vdso->start, vdso->end);
    ASSERT_TRUE(syscallInstruction);

    for (const FrameCase& test : frameCases) {
        SCOPED_TRACE(test.name);
        // rip, rsp, cs and ss stay the thread's own. The call below runs with another rip and rsp,
        // so finding the own ones afterwards shows they came from the frame.
        user_regs_struct wanted = own;
        // Index 0 gives 0x1111111111111111, index 1 gives 0x2322222222222222 and index 14 gives
        // 0xf1ffffffffffffff. No two are equal, so a register loaded from another's slot is
        // noticed.
        for (size_t index = 0; index < std::size(general); ++index)
            wanted.*general[index] = 0x1111111111111111ull * (index + 1) ^ uint64_t(index) << 56;
        wanted.eflags = own.eflags | test.extraFlags;
        std::vector<uint8_t> state;
        if (test.extended) {
            state = ownState;
            std::memset(state.data() + xmm0Offset, 0xa5, 16);
        }
        const uint64_t room = test.extended ? SignalFrame::extendedStateRoom(state) : 0;
        // Skips the 128-byte red zone, then rounds down to 64, which only moves the frame further
        // from the thread's data. As 448 is a multiple of 64, the state after the frame is aligned
        // too, as XSAVE areas must be. With rsp 0x10000 and no room, the frame is at 0xfdc0 and
        // the state address is 0xff80.
        const uint64_t frameAddress = (own.rsp - 128 - room - 448) & ~uint64_t(63);
        const uint64_t stateAddress = frameAddress + 448;
        std::vector<uint8_t> frame(SignalFrame::size), stateBytes(room);
        ASSERT_TRUE(SignalFrame::write({ 0, wanted, test.mask, state }, frame.data(), stateAddress,
            test.extended ? stateBytes.data() : nullptr));
        ASSERT_TRUE(writeTarget(tid, frameAddress, frame.data(), frame.size()));
        ASSERT_TRUE(!test.extended || writeTarget(tid, stateAddress, stateBytes.data(), stateBytes.size()));

        // rt_sigreturn finds the frame below the stack pointer, where the restorer's ret has left it.
        user_regs_struct call = own;
        call.rip = *syscallInstruction;
        call.rax = SYS_rt_sigreturn;
        // A negative orig_rax tells the kernel the thread is in no call, so it does not apply its
        // restart handling to the registers set here.
        call.orig_rax = ~0ull;
        call.rsp = frameAddress + 8;
        ASSERT_EQ(::ptrace(PTRACE_SETREGS, tid, nullptr, &call), 0);
        // The frame's values are in the registers only at the second stop; at the first the call
        // has yet to run.
        for (int stop = 0; stop < 2; ++stop) { // its entry, then its exit
            ASSERT_EQ(::ptrace(PTRACE_SYSCALL, tid, nullptr, nullptr), 0);
            int status = waitForStop(tid);
            // PTRACE_O_TRACESYSGOOD adds 0x80 to the signal of a syscall stop, which tells it from
            // a plain SIGTRAP.
            ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80)) << std::hex << status;
        }
        user_regs_struct taken {};
        uint64_t takenMask = 0;
        ASSERT_EQ(::ptrace(PTRACE_GETREGS, tid, nullptr, &taken), 0);
        ASSERT_EQ(::ptrace(PTRACE_GETSIGMASK, tid, sizeof takenMask, &takenMask), 0);
        for (size_t index = 0; index < std::size(general); ++index)
            EXPECT_EQ(taken.*general[index], wanted.*general[index]) << "register " << index;
        EXPECT_EQ(taken.rip, wanted.rip);
        EXPECT_EQ(taken.rsp, wanted.rsp);
        EXPECT_EQ(taken.eflags & (carry | direction | overflow), wanted.eflags & (carry | direction | overflow));
        EXPECT_EQ(taken.cs, own.cs);
        EXPECT_EQ(taken.ss, own.ss);
        EXPECT_EQ(takenMask, test.mask);
        std::vector<uint8_t> takenState = extendedStateOf(tid);
        // Keeps the iterators below inside the area, which must reach at least byte 176.
        ASSERT_GE(takenState.size(), xmm0Offset + 16);
        const std::vector<uint8_t> xmm0(takenState.begin() + xmm0Offset, takenState.begin() + xmm0Offset + 16);
        EXPECT_EQ(xmm0, test.extended ? std::vector<uint8_t>(16, 0xa5) : std::vector<uint8_t>(16, 0))
            << "a frame without extended state has the kernel reset it";
    }

    // The thread's own state back, a call it was stopped in wound back to run again, and let go.
    iovec area { const_cast<uint8_t*>(ownState.data()), ownState.size() };
    // The rounds left xmm0 changed and other state reset, so this must go back as well as the
    // registers. The frames lay below the red zone, so no stack bytes need restoring.
    EXPECT_EQ(::ptrace(PTRACE_SETREGSET, tid, NT_X86_XSTATE, &area), 0);
    user_regs_struct back = ReturnFrames::resumed(own, false);
    EXPECT_EQ(::ptrace(PTRACE_SETREGS, tid, nullptr, &back), 0);
    EXPECT_EQ(::ptrace(PTRACE_SETSIGMASK, tid, sizeof ownMask, &ownMask), 0);
    EXPECT_EQ(::ptrace(PTRACE_DETACH, tid, nullptr, nullptr), 0);
    Testing::TargetStats stats = target.stats();
    EXPECT_EQ(stats.failures, 0u) << "last errno " << stats.lastErrno;
}

} // namespace
} // namespace Zor::Linux
