// Snapshots that cannot be made fail cleanly, in bounded time, and leave the target as it was.
#include "FrozenClone.h"
#include "Pidfd.h"
#include "ProcessCensus.h"
#include "ProgramRun.h"
#include "ScratchDirectory.h"
#include "TargetProcess.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <thread>

namespace Zor::Linux {
namespace {

using namespace Testing;
using Clock = std::chrono::steady_clock;

CorpseError failedSnapshot(pid_t pid, int pidfd)
{
    CorpseError error;
    std::unique_ptr<FrozenClone> corpse = FrozenClone::create(pidfd, pid, error);
    EXPECT_FALSE(corpse) << "a snapshot was made where none should be";
    EXPECT_FALSE(error.detail.empty());
    return error;
}

// The target still runs as before: its threads make progress and none of its blocking calls failed. A thread left
// stopped never makes any; on a loaded machine one that runs may wait a good while for a processor (without any
// snapshot, a heartbeat of 100 us went without a beat for 30 ms in 1 of 100 tries at a load of 15).
void expectUndisturbed(TargetProcess& target)
{
    TargetStats before = target.stats();
    TargetStats after = before;
    for (Clock::time_point giveUp = Clock::now() + std::chrono::seconds(5);
         (after.heartbeats == before.heartbeats || after.sleeps == before.sleeps) && Clock::now() < giveUp;
         after = target.stats())
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_GT(after.heartbeats, before.heartbeats);
    EXPECT_GT(after.sleeps, before.sleeps);
    EXPECT_EQ(after.failures, 0u) << "last errno " << after.lastErrno;
    EXPECT_TRUE(tracedThreads(target.pid()).empty());
    EXPECT_TRUE(tracedProcessesWithArgument(target.tag()).empty()) << "a corpse was left behind";
}

TEST(LinuxCorpseFailure, AThreadThatCannotBeStoppedTimesOutAndEveryOtherThreadRunsOn)
{
    TargetProcess target;
    ASSERT_TRUE(target.started());
    ASSERT_EQ(target.command("vfork-sleep 4000"), "vforked");
    Clock::time_point start = Clock::now();
    CorpseError error = failedSnapshot(target.pid(), target.pidfd());
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(error.failure, CorpseFailure::Timeout) << error.detail;
    EXPECT_NE(error.detail.find(" is a vfork parent waiting for its child"), std::string::npos) << "which thread, and why: " << error.detail;
    EXPECT_GE(seconds, 1.5);
    EXPECT_LE(seconds, 4.0);
    expectUndisturbed(target);
}

// The threads that did stop are let go exactly as after a snapshot: calls that fail with EINTR after any stop run
// on as if never stopped.
TEST(LinuxCorpseFailure, AFreezeThatTimesOutLetsNoCallFailWithEintr)
{
    TargetProcess target({ "--timed-waits" });
    ASSERT_TRUE(target.started());
    // Long enough to outlast the freeze's bound even when starting the helper is slow on a loaded machine.
    ASSERT_EQ(target.command("vfork-sleep 4000"), "vforked");
    Clock::time_point vforked = Clock::now();
    CorpseError error = failedSnapshot(target.pid(), target.pidfd());
    EXPECT_EQ(error.failure, CorpseFailure::Timeout) << error.detail;
    // Until the vfork child ends, and the thread it held with it.
    std::this_thread::sleep_until(vforked + std::chrono::milliseconds(4500));
    expectUndisturbed(target);
}

TEST(LinuxCorpseFailure, AProcessThatExitsDuringTheSnapshotIsReportedGone)
{
    TargetProcess target;
    ASSERT_TRUE(target.started());
    // The vfork child holds one thread until it kills the whole process.
    ASSERT_EQ(target.command("vfork-kill 300"), "vforked");
    CorpseError error = failedSnapshot(target.pid(), target.pidfd());
    EXPECT_EQ(error.failure, CorpseFailure::NoSuchProcess) << error.detail;
    int status = target.waitForExit(5000);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The helper may still be ending the clone it made when the process went; it has a moment for that.
    Clock::time_point giveUp = Clock::now() + std::chrono::seconds(5);
    while (!processesWithArgument(target.tag()).empty() && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(processesWithArgument(target.tag()).empty()) << "a corpse was left behind";
    EXPECT_TRUE(processesWithArgument(std::to_string(target.pid())).empty()) << "a tracer was left behind";
}

TEST(LinuxCorpseFailure, AProcessAlreadyGoneIsReportedGone)
{
    for (bool reaped : { false, true }) {
        TargetProcess target;
        ASSERT_TRUE(target.started());
        ::kill(target.pid(), SIGKILL);
        if (reaped) {
            target.waitForExit(5000);
        } else {
            // A zombie until we reap it.
            siginfo_t info {};
            ::waitid(P_PID, id_t(target.pid()), &info, WEXITED | WNOWAIT);
        }
        CorpseError error = failedSnapshot(target.pid(), target.pidfd());
        EXPECT_EQ(error.failure, CorpseFailure::NoSuchProcess) << (reaped ? "reaped: " : "zombie: ") << error.detail;
    }
}

TEST(LinuxCorpseFailure, AProcessTracedByAnotherIsNotPermitted)
{
    TargetProcess target;
    ASSERT_TRUE(target.started());
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, target.pid(), nullptr, nullptr), 0);
    CorpseError error = failedSnapshot(target.pid(), target.pidfd());
    EXPECT_EQ(error.failure, CorpseFailure::NotPermitted) << error.detail;
    EXPECT_EQ(error.errnoValue, EPERM);
    // Let it go: a seized thread is detached from a stop.
    ::ptrace(PTRACE_INTERRUPT, target.pid(), nullptr, nullptr);
    int status = 0;
    ::waitpid(target.pid(), &status, __WALL);
    ::ptrace(PTRACE_DETACH, target.pid(), nullptr, nullptr);
    expectUndisturbed(target);
}

// Threads are taken in the order of their ids: those before the one another tracer holds were stopped already,
// and run on as if never stopped, with no call failing with EINTR. The thread held is the newest, one that waits
// for a vfork child (so that letting it go later disturbs no call of its own).
TEST(LinuxCorpseFailure, ThreadsStoppedBeforeARefusalRunOnWithoutEintr)
{
    TargetProcess target({ "--timed-waits" });
    ASSERT_TRUE(target.started());
    ASSERT_EQ(target.command("vfork-sleep 300"), "vforked");
    pid_t last = 0;
    for (pid_t tid : threadIds(target.pid()))
        last = std::max(last, tid);
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, last, nullptr, nullptr), 0);
    CorpseError error = failedSnapshot(target.pid(), target.pidfd());
    EXPECT_EQ(error.failure, CorpseFailure::NotPermitted) << error.detail;
    ::ptrace(PTRACE_INTERRUPT, last, nullptr, nullptr);
    int status = 0;
    ::waitpid(last, &status, __WALL);
    ::ptrace(PTRACE_DETACH, last, nullptr, nullptr);
    expectUndisturbed(target);
}

