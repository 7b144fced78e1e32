// zorcorpse core: a file that gdb loads as it loads one written by gcore, with the same threads, the same
// memory and the target's own stacks. Apart from the other tests, because gdb makes it slow.
#include "CoreFileFixture.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>

using namespace ZorcorpseTest;

namespace {

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

} // namespace

TEST_F(ZorcorpseCore, GdbLoadsTheCoreWithTheSameThreadsMemoryAndStacks)
{
    const std::string core = path("sample.core");
    ProgramRun run = zorcorpse({ "--json", "core", pid(), "-o", core });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    nlohmann::json report = jsonOf(run);
    EXPECT_EQ(report["threads"], 4);
    EXPECT_LT(report["regionsWithMemory"], report["regions"]) << "some regions are unreadable or excluded";
    EXPECT_EQ(permissionsOf(core), 0600u);

    EXPECT_EQ(std::filesystem::file_size(core), report["bytes"].get<uint64_t>());

    ProgramRun threads = zorcorpse({ "--json", "threads", pid() });
    nlohmann::json threadReport = jsonOf(threads);
    ASSERT_FALSE(threadReport.is_discarded()) << threads.err;

    ProgramRun gdb = ProgramRun::of("/usr/bin/gdb", { "-batch", "-nx", "-ex", "set debuginfod enabled off",
        "-ex", "info threads", "-ex", "x/gx " + m_sample.value("word"), "-ex", "x/gx " + m_sample.value("undumped"),
        "-ex", "bt", "-ex", "thread apply all bt", ZORCORPSE_SAMPLE_TARGET_PATH, core });
    ASSERT_TRUE(gdb.started) << "gdb runs the check";
    ASSERT_EQ(gdb.status, 0) << gdb.err;
    const std::string& out = gdb.out;
    for (const auto& thread : threadReport["threads"]) {
        const std::string id = std::to_string(thread["id"].get<uint64_t>());
        EXPECT_EQ(occurrences(out, "[New LWP " + id + "]"), 1u) << "every thread, once:\n" << out;
        EXPECT_EQ(occurrences(out, "(LWP " + id + ")):\n"), 1u) << "every thread with a backtrace:\n" << out;
    }
    EXPECT_NE(out.find("[Current thread is 1 (Thread 0x"), std::string::npos) << "the main thread comes first:\n" << out;
    EXPECT_NE(out.find("(LWP " + pid() + "))]"), std::string::npos) << out;
    EXPECT_NE(out.find(m_sample.value("word") + " <"), std::string::npos) << out;
    EXPECT_NE(out.find(":\t0x5a6f72436f727073\n"), std::string::npos) << "the known word at its address:\n" << out;
    EXPECT_EQ(out.find("0x6e6f2d64756d7021"), std::string::npos) << "a page marked MADV_DONTDUMP is left out:\n" << out;
    EXPECT_NE(out.find("waitForEndOfInput ()"), std::string::npos) << "the main thread's own frames:\n" << out;
    EXPECT_NE(out.find(" in main ("), std::string::npos) << out;
    EXPECT_EQ(occurrences(out, "parkWorker ()"), 3u) << "each worker's own frames:\n" << out;
    EXPECT_EQ(gdb.err.find("warning"), std::string::npos) << gdb.err;

    // The excluded page has its segment, with no bytes in the file.
    ProgramRun segments = ProgramRun::of("/usr/bin/readelf", { "--segments", "--wide", core });
    ASSERT_EQ(segments.status, 0) << segments.err;
    char undumped[32];
    std::snprintf(undumped, sizeof undumped, "0x%016" PRIx64, m_sample.address("undumped"));
    std::istringstream lines(segments.out);
    bool sawExcluded = false;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string type, offset, address, physical, fileSize;
        words >> type >> offset >> address >> physical >> fileSize;
        if (type == "LOAD" && address == undumped) {
            sawExcluded = true;
            EXPECT_EQ(std::strtoull(fileSize.c_str(), nullptr, 16), 0u) << line;
        }
    }
    EXPECT_TRUE(sawExcluded) << segments.out;

    ProgramRun notes = ProgramRun::of("/usr/bin/readelf", { "--notes", "--wide", core });
    ASSERT_EQ(notes.status, 0) << notes.err;
    EXPECT_EQ(occurrences(notes.out, "NT_PRSTATUS"), 4u) << notes.out;
    for (const char* note : { "NT_PRPSINFO", "NT_AUXV", "NT_FILE" })
        EXPECT_EQ(occurrences(notes.out, note), 1u) << note << " in\n" << notes.out;
}
