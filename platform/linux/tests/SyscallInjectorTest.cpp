// A call injected into a thread whose way back to user mode faults: the kernel then forces a SIGSEGV on the thread,
// which no mask holds back. A kernel that cannot say where a corpse's rseq area is (before 5.13) leaves the corpse
// registered, and the first call after its area was given back goes this way; the area is unmapped here to force it.
#include "ProcFiles.h"
#include "ProcessCensus.h"
#include "ProcessMaps.h"
#include "RseqRegistration.h"
#include "SyscallInjector.h"
#include "TargetMemory.h"
#include "TargetProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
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

} // namespace
} // namespace Zor::Linux
