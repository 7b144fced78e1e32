// zorcorpse core, and read into a file: a file written without ever following a link, destroying a file by
// surprise, or leaving a part of one behind, even when the snapshot ends midway.
#include "CoreFileFixture.h"
#include "FileBeingWritten.h"
#include "FileExtents.h"
#include "ProcessCensus.h"
#include "ProgramRun.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/wait.h>
#include <thread>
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
    const std::string address = m_sample.value("function");
    ASSERT_FALSE(address.empty());
    ProgramRun bytes = zorcorpse({ "read", "--raw", pid(), address, "4" });
    ASSERT_EQ(bytes.status, 0) << bytes.err;
    struct Case {
        std::vector<std::string> command; // the file's name and options follow
        std::string head;                 // what the file written begins with
    } cases[] = {
        { { "core", pid() }, "\177ELF" },
        { { "read", "--raw", pid(), address, "4" }, bytes.out },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.command[0]);
        auto with = [&](std::vector<std::string> options) {
            std::vector<std::string> command = test.command;
            command.insert(command.end(), options.begin(), options.end());
            return zorcorpse(command);
        };
        const std::string existing = path("existing");
        std::ofstream(existing) << "keep me";
        const std::string link = path("link");
        const std::string linkTarget = path("link-target");
        ASSERT_EQ(symlink(linkTarget.c_str(), link.c_str()), 0);

        ProgramRun refused = with({ "-o", existing });
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "zorcorpse: " + existing + " exists: not replaced (give --force to replace it)\n");
        EXPECT_EQ(headOf(existing, 64), "keep me");

        ProgramRun throughLink = with({ "-o", link });
        EXPECT_EQ(throughLink.status, 1);
        EXPECT_FALSE(std::filesystem::exists(linkTarget)) << "a dangling link is not followed";

        for (const std::string& directoryPath : { m_scratch.path().string(), m_scratch.path().string() + "/" }) {
            ProgramRun directory = with({ "-o", directoryPath, "--force" });
            EXPECT_EQ(directory.status, 1);
            EXPECT_NE(directory.err.find("is not a regular file or a symbolic link: not replaced"), std::string::npos)
                << directory.err;
        }

        // With --force a regular file and a link are replaced whole; a link's target is never written.
        ProgramRun replaced = with({ "-o", existing, "--force" });
        ASSERT_EQ(replaced.status, 0) << replaced.err;
        EXPECT_EQ(headOf(existing, test.head.size()), test.head);
        EXPECT_EQ(permissionsOf(existing), 0600u);
        ProgramRun overLink = with({ "-o", link, "--force" });
        ASSERT_EQ(overLink.status, 0) << overLink.err;
        EXPECT_FALSE(std::filesystem::is_symlink(link));
        EXPECT_FALSE(std::filesystem::exists(linkTarget));

        size_t entries = std::distance(std::filesystem::directory_iterator(m_scratch.path()), {});
        EXPECT_EQ(entries, 2u) << "no temporary file is left behind";
        std::filesystem::remove(existing);
        std::filesystem::remove(link);
    }
}

// What read writes into a file is what it writes to standard output, raw or as a dump; standard output then says
// what was written where.
TEST_F(ZorcorpseCore, ReadIntoAFileHoldsWhatStandardOutputWouldHave)
{
    const std::string address = m_sample.value("function");
    ASSERT_FALSE(address.empty());
    for (bool raw : { true, false }) {
        std::vector<std::string> command { "read", pid(), address, "100" };
        if (raw)
            command.push_back("--raw");
        ProgramRun toOutput = zorcorpse(command);
        ASSERT_EQ(toOutput.status, 0) << toOutput.err;
        const std::string file = path(raw ? "bytes" : "dump");
        command.insert(command.end(), { "-o", file });
        ProgramRun toFile = zorcorpse(command);
        ASSERT_EQ(toFile.status, 0) << toFile.err;
        EXPECT_EQ(headOf(file, 1 << 16), toOutput.out);
        EXPECT_EQ(permissionsOf(file), 0600u);
        EXPECT_EQ(toFile.out,
            "Wrote " + file + ": 100 bytes at " + address + " of PID " + pid() + (raw ? "" : " as a dump") + "\n");
    }
    // A range that cannot be read leaves no file, and the name free.
    ProgramRun unmapped = zorcorpse({ "read", pid(), "0x10", "8", "-o", path("unmapped") });
    EXPECT_EQ(unmapped.status, 1);
    EXPECT_NE(unmapped.err.find("nothing is mapped at 0x10"), std::string::npos) << unmapped.err;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_scratch.path()), {}), 2) << "only the two files read";
}

