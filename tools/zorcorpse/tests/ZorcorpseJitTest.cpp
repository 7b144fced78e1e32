// zorcorpse stacks on code made at run time: a target that makes its own and writes its perf map, and node
// spinning in a hot JavaScript function under --perf-basic-prof.
#include "ScratchDirectory.h"
#include "SpawnedTarget.h"
#include "Zorcorpse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

using namespace ZorcorpseTest;
using Zor::Testing::ScratchDirectory;
using Zor::Testing::SpawnedTarget;

namespace {

// A perf map a runtime leaves behind when it ends, removed when the test does.
struct LeftPerfMap {
    std::string path;
    ~LeftPerfMap() { std::filesystem::remove(path); }
};

TEST(ZorcorpseJit, CodeInNoImageShowsThePerfMapsNameOrWhatMemoryItIs)
{
    SpawnedTarget target(ZOR_STACKS_TEST_TARGET_PATH, { "--jit" }, SpawnedTarget::Ready::EveryThreadSleeps);
    ASSERT_TRUE(target.isReady());
    const std::string pid = std::to_string(target.pid());
    const std::string map = "/tmp/perf-" + pid + ".map";
    ProgramRun text = zorcorpse({ "stacks", pid });
    ASSERT_EQ(text.status, 0) << text.err;
    for (const std::string& line : { std::string(" in jitted:zorSpin [hot]+0x"), " [anonymous r-x memory, " + map + "]\n",
             std::string(" in ?? [anonymous r-x memory]\n"), std::string(" in ?? [/memfd:zor-jit (deleted)]\n") })
        EXPECT_NE(text.out.find(line), std::string::npos) << line << " in\n" << text.out;

    nlohmann::json report = jsonOf(zorcorpse({ "--json", "stacks", pid }));
    size_t named = 0, inImages = 0;
    for (const nlohmann::json& thread : report["threads"]) {
        for (const nlohmann::json& frame : thread["frames"]) {
            if (frame["perfMap"] == map) {
                ++named;
                EXPECT_EQ(frame["function"], "jitted:zorSpin [hot]");
                EXPECT_EQ(frame["memory"], "anonymous r-x memory");
                EXPECT_TRUE(frame["module"].is_null());
            }
            inImages += frame["module"].is_object() && frame["memory"].is_null() && frame["perfMap"].is_null();
        }
    }
    EXPECT_EQ(named, 1u) << report.dump(1);
    EXPECT_GT(inImages, 20u);
}

// Whether every thread of pid is asleep, as one that has said it is about to block is a moment later.
bool everyThreadSleeps(pid_t pid)
{
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'S')
            return false;
    }
    return !error;
}

TEST(ZorcorpseJit, TheMapOfAProcessInAContainerIsItsOwn)
{
    // PID 1 of a PID namespace of its own, with a /tmp of its own: its map is /tmp/perf-1.map there, which this
    // process's /tmp does not show. The target is opened before that /tmp hides it, as a build tree under /tmp is.
    SpawnedTarget launcher("/usr/bin/unshare",
        { "--pid", "--fork", "--mount", "--kill-child", "/bin/sh", "-c",
            "exec 3< " ZOR_STACKS_TEST_TARGET_PATH " && mount -t tmpfs zor-jit-tmp /tmp && exec /dev/fd/3 --jit" });
    ASSERT_TRUE(launcher.isReady()) << "unshare could not start the target in namespaces of its own";
    std::ifstream children("/proc/" + std::to_string(launcher.pid()) + "/task/" + std::to_string(launcher.pid())
        + "/children");
    pid_t target = 0;
    ASSERT_TRUE(children >> target) << "the target is not unshare's child";
    for (int tries = 0; tries < 2000 && !everyThreadSleeps(target); ++tries)
        ::usleep(1000);
    ASSERT_TRUE(everyThreadSleeps(target));
    ASSERT_FALSE(std::filesystem::exists("/tmp/perf-1.map")) << "another process's map is in the way";

    ProgramRun text = zorcorpse({ "stacks", std::to_string(target) });
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find(" in jitted:zorSpin [hot]+0x"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" [anonymous r-x memory, /tmp/perf-1.map]\n"), std::string::npos) << text.out;
}

TEST(ZorcorpseJit, NodesHotFunctionIsNamedFromItsPerfMap)
{
    if (::access("/usr/bin/node", X_OK) != 0)
        GTEST_SKIP() << "node is not installed";
    const char* script = "function zorHotSpin(n) { let x = 0; for (let i = 0; i < n; i++) x = (x * 31 + i) | 0; return x; }"
                         "let total = 0; for (let i = 0; i < 200; i++) total += zorHotSpin(1e5);"
                         "console.log('ready'); for (;;) total += zorHotSpin(1e7);";
    // The log of code events that comes with the map goes into the scratch directory, not the test's own.
    ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    SpawnedTarget node("/usr/bin/node",
        { "--perf-basic-prof", "--no-logfile-per-isolate", "--logfile=" + (scratch.path() / "v8.log").string(), "-e",
            script });
    LeftPerfMap left { "/tmp/perf-" + std::to_string(node.pid()) + ".map" };
    ASSERT_TRUE(node.isReady()) << "node did not start";
    const std::string pid = std::to_string(node.pid());
    // The main thread runs the function nearly all the time, compiled by now; it may be caught between two calls.
    std::string out;
    for (int attempt = 0; attempt < 20 && out.find("zorHotSpin") == std::string::npos; ++attempt) {
        ProgramRun run = zorcorpse({ "stacks", "--thread", pid, pid });
        ASSERT_EQ(run.status, 0) << run.err;
        out = run.out;
    }
    size_t at = out.find("zorHotSpin");
    ASSERT_NE(at, std::string::npos) << out;
    size_t lineEnd = out.find('\n', at);
    EXPECT_NE(out.substr(at, lineEnd - at).find(", " + left.path + "]"), std::string::npos) << out;
}

} // namespace
