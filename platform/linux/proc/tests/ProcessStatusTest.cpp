// The status reader, on text as the kernel writes it, and on our own process.
#include "ProcessStatus.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace Zor::Linux {
namespace {

TEST(ProcessStatus, GivesTheFieldsWeUse)
{
    // Tgid and Pid differ, as for a thread other than the main one, and so do the four numbers of
    // Uid and Gid, so a mixed-up line or column shows. The blank that ends the Groups line must
    // not add a fourth group.
    std::optional<ProcessStatus> status = ProcessStatus::parse("Name:\tx\nTgid:\t10\nPid:\t11\nPPid:\t9\nTracerPid:\t7\n"
                                                               "NSpid:\t11\t3\n"
                                                               "Uid:\t1000\t1001\t1002\t1003\nGid:\t5\t6\t7\t8\nGroups:\t4 24 27 \n"
                                                               "SigPnd:\t0000000000000100\nShdPnd:\t0000000000000002\n"
                                                               "SigBlk:\tfffffffe7ffbfeff\nSigCgt:\t0000000180004002\n"
                                                               "CapPrm:\t000001ffffffffff\nCapEff:\t0000000000080000\n"
                                                               "Seccomp:\t2\n");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->tgid, 10);
    EXPECT_EQ(status->parentPid, 9);
    EXPECT_EQ(status->tracerPid, 7);
    EXPECT_EQ(status->namespacePids, (std::vector<uint64_t> { 11, 3 }));
    EXPECT_EQ(status->seccompMode, 2);
    EXPECT_EQ(status->uids, (std::vector<uint64_t> { 1000, 1001, 1002, 1003 }));
    EXPECT_EQ(status->gids, (std::vector<uint64_t> { 5, 6, 7, 8 }));
    EXPECT_EQ(status->groups, (std::vector<uint64_t> { 4, 24, 27 }));
    // Signal n is bit n - 1: 0x100 is bit 8, signal 9, pending for the thread alone, and 0x2 is
    // signal 2, pending for the whole process.
    EXPECT_EQ(status->pendingSignals, 0x100u);
    EXPECT_EQ(status->sharedPendingSignals, 0x2u);
    EXPECT_EQ(status->blockedSignals, 0xfffffffe7ffbfeffu);
    EXPECT_EQ(status->caughtSignals, 0x180004002u);
    EXPECT_EQ(status->permittedCapabilities, 0x1ffffffffffu);
    // Capabilities count from bit 0, unlike signals: 0x80000 is bit 19, CAP_SYS_PTRACE.
    EXPECT_EQ(status->effectiveCapabilities, 0x80000u);
}

TEST(ProcessStatus, FieldsTheKernelLeavesOutStayUnknown)
{
    // Tgid alone is enough for a result. A Uid line without numbers gives an empty list, and a
    // mask that is not hexadecimal gives no value.
    std::optional<ProcessStatus> status = ProcessStatus::parse("Tgid:\t10\nUid:\nCapEff:\tzz\n");
    ASSERT_TRUE(status);
    // Not 0, which is a real answer: no seccomp. The capability masks are optional for the same
    // reason, as a mask of 0 means a process without capabilities.
    EXPECT_EQ(status->seccompMode, -1);
    EXPECT_TRUE(status->uids.empty());
    EXPECT_TRUE(status->gids.empty());
    EXPECT_FALSE(status->effectiveCapabilities);
    EXPECT_FALSE(status->permittedCapabilities);
    // Without a readable Tgid there is no result: an empty text, no such line, a value that is no
    // number, a missing colon.
    for (const char* text : { "", "Name:\tx\n", "Tgid:\tten\n", "Tgid 10\n" })
        EXPECT_FALSE(ProcessStatus::parse(text)) << text;
}

TEST(ProcessStatus, AShadowStackIsSeenOnlyWhereTheKernelListsOne)
{
    // Kernels before 6.6 have no user shadow stacks, and no x86_Thread_features line to list them in.
    struct {
        // Appended to a Tgid line, since parse() rejects a text without one. Both names begin
        // alike, so the colon must be part of the match: in the last row only the locked line says
        // shstk, and the answer is false.
        const char* lines;
        bool shadowStack;
    } cases[] = {
        { "", false },
        { "x86_Thread_features:\t\nx86_Thread_features_locked:\t\n", false },
        { "x86_Thread_features:\tshstk\nx86_Thread_features_locked:\t\n", true },
        { "x86_Thread_features:\tshstk wrss\nx86_Thread_features_locked:\tshstk wrss\n", true },
        // Locked off: the C library chose to run without one.
        { "x86_Thread_features:\t\nx86_Thread_features_locked:\tshstk\n", false },
    };
    for (const auto& expected : cases) {
        std::optional<ProcessStatus> status = ProcessStatus::parse(std::string("Tgid:\t10\n") + expected.lines);
        ASSERT_TRUE(status) << expected.lines;
        EXPECT_EQ(status->shadowStack, expected.shadowStack) << expected.lines;
    }
}

TEST(ProcessStatus, OfThisProcessAgreesWithTheKernel)
{
    std::optional<ProcessStatus> own = ProcessStatus::readOwn();
    std::optional<ProcessStatus> byPid = ProcessStatus::read(::getpid());
    std::optional<ProcessStatus> thread = ProcessStatus::readTask(::getpid(), ::gettid());
    // Fatal, because the lines below dereference all three.
    ASSERT_TRUE(own && byPid && thread);
    EXPECT_EQ(own->tgid, ::getpid());
    EXPECT_EQ(byPid->parentPid, ::getppid());
    EXPECT_EQ(thread->tgid, ::getpid());
    ASSERT_FALSE(own->namespacePids.empty());
    // The first number is the PID in the namespace the procfs mount belongs to, so /proc must be
    // that of the test's own namespace.
    EXPECT_EQ(own->namespacePids.front(), uint64_t(::getpid()));
    // Real, effective, saved and file system IDs, in that order. The last two equal the effective
    // one as long as nothing in the process has set them apart.
    EXPECT_EQ(own->uids, (std::vector<uint64_t> { ::getuid(), ::geteuid(), ::geteuid(), ::geteuid() }));
    // Holds only where the test itself runs without a seccomp filter; under one the mode is 2.
    EXPECT_EQ(own->seccompMode, 0);
    // Only that a mask was read: its bits depend on the user who runs the test.
    EXPECT_TRUE(own->effectiveCapabilities);
}

} // namespace
} // namespace Zor::Linux
