// A thread let go in the middle of a call injected through ReturnFrames, as the kernel lets it go when the tracer
// dies: it goes back to its own registers (the target's main thread holds known ones across sleeps and counts the
// rounds where they changed), the child of a clone only ends, and the thread reaps it on its way back.
#include "FrozenClone.h"
#include "ProcFiles.h"
#include "ProcessCensus.h"
#include "ReturnFrames.h"
#include "TargetProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

namespace Zor::Linux {
namespace {

using namespace Testing;

enum class LetGo { BeforeTheCall, AtItsEnd };

struct Case {
    const char* name;
    bool clone;
    LetGo letGo;
};

int waitForStop(pid_t tid)
{
    int status = 0;
    while (::waitpid(tid, &status, __WALL) < 0 && errno == EINTR) { }
    return status;
}

// What frames are made from, read from a thread held stopped.
struct HeldThread {
    user_regs_struct own {};
    uint64_t mask { 0 };
    std::vector<uint8_t> extendedState;
    ReturnCode code;

    // Frames that take the thread back to resume's registers.
    ReturnFramesRequest backTo(const user_regs_struct& resume, bool forClone) const
    {
        return { code, ReturnFrames::resumed(resume, false), mask, extendedState, forClone };
    }
};

// Seizes and stops tid, as a helper holds a thread it injects a call into.
void hold(pid_t tid, HeldThread& held)
{
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, tid, nullptr, PTRACE_O_TRACECLONE | PTRACE_O_TRACESYSGOOD), 0);
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr), 0);
    ASSERT_TRUE(WIFSTOPPED(waitForStop(tid)));
    held.extendedState.resize(1 << 16);
    iovec area { held.extendedState.data(), held.extendedState.size() };
    ASSERT_EQ(::ptrace(PTRACE_GETREGS, tid, nullptr, &held.own), 0);
    ASSERT_EQ(::ptrace(PTRACE_GETSIGMASK, tid, sizeof held.mask, &held.mask), 0);
    ASSERT_EQ(::ptrace(PTRACE_GETREGSET, tid, NT_X86_XSTATE, &area), 0);
    held.extendedState.resize(area.iov_len);
    std::optional<std::string> maps = ProcFiles::read(ProcFiles::processPath(tid, "maps"));
    ASSERT_TRUE(maps);
    TargetMemory memory(UniqueFd(::open(ProcFiles::processPath(tid, "mem").c_str(), O_RDONLY | O_CLOEXEC)));
    held.code = ReturnFrames::findCode(memory, *maps);
    ASSERT_TRUE(held.code.usable());
}

// A few rounds of the target's sleeps once let go, then every register its thread held is checked, and nothing of
// ours is left in it.
void expectRunningAsItWas(TargetProcess& target, const ProcessCensus& before)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pollfd ended { target.pidfd(), POLLIN, 0 };
    ASSERT_EQ(::poll(&ended, 1, 0), 0) << "the target died";
    TargetStats stats = target.stats();
    EXPECT_EQ(stats.registersChanged, 0u);
    EXPECT_EQ(stats.failures, 0u) << "last errno " << stats.lastErrno;
    EXPECT_TRUE(zombieChildren(target.pid()).empty());
    ProcessCensus after = ProcessCensus::of(target.pid());
    EXPECT_EQ(after, before) << mappingChanges(before, after);
}