TEST(LinuxCorpseFailure, AProcessUnderSeccompIsRefusedBeforeAnythingIsInjected)
{
    TargetProcess target({ "--seccomp" });
    ASSERT_TRUE(target.started());
    CorpseError error = failedSnapshot(target.pid(), target.pidfd());
    EXPECT_EQ(error.failure, CorpseFailure::SeccompRefuses) << error.detail;
    expectUndisturbed(target);
}

// The helper runs with the caller's privileges, so only where the code that starts it lies decides what runs: an
// inspector copied where no libexec folder lies beside it finds no helper, and reports where it looked, whatever
// its environment names and whatever lies in its current directory, none of which runs.
TEST(LinuxCorpseFailure, OnlyTheHelperBesideTheCodeEverRuns)
{
    TargetProcess target;
    ASSERT_TRUE(target.started());
    Zor::Testing::ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    const std::filesystem::path programs = scratch.path() / "bin";
    std::filesystem::create_directory(programs);
    const std::filesystem::path inspector = programs / "zor-corpse-test-inspector";
    std::filesystem::copy_file(ZOR_TEST_INSPECTOR_PATH, inspector);
    const std::filesystem::path ran = scratch.path() / "ran";
    for (const std::filesystem::path& planted : { programs / "zor-corpse-tracer", scratch.path() / "planted" }) {
        std::ofstream script(planted);
        script << "#!/bin/sh\ntouch '" << ran.string() << "'\n";
        script.close();
        std::filesystem::permissions(planted, std::filesystem::perms::owner_all);
    }
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(programs);
    // The name the helper was once overridden by, as sudo -E would carry it.
    ::setenv("ZOR_CORPSE_TRACER", (scratch.path() / "planted").c_str(), 1);
    Zor::Testing::ProgramRun run = Zor::Testing::ProgramRun::of(inspector.string(), { "--once", std::to_string(target.pid()) });
    ::unsetenv("ZOR_CORPSE_TRACER");
    std::filesystem::current_path(before);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find(programs.string() + "/../libexec/zor-corpse-tracer"), std::string::npos)
        << "where it looked: " << run.out;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(std::filesystem::exists(ran)) << "a planted program ran";
    expectUndisturbed(target);
}

TEST(LinuxCorpseFailure, APidfdOfAnotherProcessIsRefused)
{
    TargetProcess target;
    ASSERT_TRUE(target.started());
    UniqueFd ours(Pidfd::open(::getpid()));
    CorpseError error = failedSnapshot(target.pid(), ours.get());
    EXPECT_EQ(error.failure, CorpseFailure::Internal) << error.detail;
    CorpseError bad = failedSnapshot(target.pid(), -1);
    EXPECT_EQ(bad.failure, CorpseFailure::Internal);
    expectUndisturbed(target);
}

TEST(LinuxCorpseFailure, AProcessStoppedByJobControlStaysStopped)
{
    TargetProcess target;
    ASSERT_TRUE(target.started());
    ::kill(target.pid(), SIGSTOP);
    Clock::time_point giveUp = Clock::now() + std::chrono::seconds(5);
    while (threadStates(target.pid()).find_first_not_of('T') != std::string::npos && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(threadStates(target.pid()).find_first_not_of('T'), std::string::npos);

    CorpseError error;
    std::unique_ptr<FrozenClone> corpse = FrozenClone::create(target.pidfd(), target.pid(), error);
    ASSERT_TRUE(corpse) << error.detail;
    for (const CorpseThread& thread : corpse->threads())
        EXPECT_EQ(thread.state, 'T') << thread.name;
    uint64_t word = 0;
    EXPECT_EQ(corpse->read(target.wordAddress(), &word, sizeof word), ssize_t(sizeof word));
    EXPECT_EQ(word, target.initialWord());

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(threadStates(target.pid()).find_first_not_of('T'), std::string::npos) << threadStates(target.pid());
    corpse.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(threadStates(target.pid()).find_first_not_of('T'), std::string::npos) << threadStates(target.pid());
    ::kill(target.pid(), SIGCONT);
    expectUndisturbed(target);
}

} // namespace
} // namespace Zor::Linux
