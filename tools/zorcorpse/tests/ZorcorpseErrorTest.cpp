// zorcorpse's answers to wrong command lines, to processes that are gone, and to processes the kernel will not
// let it trace: one line on standard error, nothing on standard output, and the status that says which.
#include "SampleProcess.h"
#include "ScratchDirectory.h"
#include "Zorcorpse.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ZorcorpseTest;
using Zor::Testing::ScratchDirectory;

namespace {

pid_t reapedChildPid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

void expectOneErrorLine(const ProgramRun& run, int status, const std::string& fragment, const std::string& what)
{
    EXPECT_TRUE(run.exited) << what;
    EXPECT_EQ(run.status, status) << what << ": " << run.err;
    EXPECT_EQ(run.out, "") << what;
    EXPECT_EQ(lineCount(run.err), 1u) << what << ": " << run.err;
    EXPECT_EQ(run.err.rfind("zorcorpse: ", 0), 0u) << what << ": " << run.err;
    EXPECT_NE(run.err.find(fragment), std::string::npos) << what << ": " << run.err;
}

} // namespace

TEST(ZorcorpseUsage, BadCommandLinesAreUsageErrors)
{
    const std::string self = std::to_string(getpid());
    struct Case {
        std::vector<std::string> arguments;
        const char* fragment;
    } cases[] = {
        { {}, "subcommand" },
        { { "bogus", self }, "bogus" },
        { { "threads" }, "PID" },
        { { "threads", self, "extra" }, "extra" },
        { { "threads", "0" }, "invalid PID \"0\"" },
        { { "threads", "-5" }, "-5" },
        { { "threads", "12ab" }, "invalid PID \"12ab\"" },
        { { "threads", "0x10" }, "invalid PID \"0x10\"" },
        { { "threads", "4194305" }, "invalid PID \"4194305\"" },
        { { "threads", "99999999999999999999999" }, "invalid PID" },
        { { "regions", self, "nowhere" }, "invalid address \"nowhere\"" },
        { { "read", self, "0xZZ", "8" }, "invalid address \"0xZZ\"" },
        { { "read", self, "", "8" }, "invalid address \"\"" },
        { { "read", self, "0x", "8" }, "invalid address \"0x\"" },
        { { "read", self, "0x10000000000000000", "8" }, "invalid address" },
        { { "read", self, "18446744073709551616", "8" }, "invalid address" },
        { { "read", self, "0x1000", "0" }, "invalid length \"0\"" },
        { { "read", self, "0x1000", "-1" }, "-1" },
        { { "read", self, "0x1000", "ten" }, "invalid length \"ten\"" },
        { { "read", self, "0x1000", "0x40000001" }, "invalid length" },
        { { "read", self, "0xffffffffffffffff", "2" }, "past the end of the address space" },
        { { "read", self, "0x1000" }, "LENGTH" },
        { { "--json", "read", self, "0x1000", "8", "--raw" }, "--raw and --json" },
        { { "core", self }, "--output" },
        { { "symbol", self }, "NAME" },
        { { "stacks", self, "--thread", "0" }, "invalid TID \"0\"" },
        { { "stacks", self, "--thread", "main" }, "invalid TID \"main\"" },
        { { "stacks", self, "--thread" }, "--thread" },
    };
    for (const Case& test : cases) {
        std::string what = "zorcorpse";
        for (const std::string& argument : test.arguments)
            what += " '" + argument + "'";
        expectOneErrorLine(zorcorpse(test.arguments), 2, test.fragment, what);
    }
}

TEST(ZorcorpseUsage, HelpIsEverywhere)
{
    for (std::vector<std::string> arguments : { std::vector<std::string> { "--help" }, { "-h" }, { "threads", "--help" },
             { "stacks", "-h" }, { "regions", "-h" }, { "symbol", "-h" }, { "read", "--help" }, { "snapshot", "-h" }, { "core", "--help" } }) {
        ProgramRun run = zorcorpse(arguments);
        EXPECT_EQ(run.status, 0) << arguments[0];
        EXPECT_NE(run.out.find("Usage"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Exit status"), std::string::npos) << run.out;
        EXPECT_EQ(run.err, "");
    }
}

TEST(ZorcorpseFailure, AProcessThatIsGoneIsNoSuchProcess)
{
    const std::string gone = std::to_string(reapedChildPid());
    ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    const std::string core = (scratch.path() / "core").string();
    for (std::vector<std::string> arguments : { std::vector<std::string> { "threads", gone }, { "stacks", gone },
             { "regions", gone },
             { "symbol", gone, "malloc" }, { "read", gone, "0x1000", "8" }, { "--json", "snapshot", gone },
             { "core", gone, "-o", core } })
        expectOneErrorLine(zorcorpse(arguments), 1, "No process with PID " + gone, arguments[0]);
    EXPECT_FALSE(std::filesystem::exists(core)) << "a core that was not written leaves no file behind";
}

// The kernel refuses, and the second line says why in words a user can act on.
TEST(ZorcorpseFailure, RefusalsSayWhy)
{
    ASSERT_EQ(getuid(), 0u) << "these tests run as root, so that they can drop to another user";
    ASSERT_EQ(access("/usr/bin/setpriv", X_OK), 0) << "setpriv (util-linux) runs zorcorpse as another user";

    {
        // This test process is root's; nobody may not trace it.
        ProgramRun run = ProgramRun::of("/usr/bin/setpriv", { "--reuid=65534", "--regid=65534", "--clear-groups",
            ZORCORPSE_PATH, "threads", std::to_string(getpid()) });
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(lineCount(run.err), 2u) << "the library's line and the reason: " << run.err;
        EXPECT_NE(run.err.find("another user's process needs root or the CAP_SYS_PTRACE capability"), std::string::npos) << run.err;
    }
    {
        SampleProcess filtered({ "--seccomp" });
        ASSERT_TRUE(filtered.isReady());
        ProgramRun run = zorcorpse({ "snapshot", std::to_string(filtered.pid()) });
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("runs under a seccomp filter"), std::string::npos) << run.err;
    }
    {
        SampleProcess traced;
        ASSERT_TRUE(traced.isReady());
        // A helper child holds the sample as its tracer until told to go; a tracer that ends lets go of it.
        int go[2];
        int seized[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(seized), 0);
        pid_t tracer = fork();
        if (tracer == 0) {
            close(go[1]);
            char answer = ptrace(PTRACE_SEIZE, traced.pid(), nullptr, nullptr) == 0 ? 'y' : 'n';
            (void)!write(seized[1], &answer, 1);
            char ignored;
            (void)!read(go[0], &ignored, 1);
            _exit(0);
        }
        ASSERT_GT(tracer, 0);
        close(go[0]);
        close(seized[1]);
        char answer = 0;
        ASSERT_EQ(read(seized[0], &answer, 1), 1);
        EXPECT_EQ(answer, 'y');
        ProgramRun run = zorcorpse({ "threads", std::to_string(traced.pid()) });
        close(go[1]);
        close(seized[0]);
        waitpid(tracer, nullptr, 0);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("is already traced by PID " + std::to_string(tracer)), std::string::npos) << run.err;
    }
}
