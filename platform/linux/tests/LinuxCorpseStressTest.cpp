// Many snapshots in a row, snapshots while signals fly, and inspectors killed halfway: the target never notices,
// and nothing of ours is left anywhere.
#include "CapturedThreads.h"
#include "FrozenClone.h"
#include "Pidfd.h"
#include "ProcFiles.h"
#include "ProcessCensus.h"
#include "ProcessStat.h"
#include "TargetProcess.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Zor::Linux {
namespace {

using namespace Testing;
using Clock = std::chrono::steady_clock;

// How many snapshots the endurance test takes (the other loops take a share of it); see BENCHMARKS.md for what
// 1,000 cost. A sanitized helper takes a good part of a second to start and end, so sanitized builds take fewer.
constexpr int enduranceSnapshots = ZOR_ENDURANCE_SNAPSHOTS;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool allocatorMapsAsItGoes = true;
#elif defined(__has_feature)
constexpr bool allocatorMapsAsItGoes = __has_feature(address_sanitizer);
#else
constexpr bool allocatorMapsAsItGoes = false;
#endif

// Our own census, leaving out the mappings where the sanitizer's allocator adds them as it goes.
ProcessCensus ownCensus()
{
    ProcessCensus census = ProcessCensus::of(::getpid());
    if (allocatorMapsAsItGoes)
        census.mappings.clear();
    return census;
}

void snapshotRepeatedly(pid_t pid, int pidfd, int count, bool readFrozenWord = false, uint64_t word = 0,
    uint64_t expected = 0)
{
    for (int index = 0; index < count; ++index) {
        CorpseError error;
        std::unique_ptr<FrozenClone> corpse = FrozenClone::create(pidfd, pid, error);
        ASSERT_TRUE(corpse) << "snapshot " << index << ": " << error.detail << " (errno " << error.errnoValue << ")";
        if (readFrozenWord) {
            uint64_t value = 0;
            ASSERT_EQ(corpse->read(word, &value, sizeof value), ssize_t(sizeof value));
            ASSERT_EQ(value, expected);
        }
    }
}

// A tracer ends by itself once its caller is gone; it may take a moment to finish or roll back first.
bool noTracerLeft(const std::string& targetArgument)
{
    Clock::time_point giveUp = Clock::now() + std::chrono::seconds(10);
    while (!processesWithArgument(targetArgument).empty() && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return processesWithArgument(targetArgument).empty();
}

// What the target and we held before, against what we hold now that every corpse is gone.
void expectNothingLeft(TargetProcess& target, const ProcessCensus& targetBefore, const ProcessCensus& selfBefore)
{
    ProcessCensus targetAfter = ProcessCensus::of(target.pid());
    EXPECT_EQ(targetAfter, targetBefore) << mappingChanges(targetBefore, targetAfter);
    ProcessCensus selfAfter = ownCensus();
    EXPECT_EQ(selfAfter, selfBefore) << mappingChanges(selfBefore, selfAfter);
    EXPECT_TRUE(tracedThreads(target.pid()).empty());
    EXPECT_TRUE(tracedProcessesWithArgument(target.tag()).empty()) << "a corpse was left behind";
}

TEST(LinuxCorpseStress, ATargetSnapshottedOverAndOverNeverNotices)
{
    TargetProcess target;
    ASSERT_TRUE(target.started());
    ProcessCensus targetBefore = ProcessCensus::of(target.pid());
    ProcessCensus selfBefore = ownCensus();
    TargetStats before = target.stats();

    Clock::time_point start = Clock::now();
    snapshotRepeatedly(target.pid(), target.pidfd(), enduranceSnapshots, true, target.wordAddress(),
        target.initialWord());
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    RecordProperty("snapshots", enduranceSnapshots);
    RecordProperty("milliseconds", int(seconds * 1000));
    std::printf("    %d snapshots of a child in %.2f s\n", enduranceSnapshots, seconds);

    TargetStats after = target.stats();
    EXPECT_GT(after.heartbeats, before.heartbeats);
    EXPECT_GT(after.sleeps, before.sleeps);
    EXPECT_EQ(after.failures, 0u) << "a blocking call of the target failed, last with errno " << after.lastErrno;
    expectNothingLeft(target, targetBefore, selfBefore);
}

TEST(LinuxCorpseStress, OurOwnProcessSnapshottedOverAndOverLeavesNothing)
{
    static volatile uint64_t word = 0x0102030405060708;
    ProcessCensus before = ownCensus();
    UniqueFd pidfd(Pidfd::open(::getpid()));
    snapshotRepeatedly(::getpid(), pidfd.get(), enduranceSnapshots / 5, true, uint64_t(uintptr_t(&word)), word);
    pidfd.reset();
    ProcessCensus after = ownCensus();
    EXPECT_EQ(after, before) << mappingChanges(before, after);
    EXPECT_TRUE(tracedThreads(::getpid()).empty());
}

TEST(LinuxCorpseStress, SignalsThatArriveDuringSnapshotsAreDeliveredAndDisturbNothing)
{
    TargetProcess target({ "--signals" });
    ASSERT_TRUE(target.started());
    ProcessCensus targetBefore = ProcessCensus::of(target.pid());
    ProcessCensus selfBefore = ownCensus();
    TargetStats before = target.stats();
    snapshotRepeatedly(target.pid(), target.pidfd(), enduranceSnapshots / 5);
    TargetStats after = target.stats();
    EXPECT_GT(after.signalsHandled, before.signalsHandled);
    // A signal that came while a thread was traced, before or during the freeze, is delivered once: neither lost nor
    // repeated. Once the sending stops, every queued signal sent has been handled, and no more.
    ASSERT_EQ(target.command("quiet-signals"), "ok");
    TargetStats quiet = target.stats();
    for (Clock::time_point giveUp = Clock::now() + std::chrono::seconds(5);
         quiet.queuedSignalsHandled < quiet.queuedSignalsSent && Clock::now() < giveUp; quiet = target.stats())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(quiet.queuedSignalsSent, before.queuedSignalsSent);
    EXPECT_EQ(quiet.queuedSignalsHandled, quiet.queuedSignalsSent);
    EXPECT_GT(after.heartbeats, before.heartbeats);
    EXPECT_EQ(after.failures, 0u) << "last errno " << after.lastErrno;
    expectNothingLeft(target, targetBefore, selfBefore);
}

TEST(LinuxCorpseStress, TwoInspectorsSnapshottingOneTargetTakeTurns)
{
    TargetProcess target;
    ASSERT_TRUE(target.started());
    auto race = [&](int count) {
        std::thread other([&] { snapshotRepeatedly(target.pid(), target.pidfd(), count); });
        snapshotRepeatedly(target.pid(), target.pidfd(), count);
        other.join();
    };
    // A first round, so that the stack and the malloc arena of our second thread are there before we count.
    race(2);
    ProcessCensus targetBefore = ProcessCensus::of(target.pid());
    ProcessCensus selfBefore = ownCensus();
    race(enduranceSnapshots / 20);
    EXPECT_EQ(target.stats().failures, 0u);
    expectNothingLeft(target, targetBefore, selfBefore);
}

TEST(LinuxCorpseStress, AnInspectorKilledDuringASnapshotLeavesTheTargetRunningAndNoCorpse)
{
    TargetProcess target;
    ASSERT_TRUE(target.started());
    ProcessCensus targetBefore = ProcessCensus::of(target.pid());
    ProcessCensus selfBefore = ownCensus();
    TargetStats before = target.stats();
    std::mt19937 random(12345);
    std::string tracerArgument = std::to_string(target.pid());
    for (int round = 0; round < 12; ++round) {
        // The tracer of the last round may still be finishing or rolling back: the next one waits for its turn.
        int output[2];
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        UniqueFd ours(output[0]), theirs(output[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDOUT_FILENO);
        std::string pidText = std::to_string(target.pid());
        char* argv[] = { const_cast<char*>(ZOR_TEST_INSPECTOR_PATH), pidText.data(), nullptr };
        pid_t inspector = 0;
        ASSERT_EQ(::posix_spawn(&inspector, ZOR_TEST_INSPECTOR_PATH, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        theirs.reset();
        // Once it has made its first snapshot, it dies somewhere in one of the next ones.
        pollfd readable { ours.get(), POLLIN, 0 };
        ASSERT_EQ(::poll(&readable, 1, 10000), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 8000));
        ::kill(inspector, SIGKILL);
        int status = 0;
        ::waitpid(inspector, &status, 0);
        char line[256] = {};
        ASSERT_GT(::read(ours.get(), line, sizeof line - 1), 0);
        EXPECT_EQ(std::string(line).rfind("snapshot", 0), 0u) << line;
    }
    EXPECT_TRUE(noTracerLeft(tracerArgument)) << "a tracer was left behind";
    TargetStats after = target.stats();
    EXPECT_GT(after.heartbeats, before.heartbeats);
    EXPECT_EQ(after.failures, 0u) << "last errno " << after.lastErrno;
    expectNothingLeft(target, targetBefore, selfBefore);
}

// The first processor we may run on, and the others we may; false when there are no others.
bool splitProcessors(cpu_set_t& first, cpu_set_t& others)
{
    if (::sched_getaffinity(0, sizeof others, &others) != 0 || CPU_COUNT(&others) < 2)
        return false;
    int processor = 0;
    while (!CPU_ISSET(processor, &others))
        ++processor;
    CPU_ZERO(&first);
    CPU_SET(processor, &first);
    CPU_CLR(processor, &others);
    return true;
}

// A real-time thread that holds a processor for 900 ms from the moment it is made, so that no thread of ordinary
// priority runs there meanwhile: long enough for a release to begin while it holds, well within a snapshot's bound
// of 2 s.
class ProcessorHog {
public:
    explicit ProcessorHog(const cpu_set_t& processor)
        : m_thread([this, processor] { run(processor); })
    {
        while (m_hold == 0)
            std::this_thread::yield();
    }
    ~ProcessorHog()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    ProcessorHog(const ProcessorHog&) = delete;
    ProcessorHog& operator=(const ProcessorHog&) = delete;

    // Once it has let go: whether it held the processor.
    bool held()
    {
        m_thread.join();
        return m_hold == 1;
    }

private:
    void run(cpu_set_t processor)
    {
        sched_param priority { 1 };
        if (::sched_setaffinity(0, sizeof processor, &processor) != 0
            || ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority) != 0) {
            m_hold = -1;
            return;
        }
        m_hold = 1;
        for (Clock::time_point end = Clock::now() + std::chrono::milliseconds(900); Clock::now() < end;) { }
    }

    std::atomic<int> m_hold { 0 }; // 1 once it holds the processor, -1 if it cannot
    std::thread m_thread;
};

// The helper killed while it holds every thread but one (that one waits for a vfork child): the kernel lets the
// threads go without it, and each runs on as if never stopped, no call failing with EINTR.
TEST(LinuxCorpseStress, AHelperKilledWhileItHoldsTheTargetLetsEveryCallRunOn)
{
    TargetProcess target({ "--timed-waits" });
    ASSERT_TRUE(target.started());
    ProcessCensus targetBefore = ProcessCensus::of(target.pid());
    size_t threads = targetBefore.threads;
    ASSERT_EQ(target.command("vfork-sleep 1500"), "vforked");
    std::string tracerArgument = std::to_string(target.pid());
    std::thread snapshot([&] {
        CorpseError error;
        EXPECT_FALSE(FrozenClone::create(target.pidfd(), target.pid(), error));
    });
    // Every thread but the one in vfork is held.
    Clock::time_point giveUp = Clock::now() + std::chrono::seconds(5);
    while (tracedThreads(target.pid()).size() < threads && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<pid_t> tracers = processesWithArgument(tracerArgument);
    ASSERT_EQ(tracers.size(), 1u);
    ::kill(tracers[0], SIGKILL);
    snapshot.join();
    // Until the vfork child ends, and the thread it held with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    TargetStats stats = target.stats();
    EXPECT_EQ(stats.failures, 0u) << "last errno " << stats.lastErrno;
    EXPECT_TRUE(tracedThreads(target.pid()).empty());
    EXPECT_EQ(ProcessCensus::of(target.pid()).children, targetBefore.children);
}

// The helper killed while it keeps a corpse: the corpse, let go, sleeps on in its parking loop, a live child of the
// target that its waiter with __WALL cannot reap, and still readable, until the caller lets the snapshot go and
// another helper has the target reap it.
TEST(LinuxCorpseStress, AHelperKilledWhileItKeepsACorpseLeavesNoZombieOnceReleased)
{
    TargetProcess target({ "--waiter", "all" });
    ASSERT_TRUE(target.started());
    ProcessCensus targetBefore = ProcessCensus::of(target.pid());
    CorpseError error;
    std::unique_ptr<FrozenClone> corpse = FrozenClone::create(target.pidfd(), target.pid(), error);
    ASSERT_TRUE(corpse) << error.detail;
    std::vector<pid_t> tracers = processesWithArgument(std::to_string(target.pid()), corpse->corpsePid());
    ASSERT_EQ(tracers.size(), 1u);
    ::kill(tracers[0], SIGKILL);
    Clock::time_point giveUp = Clock::now() + std::chrono::seconds(5);
    while (!tracedProcessesWithArgument(target.tag()).empty() && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(threadStates(corpse->corpsePid()), "S") << "the corpse is not asleep in its loop";
    std::optional<std::string> call = ProcFiles::read(ProcFiles::processPath(corpse->corpsePid(), "syscall"));
    EXPECT_TRUE(call && call->starts_with(std::to_string(SYS_poll) + " ")) << (call ? *call : "no /proc syscall");
    EXPECT_TRUE(zombieChildren(target.pid()).empty());
    uint64_t word = 0;
    EXPECT_EQ(corpse->read(target.wordAddress(), &word, sizeof word), ssize_t(sizeof word));
    EXPECT_EQ(word, target.initialWord());
    corpse.reset();
    EXPECT_TRUE(zombieChildren(target.pid()).empty());
    ProcessCensus targetAfter = ProcessCensus::of(target.pid());
    EXPECT_EQ(targetAfter, targetBefore) << mappingChanges(targetBefore, targetAfter);
    TargetStats stats = target.stats();
    EXPECT_EQ(stats.strangersReaped, 0u) << "the target's waiter reaped a child it never made";
    EXPECT_EQ(stats.failures, 0u) << "last errno " << stats.lastErrno;
    EXPECT_TRUE(tracedThreads(target.pid()).empty());
}

// The helper and then the caller killed while they keep a corpse: the corpse's loop sees the caller end, and the
// corpse ends too rather than sleep on with nobody to release it (a zombie child of the target's until it ends).
TEST(LinuxCorpseStress, ACorpseWhoseHelperAndCallerAreKilledEnds)
{
    TargetProcess target;
    ASSERT_TRUE(target.started());
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    UniqueFd ours(output[0]), theirs(output[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDOUT_FILENO);
    std::string pidText = std::to_string(target.pid());
    char once[] = "--once-and-wait";
    char* argv[] = { const_cast<char*>(ZOR_TEST_INSPECTOR_PATH), once, pidText.data(), nullptr };
    pid_t inspector = 0;
    ASSERT_EQ(::posix_spawn(&inspector, ZOR_TEST_INSPECTOR_PATH, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    theirs.reset();
    char line[64] = {};
    ASSERT_GT(::read(ours.get(), line, sizeof line - 1), 0);
    ASSERT_EQ(std::string(line), "snapshot\n");
    std::vector<pid_t> corpses = tracedProcessesWithArgument(target.tag());
    ASSERT_EQ(corpses.size(), 1u);
    for (pid_t helper : processesWithArgument(pidText, inspector))
        ::kill(helper, SIGKILL);
    Clock::time_point giveUp = Clock::now() + std::chrono::seconds(5);
    while (!tracedProcessesWithArgument(target.tag()).empty() && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(threadStates(corpses[0]), "S") << "the corpse is not asleep in its loop";
    ::kill(inspector, SIGKILL);
    int status = 0;
    ::waitpid(inspector, &status, 0);
    giveUp = Clock::now() + std::chrono::seconds(5);
    while (zombieChildren(target.pid()).empty() && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(zombieChildren(target.pid()), std::vector<pid_t> { corpses[0] });
}

// A target starved of its processor while a snapshot is let go (a real-time thread holds the one it may run on):
// no thread of it stops within the short bound of the release's freeze, and the release waits on for one to reap
// the corpse in rather than leave it the target's zombie.
TEST(LinuxCorpseStress, ATargetStarvedWhileASnapshotIsLetGoReapsTheCorpseOnceItRuns)
{
    cpu_set_t first, others;
    ASSERT_TRUE(splitProcessors(first, others)) << "the helper needs a processor the target is kept off";
    TargetProcess target;
    ASSERT_TRUE(target.started());
    ProcessCensus targetBefore = ProcessCensus::of(target.pid());
    CorpseError error;
    std::unique_ptr<FrozenClone> corpse = FrozenClone::create(target.pidfd(), target.pid(), error);
    ASSERT_TRUE(corpse) << error.detail;
    for (pid_t tid : threadIds(target.pid()))
        ASSERT_EQ(::sched_setaffinity(tid, sizeof first, &first), 0);
    ProcessorHog hog(first);
    corpse.reset();
    ASSERT_TRUE(hog.held()) << "no real-time thread could hold the target's processor";
    EXPECT_TRUE(zombieChildren(target.pid()).empty()) << "the corpse was left a zombie of the target's";
    ProcessCensus targetAfter = ProcessCensus::of(target.pid());
    EXPECT_EQ(targetAfter, targetBefore) << mappingChanges(targetBefore, targetAfter);
}

// A thread woken from its wait for any child (__WALL) that has no processor yet when a snapshot is let go: the
// release waits for it to stop before it kills the corpse, since once it runs it looks at its children first and
// could reap the dead corpse before the injected wait4 does. A real-time thread holds the waiter's processor while
// every other thread of the target, the corpse and the helper have another; another real-time thread looks at the
// waiter the moment the corpse ends, before the helper can let it go.
TEST(LinuxCorpseStress, AWaiterWithoutAProcessorWhenASnapshotIsLetGoStopsBeforeTheCorpseDies)
{
    cpu_set_t held, others;
    ASSERT_TRUE(splitProcessors(held, others)) << "the waiter needs a processor the rest are kept off";
    TargetProcess target({ "--waiter", "all" });
    ASSERT_TRUE(target.started());
    ProcessCensus targetBefore = ProcessCensus::of(target.pid());
    pid_t waiter = 0;
    for (pid_t tid : threadIds(target.pid())) {
        std::optional<std::string> name = ProcFiles::read(ProcFiles::taskPath(target.pid(), tid, "comm"));
        bool isWaiter = name && name->rfind("zor-waiter", 0) == 0;
        waiter = isWaiter ? tid : waiter;
        ASSERT_EQ(::sched_setaffinity(tid, sizeof held, isWaiter ? &held : &others), 0);
    }
    ASSERT_NE(waiter, 0) << "the target has no waiting thread";
    CorpseError error;
    std::unique_ptr<FrozenClone> corpse = FrozenClone::create(target.pidfd(), target.pid(), error);
    ASSERT_TRUE(corpse) << error.detail;
    // Made in whichever thread: it must be able to die without the held processor.
    ASSERT_EQ(::sched_setaffinity(corpse->corpsePid(), sizeof others, &others), 0);
    UniqueFd corpseEnd(Pidfd::open(corpse->corpsePid()));
    ASSERT_TRUE(corpseEnd.valid());
    for (pid_t helper : processesWithArgument(std::to_string(target.pid())))
        ASSERT_EQ(::sched_setaffinity(helper, sizeof others, &others), 0);
    std::atomic<char> waiterAtCorpseEnd { 0 };
    std::thread watcher([&] {
        // Above any other real-time thread, for the microseconds between the corpse's end and one look.
        sched_param priority { ::sched_get_priority_max(SCHED_FIFO) };
        ::sched_setaffinity(0, sizeof others, &others);
        ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority);
        pollfd ended { corpseEnd.get(), POLLIN, 0 };
        int ready = 0;
        while ((ready = ::poll(&ended, 1, 10000)) < 0 && errno == EINTR) { }
        std::optional<ProcessStat> stat = ProcessStat::readTask(target.pid(), waiter);
        waiterAtCorpseEnd = ready > 0 && stat ? stat->state : '?';
    });
    ProcessorHog hog(held);
    corpse.reset();
    bool hogHeld = hog.held();
    watcher.join();
    ASSERT_TRUE(hogHeld) << "no real-time thread could hold the waiter's processor";
    EXPECT_EQ(waiterAtCorpseEnd, 't') << "the corpse was killed while the waiter, woken, had not stopped";
    TargetStats stats = target.stats();
    EXPECT_EQ(stats.strangersReaped, 0u) << "the target's waiter reaped a child it never made";
    EXPECT_TRUE(zombieChildren(target.pid()).empty()) << "the corpse was left a zombie of the target's";
    ProcessCensus targetAfter = ProcessCensus::of(target.pid());
    EXPECT_EQ(targetAfter, targetBefore) << mappingChanges(targetBefore, targetAfter);
}

// The helper of each of some runs of an operation, each run in a thread of its own, killed at a random instant of
// it; a whole run is timed first, so that the kills fall all through one, and none is killed unless that run worked.
// Stops after the rounds given, or once the kills wanted are made, or once the target has died.
struct RandomKills {
    struct Plan {
        int rounds;
        int kills; // at most rounds
        bool early; // every other kill falls in the first eighth of a run
    };

    bool wholeRunWorked { false };
    int rounds { 0 };
    int killed { 0 };
    bool alive { true };
    unsigned seed { std::random_device {}() };
    long long span { 0 }; // microseconds

    // after: what follows each round's kill and join.
    RandomKills(TargetProcess& target, Plan plan, const std::function<bool()>& run,
        const std::function<void()>& after = [] {})
    {
        const std::string tracerArgument = std::to_string(target.pid());
        Clock::time_point began = Clock::now();
        wholeRunWorked = run();
        after();
        span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count() + 1;
        std::mt19937 random(seed);
        for (; wholeRunWorked && rounds < plan.rounds && killed < plan.kills && alive; ++rounds) {
            std::atomic<bool> done { false };
            std::thread running([&] {
                run();
                done = true;
            });
            std::vector<pid_t> tracers;
            while (tracers.empty() && !done)
                tracers = processesWithArgument(tracerArgument);
            long long within = plan.early && rounds % 2 ? span / 8 + 1 : span;
            std::this_thread::sleep_for(std::chrono::microseconds(random() % within));
            if (!tracers.empty() && ::kill(tracers[0], SIGKILL) == 0)
                ++killed;
            running.join();
            after();
            pollfd ended { target.pidfd(), POLLIN, 0 };
            alive = ::poll(&ended, 1, 0) == 0;
        }
    }
};

// The helper killed at random instants of snapshots of a 1 GiB target, from its start to its end and the injected
// clone included (that clone copies the page tables, about 20 ms here): the target runs on every time, with its
// own registers (the thread the clone is made in holds known ones across sleeps), and nothing of ours is left in
// it, no child either, once the snapshots are let go.
TEST(LinuxCorpseStress, AHelperKilledAtAnyInstantOfASnapshotLeavesTheTargetAsItWas)
{
    TargetProcess target({ "--megabytes", "1024", "--registers" });
    ASSERT_TRUE(target.started());
    ProcessCensus targetBefore = ProcessCensus::of(target.pid());
    std::string tracerArgument = std::to_string(target.pid());
    // The freeze and the clone are in the first eighth of a snapshot, where every other kill falls.
    std::unique_ptr<FrozenClone> corpse;
    RandomKills kills(
        target, { 30, 30, true },
        [&] {
            CorpseError error;
            corpse = FrozenClone::create(target.pidfd(), target.pid(), error);
            return corpse != nullptr;
        },
        [&] { corpse.reset(); });
    ASSERT_TRUE(kills.wholeRunWorked) << "a snapshot could not be made";
    std::printf("%d rounds, %d helpers killed, target %s (seed %u, kills within %lld us)\n", kills.rounds,
        kills.killed, kills.alive ? "alive" : "dead", kills.seed, kills.span);
    ASSERT_TRUE(kills.alive) << "the target died in round " << kills.rounds << " (seed " << kills.seed << ")";
    EXPECT_TRUE(noTracerLeft(tracerArgument)) << "a tracer was left behind";
    // A corpse killed with its helper takes a while to give back 1 GiB (seconds on an emulated processor, beside
    // other tests); the thread that waits for it reaps it then.
    Clock::time_point giveUp = Clock::now() + std::chrono::seconds(20);
    while (ProcessCensus::of(target.pid()) != targetBefore && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(zombieChildren(target.pid()).empty());
    ProcessCensus targetAfter = ProcessCensus::of(target.pid());
    std::string childStates;
    for (pid_t child : targetAfter.children)
        childStates += " " + std::to_string(child) + " in state " + statField(child, 3);
    EXPECT_EQ(targetAfter, targetBefore) << mappingChanges(targetBefore, targetAfter) << childStates;
    EXPECT_TRUE(tracedThreads(target.pid()).empty());
    EXPECT_TRUE(tracedProcessesWithArgument(target.tag()).empty()) << "a corpse was left behind";
    // A thread in a call that fails with EINTR after any stop (the target's epoll_wait) gets it wound back once
    // the helper has seen it stopped; the helper killed between the thread's stop and that moment, a few
    // microseconds of each freeze, leaves it the EINTR. That window is not this test's: every other failure is.
    TargetStats stats = target.stats();
    EXPECT_EQ(stats.registersChanged, 0u);
    EXPECT_EQ(stats.failures - stats.interrupted, 0u) << "last errno " << stats.lastErrno;
    std::printf("calls that failed with EINTR: %llu\n", static_cast<unsigned long long>(stats.interrupted));
}

// The helper killed at a random instant of a snapshot's whole life while a thread of the target waits for any child
// with __WALL: the snapshot, the give-back of every range as a core makes it, and the release. The target runs on,
// and once every snapshot is let go (the caller's reaper done) no corpse and no zombie is left. The waiter can reap
// a corpse only at two instants (the tracer's README, "States"): a helper killed during the injected clone() itself,
// whose child ends through its frame while the waiter races the thread's own reap, and one killed in the microseconds
// between the corpse's kill at release and the injected wait4's reap. How often is measured; before the corpse was
// parked it was 68 and 79 in 100 in two runs; the bound here is 25.
TEST(LinuxCorpseStress, AHelperKilledAtAnyInstantLeavesAWaiterOfTheTargetNoCorpseToReap)
{
    TargetProcess target({ "--waiter", "all", "--megabytes", "64" });
    ASSERT_TRUE(target.started());
    ProcessCensus targetBefore = ProcessCensus::of(target.pid());
    std::vector<pid_t> tagged = processesWithArgument(target.tag()); // the target and the waiter's own child
    std::string tracerArgument = std::to_string(target.pid());
    auto life = [&] {
        CorpseError error;
        std::unique_ptr<FrozenClone> corpse = FrozenClone::create(target.pidfd(), target.pid(), error);
        if (!corpse)
            return false;
        std::vector<uint8_t> page(4096);
        for (const Vma& vma : corpse->vmas()) {
            corpse->read(vma.start, page.data(), size_t(std::min<uint64_t>(page.size(), vma.end - vma.start)));
            corpse->giveBack(vma.start, vma.end - vma.start);
        }
        return true;
    };
    // Each round's helper is killed at an instant of a whole life, from the helper's start to its end; the waiter
    // must not reap in the life the kills are timed by either.
    constexpr int kills = 100;
    int reapedBy = 0;
    uint64_t reaped = target.stats().strangersReaped;
    RandomKills killing(target, { 4 * kills, kills, false }, life, [&] {
        uint64_t now = target.stats().strangersReaped;
        reapedBy += now != reaped;
        reaped = now;
    });
    ASSERT_TRUE(killing.wholeRunWorked) << "a snapshot could not be made";
    std::printf("%d helpers killed in %d rounds (kills within %lld us, seed %u): the waiter reaped a corpse in %d\n",
        killing.killed, killing.rounds, killing.span, killing.seed, reapedBy);
    ASSERT_TRUE(killing.alive) << "the target died in round " << killing.rounds << " (seed " << killing.seed << ")";
    EXPECT_EQ(killing.killed, kills);
    RecordProperty("reapedByTheWaiter", reapedBy);
    EXPECT_LE(reapedBy, kills / 4) << "the target's waiter reaped a child it never made (seed " << killing.seed << ")";
    EXPECT_TRUE(noTracerLeft(tracerArgument)) << "a tracer was left behind";
    EXPECT_TRUE(zombieChildren(target.pid()).empty());
    ProcessCensus targetAfter = ProcessCensus::of(target.pid());
    EXPECT_EQ(targetAfter, targetBefore) << mappingChanges(targetBefore, targetAfter);
    EXPECT_TRUE(tracedThreads(target.pid()).empty());
    EXPECT_EQ(processesWithArgument(target.tag()), tagged) << "a corpse was left behind";
}

// The capture helper killed at random instants of captures of threads: nothing was injected, so the kernel lets
// every thread go, each with its own registers, and the target's calls run on (but for the EINTR window that any
// freeze has, below).
TEST(LinuxCorpseStress, ACaptureHelperKilledAtAnyInstantLeavesTheTargetAsItWas)
{
    TargetProcess target({ "--registers", "--timed-waits" });
    ASSERT_TRUE(target.started());
    ProcessCensus targetBefore = ProcessCensus::of(target.pid());
    std::string tracerArgument = std::to_string(target.pid());
    RandomKills kills(target, { 60, 60, false }, [&] {
        CorpseError error;
        return CapturedThreads::take(target.pidfd(), target.pid(), error) != nullptr;
    });
    ASSERT_TRUE(kills.wholeRunWorked) << "the threads could not be captured";
    std::printf("%d rounds, %d capture helpers killed, target %s (seed %u, kills within %lld us)\n", kills.rounds,
        kills.killed, kills.alive ? "alive" : "dead", kills.seed, kills.span);
    ASSERT_TRUE(kills.alive) << "the target died in round " << kills.rounds << " (seed " << kills.seed << ")";
    EXPECT_TRUE(noTracerLeft(tracerArgument)) << "a tracer was left behind";
    ProcessCensus targetAfter = ProcessCensus::of(target.pid());
    EXPECT_EQ(targetAfter, targetBefore) << mappingChanges(targetBefore, targetAfter);
    EXPECT_TRUE(tracedThreads(target.pid()).empty());
    TargetStats stats = target.stats();
    EXPECT_EQ(stats.registersChanged, 0u);
    EXPECT_EQ(stats.failures - stats.interrupted, 0u) << "last errno " << stats.lastErrno;
    std::printf("calls that failed with EINTR: %llu\n", static_cast<unsigned long long>(stats.interrupted));
}

} // namespace
} // namespace Zor::Linux
