// Calls injected into held threads of a test target, and one injected into a thread whose way back to user mode faults: the kernel then forces a SIGSEGV on the thread,
// which no mask holds back. A kernel that cannot say where a corpse's rseq area is (before 5.13) leaves the corpse
// registered, and the first call after its area was given back goes this way; the area is unmapped here to force it.
#include "ProcFiles.h"
#include "ProcessCensus.h"
#include "ProcessMaps.h"
#include "ProcessStat.h"
#include "ReturnFrames.h"
#include "RseqRegistration.h"
#include "SyscallInjector.h"
#include "TargetMemory.h"
#include "TargetProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Zor::Linux {
namespace {

// At a site that refuses signals, as a corpse's is, the call fails and the thread lives on, held where it stopped,
// rather than die of the signal (and dump its memory).
TEST(SyscallInjector, ASignalForcedOnTheWayToACallIsRefusedWhereTheSiteRefusesSignals)
{
    Testing::TargetProcess target;
    ASSERT_TRUE(target.started());
    const rlimit noCore { 0, 0 };
    ASSERT_EQ(::prlimit(target.pid(), RLIMIT_CORE, &noCore, nullptr), 0);
    const pid_t tid = target.pid();
    PtraceSession session;
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, tid, nullptr, PtraceSession::baseOptions), 0);
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr), 0);
    std::optional<TraceStop> stop = session.nextOf(tid, Deadline::after(5000));
    ASSERT_TRUE(stop && stop->isInterruptStop());
    std::optional<__ptrace_rseq_configuration> rseq = RseqRegistration::configurationOf(tid);
    if (!rseq) {
        ::kill(tid, SIGKILL);
        GTEST_SKIP() << "the thread has no rseq area here (a C library before 2.35), or the kernel cannot say where "
                        "it is (before 5.13)";
    }
    user_regs_struct registers {};
    ASSERT_EQ(::ptrace(PTRACE_GETREGS, tid, nullptr, &registers), 0);
    std::optional<std::string> maps = ProcFiles::read(ProcFiles::processPath(tid, "maps"));
    ASSERT_TRUE(maps);
    std::optional<Vma> vdso = ProcessMaps::find(*maps, "[vdso]");
    ASSERT_TRUE(vdso);
    TargetMemory memory(UniqueFd(::open(ProcFiles::processPath(tid, "mem").c_str(), O_RDONLY | O_CLOEXEC)));
    std::optional<uint64_t> syscallInstruction = memory.findSyscallInstruction(vdso->start, vdso->end);
    ASSERT_TRUE(syscallInstruction);

    SyscallInjector injector(session, *syscallInstruction);
    const InjectionSite site { tid, PtraceSession::baseOptions, false, &registers, {}, false, true };
    const uint64_t pageSize = uint64_t(::sysconf(_SC_PAGESIZE));
    long result = -1;
    CorpseError error;
    ASSERT_TRUE(injector.run(
        site, { SYS_munmap, { rseq->rseq_abi_pointer & ~(pageSize - 1), pageSize, 0, 0, 0, 0 } }, result, error))
        << error.detail;
    ASSERT_EQ(result, 0);

    EXPECT_FALSE(injector.run(site, { SYS_getpid, {} }, result, error));
    EXPECT_EQ(error.detail, "thread " + std::to_string(tid) + " took signal " + std::to_string(SIGSEGV)
            + " on its way to an injected call");
    EXPECT_EQ(Testing::statField(tid, 3), "t") << "held where it stopped";
    user_regs_struct now {};
    ASSERT_EQ(::ptrace(PTRACE_GETREGS, tid, nullptr, &now), 0) << "still traced";
    EXPECT_EQ(now.rip, registers.rip) << "with its own registers";
    EXPECT_EQ(now.rsp, registers.rsp);
    ::kill(tid, SIGKILL);
}

// The thread of the target with this name, seized and stopped alone; 0 when there is none.
pid_t holdThreadNamed(pid_t pid, const std::string& name, PtraceSession& session)
{
    std::optional<std::vector<pid_t>> tids = ProcFiles::tasks(pid);
    for (pid_t tid : tids ? *tids : std::vector<pid_t> {}) {
        std::optional<ProcessStat> stat = ProcessStat::readTask(pid, tid);
        if (!stat || stat->name != name)
            continue;
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, PtraceSession::baseOptions) != 0
            || ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0)
            return 0;
        std::optional<TraceStop> stop = session.nextOf(tid, Deadline::after(5000));
        return stop && stop->isInterruptStop() ? tid : 0;
    }
    return 0;
}