void letGoMidCall(const Case& test)
{
    SCOPED_TRACE(test.name);
    TargetProcess target({ "--registers" });
    ASSERT_TRUE(target.started());
    ProcessCensus before = ProcessCensus::of(target.pid());
    pid_t tid = target.pid(); // the thread that holds known registers
    HeldThread held;
    hold(tid, held);
    if (::testing::Test::HasFatalFailure())
        return;
    int status = 0;

    ReturnFrames frames;
    ASSERT_TRUE(frames.place(tid, held.backTo(held.own, test.clone)));
    user_regs_struct call = held.own;
    call.rip = held.code.syscallReturn;
    call.orig_rax = ~0ull;
    call.rax = test.clone ? SYS_clone : SYS_getppid;
    if (test.clone)
        call.rdi = CLONE_FILES;
    frames.aim(call);
    ASSERT_EQ(::ptrace(PTRACE_SETREGS, tid, nullptr, &call), 0);
    if (test.letGo == LetGo::AtItsEnd) {
        // On to the end of the call; a clone's child, traced from its birth, is let go too.
        pid_t child = 0;
        for (;;) {
            ASSERT_EQ(::ptrace(PTRACE_SYSCALL, tid, nullptr, nullptr), 0);
            status = waitForStop(tid);
            ASSERT_TRUE(WIFSTOPPED(status));
            if (status >> 16 == PTRACE_EVENT_CLONE) {
                unsigned long message = 0;
                ::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &message);
                child = pid_t(message);
                continue;
            }
            __ptrace_syscall_info info {};
            ASSERT_GT(::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info), 0);
            if (info.op == PTRACE_SYSCALL_INFO_EXIT)
                break;
        }
        EXPECT_EQ(child != 0, test.clone);
        if (child) {
            waitForStop(child);
            ASSERT_EQ(::ptrace(PTRACE_DETACH, child, nullptr, nullptr), 0);
        }
    }
    ASSERT_EQ(::ptrace(PTRACE_DETACH, tid, nullptr, nullptr), 0);

    expectRunningAsItWas(target, before);
}

TEST(ReturnFrames, AThreadLetGoMidCallGoesBackToItsOwnRegistersAndReapsWhatItCloned)
{
    static const Case cases[] = {
        { "a call, let go before it starts", false, LetGo::BeforeTheCall },
        { "a call, let go at its end", false, LetGo::AtItsEnd },
        { "a clone, let go before it starts", true, LetGo::BeforeTheCall },
        { "a clone, let go at its end with its child", true, LetGo::AtItsEnd },
    };
    for (const Case& test : cases)
        letGoMidCall(test);
}

// Two helpers killed in turn: the first left the thread about to make its clone, whose child starts on a frame
// the thread holds for it; the second, seeing a thread stopped in its own code, lent it frames of its own below
// its stack pointer, and died in its clone too. The thread makes both clones on its way back, and each child only
// ends: the frames of the second never cover what the first clone's child starts on (a child that started on
// them ran into whatever they held, a fault at address 0 once seen). The children are traced here, so that how
// each ends is seen.
TEST(ReturnFrames, AClonePendingWhenFramesAreLentAgainStillStartsItsChildOnItsOwnFrame)
{
    TargetProcess target({ "--registers" });
    ASSERT_TRUE(target.started());
    ProcessCensus before = ProcessCensus::of(target.pid());
    pid_t tid = target.pid();
    HeldThread held;
    hold(tid, held);
    if (::testing::Test::HasFatalFailure())
        return;

    auto cloneCall = [&](const ReturnFrames& frames, const user_regs_struct& from) {
        user_regs_struct call = from;
        call.rip = held.code.syscallReturn;
        call.orig_rax = ~0ull;
        call.rax = SYS_clone;
        call.rdi = CLONE_FILES;
        frames.aim(call);
        return call;
    };
    ReturnFrames first, second;
    ASSERT_TRUE(first.place(tid, held.backTo(held.own, true)));
    user_regs_struct pending = cloneCall(first, held.own);
    // As the second helper finds the thread: stopped in its own code, at a syscall, with these registers.
    ASSERT_TRUE(second.place(tid, held.backTo(pending, true)));
    user_regs_struct call = cloneCall(second, pending);
    ASSERT_EQ(::ptrace(PTRACE_SETREGS, tid, nullptr, &call), 0);

    for (int clone = 0; clone < 2; ++clone) {
        ASSERT_EQ(::ptrace(PTRACE_CONT, tid, nullptr, nullptr), 0);
        int status = waitForStop(tid);
        ASSERT_TRUE(WIFSTOPPED(status) && status >> 16 == PTRACE_EVENT_CLONE) << "status " << std::hex << status;
        unsigned long message = 0;
        ASSERT_EQ(::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &message), 0);
        pid_t child = pid_t(message);
        ASSERT_TRUE(WIFSTOPPED(waitForStop(child)));
        ASSERT_EQ(::ptrace(PTRACE_CONT, child, nullptr, nullptr), 0);
        status = waitForStop(child);
        if (WIFSTOPPED(status)) {
            user_regs_struct faulted {};
            ::ptrace(PTRACE_GETREGS, child, nullptr, &faulted);
            ADD_FAILURE() << "the child of clone " << clone + 1 << " stopped with signal " << WSTOPSIG(status)
                          << " at " << std::hex << faulted.rip << ", stack " << faulted.rsp;
            ::kill(child, SIGKILL);
            ::ptrace(PTRACE_CONT, child, nullptr, nullptr);
            status = waitForStop(child);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << std::hex << status;
    }
    // Held at the second clone's event: on its way back to its own registers, it is let go from its next stop.
    ASSERT_EQ(::ptrace(PTRACE_CONT, tid, nullptr, nullptr), 0);
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr), 0);
    for (;;) {
        int status = waitForStop(tid);
        ASSERT_TRUE(WIFSTOPPED(status));
        if (status >> 16 == PTRACE_EVENT_STOP)
            break;
        ASSERT_EQ(::ptrace(PTRACE_CONT, tid, nullptr, nullptr), 0);
    }
    ASSERT_EQ(::ptrace(PTRACE_DETACH, tid, nullptr, nullptr), 0);

    expectRunningAsItWas(target, before);
}

