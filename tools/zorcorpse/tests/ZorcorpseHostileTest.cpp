// zorcorpse against a process that names its threads, files and functions to attack whoever reads the report:
// escape sequences that retitle or clear a terminal, newlines that forge rows, bytes that are not UTF-8, and a live
// file whose name ends as a deleted one's does. Text shows them escaped; JSON holds them exactly.
#include "HeldChild.h"
#include "HostileFrame.h"
#include "ScratchDirectory.h"
#include "Zorcorpse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

using namespace ZorcorpseTest;
using Zor::Testing::ScratchDirectory;

namespace {

// A child of this test that took a name and mapped files, then waits for its input to close in a hostile frame.
std::unique_ptr<Zor::Testing::HeldChild> hostileChild(
    const std::string& name, const std::vector<std::filesystem::path>& files, const std::filesystem::path& deleted)
{
    auto prepare = [&] {
        ::prctl(PR_SET_NAME, name.c_str());
        auto map = [](const std::filesystem::path& path) {
            int fd = ::open(path.c_str(), O_RDONLY);
            return fd >= 0 && ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) != MAP_FAILED;
        };
        return std::all_of(files.begin(), files.end(), map) && map(deleted) && ::unlink(deleted.c_str()) == 0;
    };
    return std::make_unique<Zor::Testing::HeldChild>(prepare, [](int release) { waitInHostileFrame(release); });
}

bool makeFile(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    bool made = fd >= 0 && ::ftruncate(fd, 4096) == 0;
    if (fd >= 0)
        ::close(fd);
    return made;
}

const nlohmann::json* regionOf(const nlohmann::json& report, const std::string& file)
{
    for (const auto& region : report["regions"]) {
        if (region["file"].is_string() && region["file"] == file)
            return &region;
    }
    return nullptr;
}

class ZorcorpseHostile : public ::testing::Test {
protected:
    // At most fifteen bytes, as a thread's name holds: a cleared screen, a forged row, a window title.
    const std::string name = "\x1b[2J\nX\x1b]0;t\x07";
    ScratchDirectory scratch;
    std::filesystem::path forging = scratch.path() / "lib\n7f00-7fff r-xp\x1b[31m";
    std::filesystem::path liveButNamedDeleted = scratch.path() / "x (deleted)";
    std::filesystem::path deleted = scratch.path() / "y";

    void SetUp() override
    {
        ASSERT_TRUE(scratch.valid());
        ASSERT_TRUE(makeFile(forging) && makeFile(liveButNamedDeleted) && makeFile(deleted));
    }
};

} // namespace