// A file is written unnamed and linked to the name at the end: a signal that stops zorcorpse midway leaves neither a
// part of a file under the name nor anything beside it, and the target runs on.
TEST_F(ZorcorpseCore, ASignalMidwayLeavesNoFile)
{
    const std::string file = path("file");
    const std::string address = m_sample.value("function");
    ASSERT_FALSE(address.empty());
    // With --sync a thread of zorcorpse sends the file to the disk while it is written: it must hold the signals too.
    const std::vector<std::vector<std::string>> commands {
        { "core", pid(), "-o", file },
        { "core", pid(), "-o", file, "--sync" },
        { "read", "--raw", pid(), address, "16", "-o", file },
    };
    const std::string program = ZORCORPSE_PATH;
    for (const auto& command : commands) {
        for (int signal : { SIGINT, SIGTERM, SIGHUP }) {
            SCOPED_TRACE(command[0] + (command.back() == "--sync" ? " --sync" : ""));
            pid_t child = Zor::Testing::startQuietly(program, command);
            ASSERT_GE(child, 0);
            // The signal comes once zorcorpse holds the file it writes, which has no name yet.
            std::optional<FileBeingWritten> written;
            for (int tries = 0; tries < 5000 && !written; ++tries) {
                written = FileBeingWritten::find(child, m_scratch.path());
                if (!written)
                    usleep(1000);
            }
            EXPECT_TRUE(written);
            kill(child, signal);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << strsignal(signal) << ": status " << status;
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_scratch.path()), {}), 0)
                << strsignal(signal) << ": nothing is left behind";
            if (written) {
                EXPECT_EQ(written->freed(), std::optional<bool>(true)) << strsignal(signal) << ": the file is freed";
            }
        }
    }
    ProgramRun threads = zorcorpse({ "threads", pid() });
    EXPECT_EQ(threads.status, 0) << "the target was let go: " << threads.err;
}

// The corpse's teardown overlaps the writing out of the file, but the command returns only once the corpse is
// reaped and its tracer gone: nothing of ours is left in the target or beside it when it returns, with no wait.
// With --sync the file is on the disk by then too.
TEST_F(ZorcorpseCore, NothingOfOursIsLeftOnceItReturns)
{
    using namespace Zor::Linux::Testing;
    const ProcessCensus before = ProcessCensus::of(m_sample.pid());
    const std::string address = m_sample.value("function");
    ASSERT_FALSE(address.empty());
    const struct {
        std::vector<std::string> command;
        std::string syncedFile; // on the disk when the command returns
    } cases[] {
        { { "core", pid(), "-o", path("core"), "--force" }, "" },
        { { "core", pid(), "-o", path("synced-core"), "--sync" }, path("synced-core") },
        { { "read", "--raw", pid(), address, "16" }, "" },
        { { "read", "--raw", pid(), address, "16", "-o", path("bytes"), "--force" }, "" },
        { { "read", "--raw", pid(), address, "16", "-o", path("synced-bytes"), "--sync" }, path("synced-bytes") },
        { { "--json", "read", pid(), address, "16" }, "" },
    };
    std::string unseen; // a synced file on a file system that cannot say where its bytes are
    for (const auto& [command, syncedFile] : cases) {
        SCOPED_TRACE(command[0] + " " + command[1] + (syncedFile.empty() ? "" : " --sync"));
        ProgramRun run = zorcorpse(command);
        ASSERT_EQ(run.status, 0) << run.err;
        if (!syncedFile.empty()) {
            std::optional<bool> onDisk = Zor::Testing::FileExtents::allOnDisk(syncedFile);
            if (!onDisk && errno == EOPNOTSUPP) {
                unseen = syncedFile;
            } else {
                ASSERT_TRUE(onDisk) << "where the bytes of " << syncedFile << " are: " << std::strerror(errno);
                EXPECT_TRUE(*onDisk) << "every extent of the file is written";
            }
        }
        const ProcessCensus after = ProcessCensus::of(m_sample.pid());
        EXPECT_EQ(after, before) << "no corpse, zombie or descriptor of ours in the target\n"
                                 << mappingChanges(before, after);
        EXPECT_EQ(tracedThreads(m_sample.pid()), std::vector<pid_t> {});
        EXPECT_EQ(processesWithArgument(pid()), std::vector<pid_t> {}) << "no tracer of it is still running";
    }
    if (!unseen.empty())
        GTEST_SKIP() << "all else holds, but the file system of " << unseen
                     << " has no FIEMAP: whether a synced file is on the disk cannot be seen";
}

