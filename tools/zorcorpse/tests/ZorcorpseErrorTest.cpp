// zorcorpse's answers to wrong command lines, to processes that are gone, in states that cannot be traced, and that
// the kernel will not let it trace: one line on standard error (and one that says why, when a reason is known),
// nothing on standard output but the failure's object under --json, and the status that says which.
#include "SampleProcess.h"
#include "ScratchDirectory.h"
#include "Zorcorpse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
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
        { { "core", self, "-o", "" }, "the name is empty" },
        { { "read", self, "0x1000", "8", "-o", "" }, "the name is empty" },
        { { "read", self, "0x1000", "8", "--force" }, "--force requires --output" },
        { { "read", self, "0x1000", "8", "--sync" }, "--sync requires --output" },
        { { "--json", "read", self, "0x1000", "8", "-o", "bytes" }, "--output and --json" },
        { { "symbol", self }, "NAME" },
        { { "stacks", self, "--thread", "0" }, "invalid TID \"0\"" },
        { { "stacks", self, "--thread", "main" }, "invalid TID \"main\"" },
        { { "stacks", self, "--thread" }, "--thread" },
        { { "symbol", self, "" }, "a symbol name is empty" },
        { { "--json", "symbol", self, "malloc", "" }, "a symbol name is empty" },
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
             { "symbol", gone, "malloc" }, { "read", gone, "0x1000", "8" }, { "snapshot", gone },
             { "core", gone, "-o", core } })
        expectOneErrorLine(zorcorpse(arguments), 1, "No process with PID " + gone, arguments[0]);
    EXPECT_FALSE(std::filesystem::exists(core)) << "a core that was not written leaves no file behind";
}

// With --json a failure is one object on standard output too, so that a script reading it has its answer.
TEST(ZorcorpseFailure, JsonFailuresAreOneObject)
{
    const pid_t gone = reapedChildPid();
    const std::string self = std::to_string(getpid());
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
        pid_t pid;
    } cases[] = {
        { { "--json", "snapshot", std::to_string(gone) }, "No process with PID " + std::to_string(gone), gone },
        { { "--json", "threads", std::to_string(gone) }, "No process with PID " + std::to_string(gone), gone },
        { { "--json", "regions", self, "0x0" }, "No region of PID " + self + " holds 0x0", getpid() },
        { { "--json", "read", self, "0x0", "8" }, "Cannot read 8 bytes at 0x0 in PID " + self + ": nothing is mapped at 0x0", getpid() },
        { { "--json", "stacks", "--thread", "1", self }, "PID " + self + " has no thread 1", getpid() },
    };
    for (const Case& test : cases) {
        ProgramRun run = zorcorpse(test.arguments);
        EXPECT_EQ(run.status, 1) << test.error << ": " << run.err;
        EXPECT_EQ(lineCount(run.err), 1u) << run.err;
        nlohmann::json report = jsonOf(run);
        ASSERT_FALSE(report.is_discarded()) << run.out;
        EXPECT_EQ(report, (nlohmann::json { { "error", test.error }, { "reason", nullptr }, { "pid", test.pid } })) << run.out;
    }
}