// The frames lent to the thread the clone is made in are copied into the corpse with the rest of the stack: the
// corpse gets back the bytes the instant had there. The main thread of the target holds registers across sleeps,
// and writes nothing below its stack pointer between them; the clone is made in it unless another thread was
// stopped in its own code, when the bytes were never touched.
TEST(ReturnFrames, TheCorpseHoldsTheStackBytesTheInstantHad)
{
    TargetProcess target({ "--registers" });
    ASSERT_TRUE(target.started());
    for (int round = 0; round < 5; ++round) {
        CorpseError error;
        std::unique_ptr<FrozenClone> corpse = FrozenClone::create(target.pidfd(), target.pid(), error);
        ASSERT_TRUE(corpse) << error.detail;
        auto main = std::find_if(corpse->threads().begin(), corpse->threads().end(),
            [&](const CorpseThread& thread) { return thread.tid == target.pid(); });
        ASSERT_NE(main, corpse->threads().end());
        constexpr uint64_t below = 16384;
        uint64_t end = main->registers.rsp - 128;
        std::vector<uint8_t> inCorpse(below), inTarget(below);
        ASSERT_EQ(corpse->read(end - below, inCorpse.data(), below), ssize_t(below));
        TargetMemory memory(
            UniqueFd(::open(ProcFiles::processPath(target.pid(), "mem").c_str(), O_RDONLY | O_CLOEXEC)));
        ASSERT_TRUE(memory.readExactly(end - below, inTarget.data(), below));
        EXPECT_EQ(inCorpse, inTarget) << "round " << round;
    }
}

// What the frames return through does what the C library's own restorer does: the same instructions as the one
// the kernel keeps for a handler the library installed.
TEST(ReturnFrames, FindsCodeThatDoesWhatTheCLibrarysRestorerDoes)
{
    struct sigaction ours {}, before {};
    ours.sa_handler = [](int) { };
    ASSERT_EQ(::sigaction(SIGURG, &ours, &before), 0);
    struct {
        void* handler;
        unsigned long flags;
        void* restorer;
        uint64_t mask;
    } kernel {};
    long asked = ::syscall(SYS_rt_sigaction, SIGURG, nullptr, &kernel, sizeof kernel.mask);
    ::sigaction(SIGURG, &before, nullptr);
    ASSERT_EQ(asked, 0);
    constexpr unsigned long restorerGiven = 0x04000000; // SA_RESTORER, which the C library's headers keep to itself
    ASSERT_TRUE(kernel.flags & restorerGiven);

    std::optional<std::string> maps = ProcFiles::read("/proc/self/maps");
    ASSERT_TRUE(maps);
    TargetMemory memory(UniqueFd(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC)));
    ReturnCode code = ReturnFrames::findCode(memory, *maps);
    ASSERT_TRUE(code.usable());
    static const uint8_t syscallThenReturn[] = { 0x0f, 0x05, 0xc3 };
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(code.syscallReturn), syscallThenReturn, 3), 0);
    static const size_t restorerLength = 9; // mov $15, %rax; syscall
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(code.restorer), kernel.restorer, restorerLength), 0);
}

} // namespace
} // namespace Zor::Linux
