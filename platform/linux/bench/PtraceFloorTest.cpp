// The floor lets every thread of its target go, however it ends: after its measure, dropped before it, with a
// main thread that has ended, in a process job control stopped, and in one killed once seized. Afterwards no
// thread is traced or held in a ptrace stop, and the target runs on.
#include "ProcFiles.h"
#include "ProcessCensus.h"
#include "ProcessStat.h"
#include "ProcessStatus.h"
#include "PtraceFloor.h"
#include "TargetProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <poll.h>
#include <thread>

namespace Zor::Linux::Bench {
namespace {

enum class Ending { Measured, Dropped, KilledThenMeasured };

struct FloorCase {
    const char* name;
    std::vector<std::string> arguments;
    Ending ending;
    bool jobStopped { false };   // stopped by SIGSTOP before the floor
    char leaderState { 0 };      // waited for before the floor
};

const FloorCase floorCases[] = {
    { "sleeping threads, measured", { "--idle", "20" }, Ending::Measured },
    { "sleeping threads, dropped once seized", { "--idle", "20" }, Ending::Dropped },
    { "a thread that spins, measured", { "--spin" }, Ending::Measured },
    { "a main thread that has ended", { "--main-exits" }, Ending::Measured, false, 'Z' },
    { "a process that job control stopped", { "--idle", "4" }, Ending::Measured, true, 'T' },
    { "a process killed once seized", { "--idle", "20" }, Ending::KilledThenMeasured },
};

std::vector<pid_t> liveThreads(pid_t pid)
{
    std::vector<pid_t> live;
    for (pid_t tid : ProcFiles::tasks(pid).value_or(std::vector<pid_t> {})) {
        std::optional<ProcessStat> stat = ProcessStat::readTask(pid, tid);
        if (stat && !stat->hasExited())
            live.push_back(tid);
    }
    return live;
}

TEST(PtraceFloor, LetsEveryThreadGoHoweverItEnds)
{
    PtraceSession session;
    ASSERT_TRUE(session.valid());
    for (const FloorCase& test : floorCases) {
        SCOPED_TRACE(test.name);
        Testing::TargetProcess target(test.arguments);
        ASSERT_TRUE(target.started());
        const pid_t pid = target.pid();
        if (test.jobStopped) {
            ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        }
        if (test.leaderState) {
            ASSERT_TRUE(Testing::awaitMainThreadState(pid, test.leaderState));
        }
        if (test.jobStopped) {
            // Every thread in the group stop before the floor seizes them, so that the case is the same each run.
            ASSERT_TRUE(Testing::awaitEveryThreadState(pid, 'T'));
        }
        const std::vector<pid_t> live = liveThreads(pid);
        ASSERT_FALSE(live.empty());
        {
            std::string error;
            std::unique_ptr<PtraceFloor> floor = PtraceFloor::seize(session, pid, error);
            ASSERT_TRUE(floor) << error;
            EXPECT_EQ(floor->seizedThreads(), live.size()) << "every live thread, and no main thread that has ended";
            if (test.ending == Ending::KilledThenMeasured) {
                ASSERT_EQ(::kill(pid, SIGKILL), 0);
            }
            if (test.ending != Ending::Dropped) {
                std::optional<PtraceFloor::Span> span = floor->stopAndRelease(error);
                ASSERT_TRUE(span) << error;
                if (test.ending == Ending::Measured) {
                    EXPECT_EQ(span->threads, live.size());
                    EXPECT_GT(span->nanoseconds, 0u);
                }
            }
        }
        if (test.ending == Ending::KilledThenMeasured) {
            // Every thread's end was collected: nothing of the process is left waiting for us.
            pollfd ended { target.pidfd(), POLLIN, 0 };
            EXPECT_EQ(::poll(&ended, 1, 5000), 1);
            continue;
        }
        for (pid_t tid : live) {
            std::optional<ProcessStatus> status = ProcessStatus::readTask(pid, tid);
            ASSERT_TRUE(status) << tid;
            EXPECT_EQ(status->tracerPid, 0) << tid;
            std::optional<ProcessStat> stat = ProcessStat::readTask(pid, tid);
            ASSERT_TRUE(stat) << tid;
            EXPECT_NE(stat->state, 't') << tid;
        }
        if (test.jobStopped) {
            // A thread let go is woken to take part in the group stop again: running for a moment, then stopped.
            EXPECT_TRUE(Testing::awaitEveryThreadState(pid, 'T')) << "job control's stop outlasts the floor";
            ASSERT_EQ(::kill(pid, SIGCONT), 0);
        }
        uint64_t before = target.stats().heartbeats;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Testing::TargetStats stats = target.stats();
        EXPECT_GT(stats.heartbeats, before);
        // Bare ptrace winds back no call: one the kernel does not restart after a stop (the poller's epoll_wait)
        // fails with EINTR, as the target counts it, and nothing fails otherwise.
        EXPECT_EQ(stats.failures, stats.interrupted) << "last errno " << stats.lastErrno;
    }
}

} // namespace
} // namespace Zor::Linux::Bench