// A read whose range the regions hold but whose later bytes the kernel will not give: the pages of a file mapping
// past the file's end. The JSON document, begun before the failure, holds what was read and closes with the error.
TEST(ZorcorpseFailure, AReadThatFailsMidwayIsOneJsonDocument)
{
    constexpr size_t fileBytes = 1 << 20; // one piece of the read: the next one fails
    constexpr size_t pastTheEnd = 16;
    ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    std::vector<std::byte> contents(fileBytes, std::byte { 0x5a });
    ASSERT_TRUE(scratch.write("short", contents));
    int fd = open((scratch.path() / "short").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const size_t mappedBytes = fileBytes + size_t(sysconf(_SC_PAGESIZE));
    void* mapped = mmap(nullptr, mappedBytes, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    char address[32];
    std::snprintf(address, sizeof address, "%p", mapped);
    char failedAt[32];
    std::snprintf(failedAt, sizeof failedAt, "%p", static_cast<char*>(mapped) + fileBytes);
    const std::string self = std::to_string(getpid());

    ProgramRun run = zorcorpse({ "--json", "read", self, address, std::to_string(fileBytes + pastTheEnd) });
    munmap(mapped, mappedBytes);
    EXPECT_EQ(run.status, 1) << run.err;
    const std::string error = "Cannot read " + std::to_string(pastTheEnd) + " bytes at " + failedAt + " in PID " + self + ": ";
    EXPECT_EQ(lineCount(run.err), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("zorcorpse: " + error, 0), 0u) << run.err;
    nlohmann::json report = jsonOf(run);
    ASSERT_TRUE(report.is_object()) << "not one document, ending: " << run.out.substr(run.out.size() - std::min<size_t>(run.out.size(), 200));
    EXPECT_EQ(report["pid"], getpid());
    EXPECT_EQ(report["address"], address);
    std::string digits;
    for (size_t index = 0; index < fileBytes; ++index)
        digits += "5a";
    EXPECT_TRUE(report["bytes"] == digits) << "the bytes read before the failure";
    EXPECT_EQ(report["error"].get<std::string>().rfind(error, 0), 0u) << report["error"];
    EXPECT_TRUE(report["reason"].is_null());
}

namespace {

// A child that has ended and that nobody reaped until the object dies.
class ZombieChild {
public:
    ZombieChild()
    {
        m_pid = fork();
        if (m_pid == 0)
            _exit(0);
        siginfo_t info {};
        // WNOWAIT: wait until it has exited, but leave it a zombie.
        m_ready = m_pid > 0 && waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) == 0;
    }
    ~ZombieChild()
    {
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    ZombieChild(const ZombieChild&) = delete;
    ZombieChild& operator=(const ZombieChild&) = delete;
    bool isReady() const { return m_ready; }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid { -1 };
    bool m_ready { false };
};

// A child whose main thread called pthread_exit while another thread runs on, or that waits in vfork for a
// child of its own; either stays so until the object dies.
class OddChild {
public:
    enum class Kind { MainThreadEnded, VforkParent };
    explicit OddChild(Kind kind)
    {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            close(release[1]);
            static int s_release;
            s_release = release[0];
            if (kind == Kind::VforkParent) {
                if (vfork() == 0) {
                    char go;
                    (void)!write(ready[1], "y", 1);
                    (void)!read(release[0], &go, 1);
                    _exit(0);
                }
                _exit(0);
            }
            pthread_t thread;
            pthread_create(&thread, nullptr, [](void*) -> void* {
                char go;
                (void)!read(s_release, &go, 1);
                _exit(0);
            }, nullptr);
            (void)!write(ready[1], "y", 1);
            // As pthread_exit ends the main thread, but without unwinding through the test framework's frames.
            syscall(SYS_exit, 0);
        }
        close(ready[1]);
        close(release[0]);
        m_release = release[1];
        char answer = 0;
        m_ready = m_pid > 0 && read(ready[0], &answer, 1) == 1;
        close(ready[0]);
        // The main thread's exit, or the vfork parent's sleep, follows the byte by a moment.
        for (int tries = 0; m_ready && tries < 200 && !inState(kind == Kind::VforkParent ? 'D' : 'Z'); ++tries)
            usleep(10000);
    }
    ~OddChild()
    {
        if (m_release >= 0)
            close(m_release);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    OddChild(const OddChild&) = delete;
    OddChild& operator=(const OddChild&) = delete;
    bool isReady() const { return m_ready; }
    std::string pid() const { return std::to_string(m_pid); }

private:
    bool inState(char state) const
    {
        std::string stat;
        if (FILE* file = fopen(("/proc/" + pid() + "/stat").c_str(), "r")) {
            char line[512] = {};
            stat.assign(line, fread(line, 1, sizeof line - 1, file));
            fclose(file);
        }
        size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == state;
    }

    pid_t m_pid { -1 };
    int m_release { -1 };
    bool m_ready { false };
};

} // namespace

// Each state no privilege overcomes gets its own reason, never the guess that a security module forbids it.
TEST(ZorcorpseFailure, TrueReasons)
{
    {
        ZombieChild zombie;
        ASSERT_TRUE(zombie.isReady());
        const std::string pid = std::to_string(zombie.pid());
        ProgramRun run = zorcorpse({ "--json", "threads", pid });
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(lineCount(run.err), 2u) << "what failed and the reason: " << run.err;
        EXPECT_NE(run.err.find("zorcorpse: PID " + pid + " has exited (zombie)\n"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("security module"), std::string::npos) << run.err;
        nlohmann::json report = jsonOf(run);
        EXPECT_EQ(report["reason"], "PID " + pid + " has exited (zombie)") << run.out;
        EXPECT_EQ(report["pid"], zombie.pid());
    }
    {
        OddChild vforking(OddChild::Kind::VforkParent);
        ASSERT_TRUE(vforking.isReady());
        ProgramRun run = zorcorpse({ "snapshot", vforking.pid() });
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("zorcorpse: thread " + vforking.pid() + " is a vfork parent waiting for its child\n"),
            std::string::npos) << run.err;
    }
}

// Every subcommand leads with what failed and why in Linux's terms; the library's own line, in the terms of the
// kernel interface it was written for, shows only with --verbose, after them.
TEST(ZorcorpseFailure, TheLibrarysOwnLinesOnlyWithVerbose)
{
    ZombieChild zombie;
    ASSERT_TRUE(zombie.isReady());
    const std::string pid = std::to_string(zombie.pid());
    const std::string expected = "zorcorpse: Could not attach to PID " + pid + "\nzorcorpse: PID " + pid
        + " has exited (zombie)\n";
    ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    const std::string core = (scratch.path() / "core").string();
    for (std::vector<std::string> arguments : { std::vector<std::string> { "threads", pid }, { "stacks", pid },
             { "regions", pid }, { "symbol", pid, "malloc" }, { "read", pid, "0x1000", "8" }, { "snapshot", pid },
             { "core", pid, "-o", core } }) {
        ProgramRun plain = zorcorpse(arguments);
        EXPECT_EQ(plain.status, 1) << arguments[0];
        EXPECT_EQ(plain.err, expected) << arguments[0];
        arguments.insert(arguments.begin(), "--verbose");
        ProgramRun verbose = zorcorpse(arguments);
        EXPECT_EQ(verbose.status, 1) << arguments[1];
        EXPECT_EQ(verbose.err.substr(0, expected.size()), expected) << arguments[1];
        EXPECT_NE(verbose.err.find("(os/kern)", expected.size()), std::string::npos) << arguments[1] << ": " << verbose.err;
    }
}

// A process whose main thread has ended while others run is a live process: it is snapshotted like any other.
// A process that runs one new program after another (a shell that execs itself) is snapshotted, or the snapshot
// fails with that reason, never with what the exec broke on the way.
TEST(ZorcorpseFailure, AProcessThatRunsANewProgramMeanwhileSaysSo)
{
    const char* loop = "exec /bin/sh -c \"$0\" \"$0\"";
    pid_t shell = fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        execl("/bin/sh", "sh", "-c", loop, loop, nullptr);
        _exit(127);
    }
    const std::string pid = std::to_string(shell);
    for (int run = 0; run < 5; ++run) {
        ProgramRun threads = zorcorpse({ "threads", pid });
        if (threads.status == 0)
            continue;
        EXPECT_EQ(threads.status, 1) << threads.err;
        EXPECT_EQ(threads.err.substr(threads.err.find('\n') + 1), "zorcorpse: PID " + pid + " ran a new program (execve) during the snapshot\n")
            << threads.err;
    }
    kill(shell, SIGKILL);
    waitpid(shell, nullptr, 0);
}

TEST(ZorcorpseFailure, AMainThreadThatEndedFirstIsNoObstacle)
{
    OddChild child(OddChild::Kind::MainThreadEnded);
    ASSERT_TRUE(child.isReady());
    for (const char* subcommand : { "threads", "snapshot", "regions" }) {
        ProgramRun run = zorcorpse({ subcommand, child.pid() });
        EXPECT_EQ(run.status, 0) << subcommand << ": " << run.err;
        EXPECT_EQ(run.err, "") << subcommand;
    }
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
        EXPECT_EQ(lineCount(run.err), 2u) << "what failed and the reason: " << run.err;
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