struct HeldCase {
    const char* name;
    const char* thread;
    bool inOwnCode;
};

// A call, then a clone, into a thread stopped in its own code and one stopped inside a call of its own: each gives
// the thread back every register and its mask exactly; the clone holds the thread in the call, with the child
// made, until it is finished.
TEST(SyscallInjector, EachCallGivesTheThreadItsOwnStateBackAndAPendingCloneOnlyOnceFinished)
{
    const HeldCase cases[] = {
        { "a thread that spins, in its own code", "zor-heartbeat", true },
        { "a thread inside a read", "zor-reader", false },
    };
    for (const HeldCase& test : cases) {
        SCOPED_TRACE(test.name);
        Testing::TargetProcess target({ "--spin" });
        ASSERT_TRUE(target.started());
        PtraceSession session;
        pid_t tid = holdThreadNamed(target.pid(), test.thread, session);
        ASSERT_NE(tid, 0);
        user_regs_struct own {};
        uint64_t ownMask = 0;
        ASSERT_EQ(::ptrace(PTRACE_GETREGS, tid, nullptr, &own), 0);
        ASSERT_EQ(::ptrace(PTRACE_GETSIGMASK, tid, sizeof ownMask, &ownMask), 0);
        if (test.inOwnCode && long(own.orig_rax) >= 0)
            GTEST_SKIP() << "the spinning thread was stopped inside a call";
        EXPECT_EQ(test.inOwnCode, long(own.orig_rax) < 0);
        std::optional<std::string> maps = ProcFiles::read(ProcFiles::processPath(target.pid(), "maps"));
        ASSERT_TRUE(maps);
        std::optional<Vma> vdso = ProcessMaps::find(*maps, "[vdso]");
        ASSERT_TRUE(vdso);
        TargetMemory memory(
            UniqueFd(::open(ProcFiles::processPath(target.pid(), "mem").c_str(), O_RDONLY | O_CLOEXEC)));
        std::optional<uint64_t> syscallInstruction = memory.findSyscallInstruction(vdso->start, vdso->end);
        ASSERT_TRUE(syscallInstruction);
        ReturnCode code = ReturnFrames::findCode(memory, *maps);
        ASSERT_TRUE(code.usable());

        SyscallInjector injector(session, *syscallInstruction, code);
        user_regs_struct registers = own;
        const InjectionSite site { tid, PtraceSession::baseOptions, test.inOwnCode, &registers, {}, false, false };
        auto expectOwnState = [&](const char* when) {
            user_regs_struct now {};
            uint64_t mask = 0;
            ASSERT_EQ(::ptrace(PTRACE_GETREGS, tid, nullptr, &now), 0);
            ASSERT_EQ(::ptrace(PTRACE_GETSIGMASK, tid, sizeof mask, &mask), 0);
            EXPECT_EQ(std::memcmp(&now, &own, sizeof now), 0) << when;
            EXPECT_EQ(mask, ownMask) << when;
        };
        long result = 0;
        CorpseError error;
        ASSERT_TRUE(injector.run(site, { SYS_getpid, {} }, result, error)) << error.detail;
        EXPECT_EQ(result, target.pid());
        expectOwnState("after a call");

        PendingClone clone = injector.clone(site, CLONE_FILES, error);
        ASSERT_TRUE(clone.ran()) << error.detail;
        ASSERT_GT(clone.child(), 0);
        EXPECT_EQ(clone.result(), clone.child());
        user_regs_struct inCall {};
        ASSERT_EQ(::ptrace(PTRACE_GETREGS, tid, nullptr, &inCall), 0);
        EXPECT_EQ(inCall.rip, code.syscallReturn + 2) << "held at the end of the clone, in our code";
        ASSERT_TRUE(clone.finish(error)) << error.detail;
        expectOwnState("after the clone is finished");
        ::kill(clone.child(), SIGKILL);
        if (!test.inOwnCode) {
            // Stopped again on its way out of its own call, so that the kernel restarts that call on detach.
            EXPECT_TRUE(injector.settle(site, error)) << error.detail;
        }
        ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        Testing::TargetStats stats = target.stats();
        EXPECT_EQ(stats.failures, 0u) << "last errno " << stats.lastErrno;
    }
}

} // namespace
} // namespace Zor::Linux
