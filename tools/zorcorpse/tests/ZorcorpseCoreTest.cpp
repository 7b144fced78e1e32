// zorcorpse core: a file written without ever following a link, destroying a file by surprise, or leaving a part of
// one behind.
#include "CoreFileFixture.h"
#include "ProcessCensus.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

using namespace ZorcorpseTest;

namespace {

// The first bytes of a file, at most count of them.
std::string headOf(const std::filesystem::path& path, size_t count)
{
    std::string bytes(count, '\0');
    std::ifstream file(path, std::ios::binary);
    file.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<size_t>(file.gcount()));
    return bytes;
}

} // namespace

TEST_F(ZorcorpseCore, NeverReplacesOrFollowsWithoutForce)
{
    const std::string existing = path("existing");
    std::ofstream(existing) << "keep me";
    const std::string link = path("link");
    const std::string linkTarget = path("link-target");
    ASSERT_EQ(symlink(linkTarget.c_str(), link.c_str()), 0);

    ProgramRun refused = zorcorpse({ "core", pid(), "-o", existing });
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "zorcorpse: " + existing + " exists: not replaced (give --force to replace it)\n");
    EXPECT_EQ(headOf(existing, 64), "keep me");

    ProgramRun throughLink = zorcorpse({ "core", pid(), "-o", link });
    EXPECT_EQ(throughLink.status, 1);
    EXPECT_FALSE(std::filesystem::exists(linkTarget)) << "a dangling link is not followed";

    ProgramRun directory = zorcorpse({ "core", pid(), "-o", m_scratch.path().string(), "--force" });
    EXPECT_EQ(directory.status, 1);
    EXPECT_NE(directory.err.find("is not a regular file or a symbolic link: not replaced"), std::string::npos)
        << directory.err;

    // With --force a regular file and a link are replaced whole; a link's target is never written.
    ProgramRun replaced = zorcorpse({ "core", pid(), "-o", existing, "--force" });
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(headOf(existing, 4), "\177ELF");
    EXPECT_EQ(permissionsOf(existing), 0600u);
    ProgramRun overLink = zorcorpse({ "core", pid(), "-o", link, "--force" });
    ASSERT_EQ(overLink.status, 0) << overLink.err;
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_FALSE(std::filesystem::exists(linkTarget));

    size_t entries = std::distance(std::filesystem::directory_iterator(m_scratch.path()), {});
    EXPECT_EQ(entries, 2u) << "no temporary file is left behind";
}

// A core is written to a temporary file beside the name and renamed at the end: a signal that stops zorcorpse
// midway leaves neither a part of a core under the name nor the temporary file, and the target runs on.
TEST_F(ZorcorpseCore, ASignalMidwayLeavesNoFile)
{
    const std::string core = path("core");
    for (int signal : { SIGINT, SIGTERM, SIGHUP }) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execl(ZORCORPSE_PATH, ZORCORPSE_PATH, "core", pid().c_str(), "-o", core.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // The signal comes once the file exists, under whatever name zorcorpse gives it.
        bool sawFile = false;
        for (int tries = 0; tries < 5000 && !sawFile; ++tries) {
            sawFile = std::filesystem::directory_iterator(m_scratch.path()) != std::filesystem::directory_iterator();
            if (!sawFile)
                usleep(1000);
        }
        EXPECT_TRUE(sawFile);
        kill(child, signal);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << strsignal(signal) << ": status " << status;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_scratch.path()), {}), 0)
            << strsignal(signal) << ": nothing is left behind";
    }
    ProgramRun threads = zorcorpse({ "threads", pid() });
    EXPECT_EQ(threads.status, 0) << "the target was let go: " << threads.err;
}

// The corpse's teardown overlaps the writing out of the file, but the command returns only once the corpse is
// reaped and its tracer gone: nothing of ours is left in the target or beside it when it returns, with no wait.
TEST_F(ZorcorpseCore, NothingOfOursIsLeftOnceItReturns)
{
    using namespace Zor::Linux::Testing;
    const ProcessCensus before = ProcessCensus::of(m_sample.pid());
    const std::string address = m_sample.value("function");
    ASSERT_FALSE(address.empty());
    const std::vector<std::vector<std::string>> commands {
        { "core", pid(), "-o", path("core"), "--force" },
        { "read", "--raw", pid(), address, "16" },
        { "--json", "read", pid(), address, "16" },
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0] + " " + command[1]);
        ProgramRun run = zorcorpse(command);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(ProcessCensus::of(m_sample.pid()), before) << "no corpse, zombie or descriptor of ours in the target";
        EXPECT_EQ(tracedThreads(m_sample.pid()), std::vector<pid_t> {});
        EXPECT_EQ(processesWithArgument(pid()), std::vector<pid_t> {}) << "no tracer of it is still running";
    }
}
