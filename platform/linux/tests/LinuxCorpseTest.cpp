// The corpse of a process we start and of our own process: what it holds, and that it holds it still.
#include "LinuxCorpse.h"
#include "TargetProcess.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include "Pidfd.h"
#include <unistd.h>

namespace Zor::Linux {
namespace {

using Testing::TargetProcess;

TEST(LinuxCorpseChild, KeepsTheWordAsItWasAtTheSnapshot)
{
    TargetProcess target;
    ASSERT_TRUE(target.started());
    CorpseError error;
    std::unique_ptr<Corpse> corpse = Corpse::create(target.pidfd(), target.pid(), error);
    ASSERT_TRUE(corpse) << error.detail;
    ASSERT_EQ(target.command("write 1122334455667788"), "ok");
    uint64_t word = 0;
    ASSERT_EQ(corpse->read(target.wordAddress(), &word, sizeof word), ssize_t(sizeof word));
    EXPECT_EQ(word, target.initialWord());
}

TEST(LinuxCorpseSelf, KeepsTheWordAsItWasAtTheSnapshot)
{
    static volatile uint64_t word = 0x1234;
    UniqueFd pidfd(openPidfd(::getpid()));
    CorpseError error;
    std::unique_ptr<Corpse> corpse = Corpse::create(pidfd.get(), ::getpid(), error);
    ASSERT_TRUE(corpse) << error.detail;
    word = 0x5678;
    uint64_t frozen = 0;
    ASSERT_EQ(corpse->read(uint64_t(uintptr_t(&word)), &frozen, sizeof frozen), ssize_t(sizeof frozen));
    EXPECT_EQ(frozen, 0x1234u);
}

} // namespace
} // namespace Zor::Linux
