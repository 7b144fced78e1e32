// Freezing a target whose threads are in each state they can be in: every thread the kernel lists is held stopped,
// the record lists them in the process's order, and once thawed the target runs on as it did, its calls undisturbed.
#include "ProcFiles.h"
#include "ProcessCensus.h"
#include "ProcessStat.h"
#include "TargetMemory.h"
#include "TargetProcess.h"
#include "ThreadFreezer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <thread>

namespace Zor::Linux {
namespace {

struct FreezeCase {
    const char* name;
    std::vector<std::string> arguments;
    bool jobStopped; // stopped by SIGSTOP before the freeze
    char leaderState { 0 }; // waited for before the freeze
};

const FreezeCase freezeCases[] = {
    { "sleeping threads", { "--idle", "20" }, false },
    { "a thread that spins", { "--spin" }, false },
    { "threads in calls that fail with EINTR after any stop", { "--timed-waits" }, false },
    { "threads that take signals all the time", { "--signals" }, false },
    { "a main thread that has ended", { "--main-exits" }, false, 'Z' },
    { "a process that job control stopped", { "--idle", "4" }, true, 'T' },
};

TEST(ThreadFreezer, HoldsEveryThreadInEachStateAndLetsEachRunOnAsItWas)
{
    for (const FreezeCase& test : freezeCases) {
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
        std::optional<std::vector<pid_t>> listed = ProcFiles::tasks(pid);
        ASSERT_TRUE(listed);
        // The main thread that has ended stays listed, a zombie with no address space, and is not held: the
        // memory is reached through a thread that is left, as the helper reaches it.
        std::vector<pid_t> live;
        for (pid_t tid : *listed) {
            std::optional<ProcessStat> stat = ProcessStat::readTask(pid, tid);
            if (stat && !stat->hasExited())
                live.push_back(tid);
        }
        ASSERT_FALSE(live.empty());
        {
            PtraceSession session;
            TargetMemory memory(
                UniqueFd(::open(ProcFiles::taskPath(pid, live.front(), "mem").c_str(), O_RDONLY | O_CLOEXEC)));
            ThreadFreezer freezer(session, pid, memory);
            CorpseError error;
            ASSERT_TRUE(freezer.freezeAll(Deadline::after(2000), error)) << error.detail;
            std::vector<pid_t> held;
            for (const FrozenTask& task : freezer.tasks()) {
                EXPECT_TRUE(task.stopped) << task.tid;
                held.push_back(task.tid);
            }
            std::sort(held.begin(), held.end());
            std::sort(live.begin(), live.end());
            EXPECT_EQ(held, live);
            freezer.thaw();
            std::vector<CorpseThread> recorded = freezer.record();
            ASSERT_EQ(recorded.size(), live.size());
            std::vector<pid_t> order;
            for (const CorpseThread& thread : recorded)
                order.push_back(thread.tid);
            std::vector<pid_t> listedLive;
            std::copy_if(listed->begin(), listed->end(), std::back_inserter(listedLive),
                [&](pid_t tid) { return std::binary_search(live.begin(), live.end(), tid); });
            EXPECT_EQ(order, listedLive) << "the record keeps the process's own order";
            EXPECT_GT(freezer.pauseNanoseconds(), 0u);
        }
        if (test.jobStopped) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(Testing::mainThreadState(pid), 'T') << "job control's stop outlasts the freeze";
            ASSERT_EQ(::kill(pid, SIGCONT), 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Testing::TargetStats stats = target.stats();
        EXPECT_EQ(stats.failures, 0u) << "last errno " << stats.lastErrno;
        EXPECT_EQ(stats.interrupted, 0u);
    }
}

} // namespace
} // namespace Zor::Linux
