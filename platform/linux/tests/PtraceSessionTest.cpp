// The session's one view of the stops the kernel reports: a stop waited for by its task leaves the others' queued,
// none lost; a task released is let go at its stop; a wait past its deadline says so.
#include "ProcFiles.h"
#include "ProcessStatus.h"
#include "PtraceSession.h"
#include "TargetProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace Zor::Linux {
namespace {

// Seizes four threads of a target, marks the last to be let go, and sends all four interrupts
// before asking the session for any stop. The third thread's stop is asked for first, out of turn;
// two open waits must then give the first two threads, and a final short wait must time out. The
// target's task status and failure count show afterwards what became of its threads.
TEST(PtraceSession, AStopWaitedForByItsTaskLeavesTheOthersQueuedAndAReleasedTaskIsLetGoAtItsStop)
{
    Testing::TargetProcess target({ "--idle", "4" });
    ASSERT_TRUE(target.started());
    std::optional<std::vector<pid_t>> tids = ProcFiles::tasks(target.pid());
    ASSERT_TRUE(tids && tids->size() >= 4);
    std::vector<pid_t> held(tids->begin(), tids->begin() + 4);
    PtraceSession session;
    ASSERT_TRUE(session.valid());
    for (pid_t tid : held)
        ASSERT_EQ(::ptrace(PTRACE_SEIZE, tid, nullptr, PtraceSession::baseOptions), 0);
    // Marked before the interrupts are sent, so the session knows of it whichever wait takes in
    // this thread's stop.
    session.releaseOnStop(held[3]);
    for (pid_t tid : held)
        ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr), 0);

    std::optional<TraceStop> last = session.nextOf(held[2], Deadline::after(5000));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->tid, held[2]);
    EXPECT_TRUE(last->isInterruptStop());
    std::vector<pid_t> others;
    while (others.size() < 2) {
        std::optional<TraceStop> stop = session.next(Deadline::after(5000));
        ASSERT_TRUE(stop) << "a stop was lost";
        EXPECT_TRUE(stop->isInterruptStop());
        others.push_back(stop->tid);
    }
    // The threads may stop in any order, so both lists are sorted and only their members are
    // compared.
    std::sort(others.begin(), others.end());
    std::vector<pid_t> expected { held[0], held[1] };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(others, expected) << "the released task's stop is not reported";

    // Cleared first, so that ETIMEDOUT below can only come from this wait.
    errno = 0;
    EXPECT_FALSE(session.next(Deadline::after(20)));
    EXPECT_EQ(errno, ETIMEDOUT);
    std::optional<ProcessStatus> released = ProcessStatus::readTask(target.pid(), held[3]);
    ASSERT_TRUE(released);
    EXPECT_EQ(released->tracerPid, 0) << "let go at its stop";
    // The fourth thread is left out: it is no longer traced, and a detach would fail with ESRCH.
    for (pid_t tid : { held[0], held[1], held[2] })
        EXPECT_EQ(::ptrace(PTRACE_DETACH, tid, nullptr, nullptr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Testing::TargetStats stats = target.stats();
    EXPECT_EQ(stats.failures, 0u) << "last errno " << stats.lastErrno;
}

} // namespace
} // namespace Zor::Linux