// A snapshot whose copy of the process is killed midway has no page left to give: the core fails, leaving no file,
// rather than hold zeros where the memory was. One whose tracer is killed keeps its copy, asleep until it is let go:
// the core is finished whole. Either way the target runs on with nothing of ours left in it.
TEST(ZorcorpseCoreOfAnEndingSnapshot, FailsWithNoFileWhenTheCorpseIsKilledMidwayAndEndsWhenItsTracerIs)
{
    using namespace Zor::Linux::Testing;
    SampleProcess sample({ "--megabytes", "512" });
    ASSERT_TRUE(sample.isReady()) << "the sample target did not start";
    Zor::Testing::ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    const std::string pid = std::to_string(sample.pid());
    const ProcessCensus before = ProcessCensus::of(sample.pid());
    const struct {
        const char* killed;
        bool coreFails;
        std::function<std::vector<pid_t>()> find;
    } cases[] {
        { "the corpse", true, [&] { return ProcessCensus::of(sample.pid()).children; } },
        { "its tracer", false,
            [&] {
                std::vector<pid_t> tracers = processesWithArgument(pid);
                std::erase_if(tracers, [](pid_t each) {
                    std::error_code ignored;
                    const std::filesystem::path program = "/proc/" + std::to_string(each) + "/exe";
                    return std::filesystem::read_symlink(program, ignored).filename() != "zor-corpse-tracer";
                });
                return tracers;
            } },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.killed);
        const std::string file = (scratch.path() / "core").string();
        ProgramRun run;
        std::thread command([&] { run = zorcorpse({ "core", pid, "-o", file }); });
        // Killed once the core holds some of the 512 MiB, with most of them still to read.
        std::vector<pid_t> victims;
        std::optional<FileBeingWritten> written;
        for (int tries = 0; tries < 10000 && victims.empty(); ++tries) {
            for (pid_t running : processesWithArgument(file)) {
                written = FileBeingWritten::find(running, scratch.path());
                if (written && written->size() > (8u << 20))
                    victims = test.find();
            }
            if (victims.empty())
                usleep(1000);
        }
        EXPECT_EQ(victims.size(), 1u);
        for (pid_t victim : victims)
            kill(victim, SIGKILL);
        command.join();
        if (test.coreFails) {
            EXPECT_EQ(run.status, 1) << run.out;
            EXPECT_EQ(run.err,
                "zorcorpse: Cannot write " + file
                    + ": the snapshot ended before all its memory was read (its copy of the process, or the tracer "
                      "holding it, was killed)\n");
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 0)
                << "nothing is left behind";
        } else {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1) << "the core alone";
            std::filesystem::remove(file);
        }
        ASSERT_TRUE(written);
        EXPECT_EQ(written->freed(), std::optional<bool>(true)) << "the file being written is freed";
        const ProcessCensus after = ProcessCensus::of(sample.pid());
        EXPECT_EQ(after, before) << "no corpse, zombie or descriptor of ours in the target\n"
                                 << mappingChanges(before, after);
    }
}

// A page of a readable region that no read can give (here one past the end of the file it maps) would be zeros in
// the core where the process never held zeros: the core fails, saying how many and where the first is, unless the
// zeros were asked for. Then the core holds them, and says how many there were.
TEST(ZorcorpseCoreOfUnreadablePages, FailsUnlessZerosAreAskedFor)
{
    SampleProcess sample({ "--past-end" });
    ASSERT_TRUE(sample.isReady()) << "the sample target did not start";
    Zor::Testing::ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    const std::string pid = std::to_string(sample.pid());
    const std::string pastEnd = sample.value("pastEnd");
    ASSERT_FALSE(pastEnd.empty());
    const std::string file = (scratch.path() / "core").string();

    ProgramRun refused = zorcorpse({ "core", pid, "-o", file });
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
        "zorcorpse: Cannot write " + file + ": 1 page of PID " + pid + " could not be read, the first at " + pastEnd
            + " (give --zero-unreadable to write them as zeros)\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 0) << "nothing is left behind";

    ProgramRun zeros = zorcorpse({ "--json", "core", pid, "-o", file, "--zero-unreadable" });
    ASSERT_EQ(zeros.status, 0) << zeros.err;
    EXPECT_EQ(zeros.err,
        "zorcorpse: 1 page of PID " + pid + " could not be read, the first at " + pastEnd + ": they are zeros in " + file
            + "\n");
    nlohmann::json report = jsonOf(zeros);
    ASSERT_FALSE(report.is_discarded()) << zeros.out;
    EXPECT_EQ(report["unreadablePages"], 1);
    EXPECT_EQ(headOf(file, 4), "\177ELF");
}
