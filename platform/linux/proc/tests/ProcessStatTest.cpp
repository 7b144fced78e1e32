// The stat reader, on lines as the kernel writes them, awkward names included, and on our own process.
#include "ProcessStat.h"

#include "ProcFiles.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace Zor::Linux {
namespace {

TEST(ProcessStat, TakesTheNameUpToTheLastParenthesis)
{
    // The name itself holds blanks and parentheses. Ending it at the first ")" would give "a" and
    // shift every field after it; the last ")" leaves " S 1 4242 ..." to be split at blanks.
    std::optional<ProcessStat> stat
        = ProcessStat::parse("4242 (a) b (c)) S 1 4242 4243 0 -1 4194560 100 0 0 0 250 17 0 0 20 0 1 0 99\n");
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->name, "a) b (c)");
    EXPECT_EQ(stat->state, 'S');
    EXPECT_EQ(stat->parentPid, 1);
    EXPECT_EQ(stat->processGroup, 4242);
    EXPECT_EQ(stat->terminalProcessGroup, -1);
    EXPECT_EQ(stat->flags, 4194560u);
    EXPECT_EQ(stat->userTicks, 250u);
    EXPECT_EQ(stat->systemTicks, 17u);
    EXPECT_EQ(stat->threadCount, 1u);
    // The line ends at its 22nd field, before these two. It is still accepted, and they keep the
    // values that stand for unknown.
    EXPECT_EQ(stat->startStack, 0u) << "a line cut before it";
    EXPECT_EQ(stat->exitSignal, -1) << "a line cut before it";
    EXPECT_FALSE(stat->hasExited());
}

TEST(ProcessStat, ThatIsCutShortOrGarbledIsRejected)
{
    // In turn: nothing, no closing parenthesis, no opening one, too few fields, a state of two
    // letters, a parent that is no number, and -12 where systemTicks stands, which cannot be
    // negative.
    for (const char* text : { "", "4242 (name", "4242 name) S 1", "4242 (name) S 1 2 3",
             "4242 (name) SS 1 2 3 4 5 6 7 8 9 10 11 12", "4242 (name) S x 2 3 4 5 6 7 8 9 10 11 12",
             "4242 (name) S 1 2 3 4 5 6 7 8 9 10 11 -12" })
        EXPECT_FALSE(ProcessStat::parse(text)) << text;
}

TEST(ProcessStat, OfThisProcessAgreesWithTheKernel)
{
    std::optional<ProcessStat> stat = ProcessStat::read(::getpid());
    ASSERT_TRUE(stat);
    // The thread that reads is the one described, so it is running at that moment.
    EXPECT_EQ(stat->state, 'R');
    EXPECT_EQ(stat->parentPid, ::getppid());
    EXPECT_EQ(stat->processGroup, ::getpgrp());
    EXPECT_FALSE(stat->flags & ProcessStat::kernelThreadFlag);
    std::optional<std::vector<pid_t>> tasks = ProcFiles::tasks(::getpid());
    ASSERT_TRUE(tasks);
    EXPECT_EQ(stat->threadCount, tasks->size());
    int onTheStack = 0;
    // Holds only on the main thread, whose stack is the one startStack describes.
    EXPECT_GT(stat->startStack, uint64_t(&onTheStack)) << "the stack grows down from where it began";
    // A process started as programs are (fork, posix_spawn) signals its parent with SIGCHLD; a corpse, with none.
    EXPECT_EQ(stat->exitSignal, SIGCHLD);
    // There is no /proc entry for PID 0.
    EXPECT_FALSE(ProcessStat::read(0));
}

} // namespace
} // namespace Zor::Linux
