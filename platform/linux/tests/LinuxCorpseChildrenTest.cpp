// A corpse is made as a child of its target, and none of the target's wait calls ever sees it: not while it
// lives, not when it dies, not in a PID namespace whose init never reaps.
#include "FrozenClone.h"
#include "ProcessCensus.h"
#include "TargetProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace Zor::Linux {
namespace {

using namespace Testing;

#if defined(__SANITIZE_ADDRESS__)
constexpr int snapshotsPerCase = 20;
#else
constexpr int snapshotsPerCase = 100;
#endif

void snapshotAndRelease(TargetProcess& target, int count)
{
    for (int index = 0; index < count; ++index) {
        CorpseError error;
        std::unique_ptr<FrozenClone> corpse = FrozenClone::create(target.pidfd(), target.pid(), error);
        ASSERT_TRUE(corpse) << "snapshot " << index << ": " << error.detail;
        uint64_t word = 0;
        ASSERT_EQ(corpse->read(target.wordAddress(), &word, sizeof word), ssize_t(sizeof word));
        EXPECT_EQ(word, target.initialWord());
    }
}

TEST(LinuxCorpseChildren, AThreadWaitingForAnyChildNeverReapsOurs)
{
    for (const char* kind : { "all", "plain" }) {
        SCOPED_TRACE(std::string("--waiter ") + kind);
        TargetProcess target({ "--waiter", kind });
        ASSERT_TRUE(target.started());
        ProcessCensus before = ProcessCensus::of(target.pid());
        snapshotAndRelease(target, snapshotsPerCase);
        TargetStats stats = target.stats();
        EXPECT_EQ(stats.strangersReaped, 0u) << "the target's waiter reaped a child it never made";
        EXPECT_EQ(stats.failures, 0u) << "last errno " << stats.lastErrno;
        ProcessCensus after = ProcessCensus::of(target.pid());
        EXPECT_EQ(after, before) << mappingChanges(before, after);
    }
}

// unshare (util-linux) runs the target, or an init that starts it and never reaps, as PID 1 of a new namespace.
TEST(LinuxCorpseChildren, AnInitThatNeverReapsIsLeftNoZombieOfOurs)
{
    struct Case {
        const char* name;
        bool targetIsInit;
    };
    for (const Case& each : { Case { "the target is the namespace's init", true },
             Case { "the target runs under an init that never reaps", false } }) {
        SCOPED_TRACE(each.name);
        std::vector<std::string> arguments { "--waiter", "plain" };
        if (!each.targetIsInit)
            arguments.push_back("--never-reaps");
        TargetProcess target({ "unshare", "--pid", "--fork", "--kill-child" }, arguments);
        ASSERT_TRUE(target.started()) << "unshare could not start the target in a PID namespace of its own";
        pid_t init = each.targetIsInit ? target.pid() : pid_t(std::atoi(statField(target.pid(), 4).c_str()));
        ASSERT_GT(init, 0);
        ProcessCensus before = ProcessCensus::of(target.pid());
        snapshotAndRelease(target, 5);
        // A corpse that went to the init would be a zombie there by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(zombieChildren(init).empty()) << "a zombie was left with the namespace's init";
        EXPECT_TRUE(zombieChildren(target.pid()).empty()) << "a zombie was left with the target";
        ProcessCensus after = ProcessCensus::of(target.pid());
        EXPECT_EQ(after, before) << mappingChanges(before, after);
        EXPECT_EQ(target.stats().strangersReaped, 0u) << "the target's wait() reaped a child it never made";
    }
}

} // namespace
} // namespace Zor::Linux