TEST_F(ZorcorpseHostile, TextShowsNamesAndPathsEscaped)
{
    auto child = hostileChild(name, { forging, liveButNamedDeleted }, deleted);
    ASSERT_TRUE(child->isReady());
    const std::string pid = std::to_string(child->pid());
    const std::string escapedName = "\\x1b[2J\\nX\\x1b]0;t\\x07";

    ProgramRun threads = zorcorpse({ "threads", pid });
    ASSERT_EQ(threads.status, 0) << threads.err;
    EXPECT_EQ(threads.out.find('\x1b'), std::string::npos) << threads.out;
    EXPECT_EQ(lineCount(threads.out), 3u) << "the title line, the heading and one thread: " << threads.out;
    EXPECT_NE(threads.out.find(escapedName), std::string::npos) << threads.out;

    ProgramRun snapshot = zorcorpse({ "snapshot", pid });
    ASSERT_EQ(snapshot.status, 0) << snapshot.err;
    EXPECT_EQ(snapshot.out.rfind("PID " + pid + " (" + escapedName + ")\n", 0), 0u) << snapshot.out;
    EXPECT_EQ(snapshot.out.find('\x1b'), std::string::npos);

    ProgramRun regions = zorcorpse({ "regions", pid });
    ProgramRun json = zorcorpse({ "--json", "regions", pid });
    ASSERT_EQ(regions.status, 0) << regions.err;
    EXPECT_EQ(regions.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(lineCount(regions.out), jsonOf(json)["regions"].size() + 1) << "a heading, then one row per region";
    EXPECT_NE(regions.out.find("/lib\\n7f00-7fff r-xp\\x1b[31m\n"), std::string::npos) << regions.out;
    EXPECT_NE(regions.out.find("/y (deleted)\n"), std::string::npos) << regions.out;
}

TEST_F(ZorcorpseHostile, JsonHoldsNamesAndPathsExactly)
{
    auto child = hostileChild(name, { forging, liveButNamedDeleted }, deleted);
    ASSERT_TRUE(child->isReady());
    const std::string pid = std::to_string(child->pid());

    nlohmann::json threads = jsonOf(zorcorpse({ "--json", "threads", pid }));
    ASSERT_FALSE(threads.is_discarded());
    EXPECT_EQ(threads["threads"][0]["name"], name);
    EXPECT_FALSE(threads["threads"][0].contains("nameHex"));

    nlohmann::json regions = jsonOf(zorcorpse({ "--json", "regions", pid }));
    ASSERT_FALSE(regions.is_discarded());
    // The kernel's maps file shows the newline as "\012"; the mapped file itself has its true name.
    const nlohmann::json* forged = regionOf(regions, forging.string());
    ASSERT_TRUE(forged) << regions.dump(1);
    EXPECT_EQ((*forged)["fileDeleted"], false);
    const nlohmann::json* live = regionOf(regions, liveButNamedDeleted.string());
    ASSERT_TRUE(live) << regions.dump(1);
    EXPECT_EQ((*live)["fileDeleted"], false) << "a live file whose name ends in \" (deleted)\"";
    const nlohmann::json* gone = regionOf(regions, deleted.string());
    ASSERT_TRUE(gone) << regions.dump(1);
    EXPECT_EQ((*gone)["fileDeleted"], true);
}

TEST_F(ZorcorpseHostile, NamesThatAreNotUtf8)
{
    auto child = hostileChild("\xff\xfe" "bad\xc3", {}, deleted);
    ASSERT_TRUE(child->isReady());
    const std::string pid = std::to_string(child->pid());

    ProgramRun text = zorcorpse({ "threads", pid });
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("\\xff\\xfebad\\xc3"), std::string::npos) << text.out;

    ProgramRun json = zorcorpse({ "--json", "threads", pid });
    ASSERT_EQ(json.status, 0) << json.err;
    nlohmann::json report = jsonOf(json);
    ASSERT_FALSE(report.is_discarded()) << json.out;
    EXPECT_EQ(report["threads"][0]["name"], "\xef\xbf\xbd\xef\xbf\xbd" "bad\xef\xbf\xbd");
    EXPECT_EQ(report["threads"][0]["nameHex"], "fffe626164c3");
}

// The names in a stack come from the target's symbols and debug information: text escapes them, and JSON holds each
// as every other report does, with its exact bytes beside it when it is not UTF-8.
TEST_F(ZorcorpseHostile, StacksHoldFunctionAndFileNamesExactly)
{
    auto child = hostileChild(name, {}, deleted);
    ASSERT_TRUE(child->isReady());
    const std::string pid = std::to_string(child->pid());
    auto hex = [](const std::string& text) {
        std::string digits;
        for (unsigned char byte : text) {
            const char* hexDigits = "0123456789abcdef";
            digits += hexDigits[byte >> 4];
            digits += hexDigits[byte & 15];
        }
        return digits;
    };

    ProgramRun text = zorcorpse({ "stacks", pid });
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" in wait\\xc2\\x9b31m\\xff+0x"), std::string::npos) << text.out;
    // The compiler puts the folder it ran in before the file's name.
    EXPECT_NE(text.out.find("/frame\\x1b]0;t\\x07\\n\"q\"\\\\\\xff.c:"), std::string::npos) << text.out;

    ProgramRun json = zorcorpse({ "--json", "stacks", pid });
    ASSERT_EQ(json.status, 0) << json.err;
    nlohmann::json report = jsonOf(json);
    ASSERT_FALSE(report.is_discarded()) << json.out;
    const nlohmann::json* hostile = nullptr;
    for (const nlohmann::json& frame : report["threads"][0]["frames"]) {
        if (frame.contains("functionHex") && frame["functionHex"] == hex(hostileFunctionName))
            hostile = &frame;
    }
    ASSERT_TRUE(hostile) << json.out;
    EXPECT_EQ((*hostile)["function"], "wait\xc2\x9b" "31m\xef\xbf\xbd") << "a C1 control is UTF-8, and stays";
    const std::string file = (*hostile)["source"]["file"];
    const std::string fileHex = (*hostile)["source"]["fileHex"];
    EXPECT_TRUE(file.ends_with("/frame\x1b]0;t\x07\n\"q\"\\\xef\xbf\xbd.c")) << file;
    EXPECT_TRUE(fileHex.ends_with(hex("/" + hostileSourceName))) << fileHex;
}
