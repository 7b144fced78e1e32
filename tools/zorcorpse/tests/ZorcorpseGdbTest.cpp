// zorcorpse core: a file that gdb loads as it loads one written by gcore, with the same threads, the same
// memory and the target's own stacks. Apart from the other tests, because gdb makes it slow.
#include "CoreFileFixture.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cpuid.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

using namespace ZorcorpseTest;

namespace {

// Each search resumes one character after the last hit, so overlapping hits count too: "aa" occurs
// twice in "aaa". The tests rely on exact counts to catch a thread or note that appears twice as
// well as one that is absent.
size_t occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// The floating-point and vector registers gdb shows for each thread (by its LWP) in `thread apply all info
// all-registers`, by name.
using Registers = std::map<std::string, std::string>;
std::map<std::string, Registers> vectorRegistersByThread(const std::string& gdbOutput)
{
    static const std::regex header(R"(^Thread \d+ \(.*LWP (\d+)\).*:$)");
    static const std::regex vectorRegister(
        R"(^(st[0-7]|fctrl|fstat|ftag|fiseg|fioff|foseg|fooff|fop|mxcsr|[xyz]mm\d+h?|k[0-7]|pkru)\s+(.*))");
    std::map<std::string, Registers> threads;
    Registers* current = nullptr;
    std::istringstream lines(gdbOutput);
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, match, header))
            current = &threads[match[1]];
        else if (current && std::regex_match(line, match, vectorRegister))
            (*current)[match[1]] = match[2];
    }
    return threads;
}

// The XSAVE components a register of gdb's comes from past the legacy area (none for x87 and SSE's), and where
// gdb reads each of them: the offsets of Intel's processors, whatever the processor.
struct RegisterComponents {
    std::regex name;
    std::vector<std::pair<unsigned, unsigned>> componentsAndOffsets;
};
const std::vector<RegisterComponents>& registerComponents()
{
    static const std::vector<RegisterComponents> table {
        { std::regex("ymm([0-9]|1[0-5])h?"), { { 2, 576 } } },
        { std::regex("k[0-7]"), { { 5, 1088 } } },
        { std::regex("zmm([0-9]|1[0-5])"), { { 2, 576 }, { 6, 1152 } } },
        { std::regex("zmm([0-9]|1[0-5])h"), { { 6, 1152 } } },
        { std::regex("[xyz]mm(1[6-9]|2[0-9]|3[01])h?"), { { 7, 1664 } } },
        { std::regex("pkru"), { { 9, 2688 } } },
    };
    return table;
}

// gdb 13 reads a live thread's XSAVE area with Intel's offsets too, so gcore writes a register wrong where this
// processor keeps one of its components elsewhere (AMD's AVX-512 and PKRU): there, gcore's core is no reference.
bool gcoreReadsRightOnThisProcessor(const std::string& name)
{
    for (const RegisterComponents& entry : registerComponents()) {
        if (!std::regex_match(name, entry.name))
            continue;
        for (auto [component, debuggerOffset] : entry.componentsAndOffsets) {
            unsigned size = 0, offset = 0, flags = 0, unused = 0;
            if (!__get_cpuid_count(0xd, component, &size, &offset, &flags, &unused) || offset != debuggerOffset)
                return false;
        }
    }
    return true;
}

// gdb's hexadecimal of 16 bytes of one value, as it shows a v4_int128 element.
std::string int128Of(unsigned byte)
{
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    std::string value;
    for (int repeat = 0; repeat < 16; ++repeat)
        value += digits;
    return "0x" + value.substr(value.find_first_not_of('0'));
}

std::vector<std::string> namesOf(const Registers& registers)
{
    std::vector<std::string> names;
    for (const auto& [name, value] : registers)
        names.push_back(name);
    return names;
}

std::string valueIn(const Registers& registers, const std::string& name)
{
    auto found = registers.find(name);
    return found == registers.end() ? "(not shown)" : found->second;
}

// The known values a thread's registers do not show, one line each; empty when it shows them all.
std::string mismatchesOf(const Registers& shown, const Registers& known)
{
    std::string mismatches;
    for (const auto& [name, value] : known) {
        if (valueIn(shown, name).find(value) == std::string::npos)
            mismatches += name + " without " + value + ": " + valueIn(shown, name) + "\n";
    }
    return mismatches;
}

// What the sample's vector thread loaded, as gdb shows it: zmmN (or ymmN without AVX-512) by its 16-byte quarters,
// and kN.
Registers knownVectorValues()
{
    Registers known;
    bool avx512 = __builtin_cpu_supports("avx512f");
    for (unsigned index = 0; index < (avx512 ? 32u : 16u); ++index) {
        std::string quarters;
        for (unsigned quarter = 0; quarter < (avx512 ? 4u : 2u); ++quarter) {
            unsigned byte = index < 16 ? 0x10 * index + quarter + 1 : 0x10 * (index - 16) + quarter + 5;
            quarters += (quarter ? ", " : "") + int128Of(byte);
        }
        known[(avx512 ? "zmm" : "ymm") + std::to_string(index)]
            = (avx512 ? "v4_int128 = {" : "v2_int128 = {") + quarters + "}";
    }
    for (unsigned index = 0; avx512 && index < 8; ++index) {
        char mask[16];
        std::snprintf(mask, sizeof mask, "0x%x ", 0x0101 * (0xa0 + index));
        known["k" + std::to_string(index)] = mask;
    }
    return known;
}

// gdb's warnings: none, not even of an XSAVE area larger than gdb knows (AMX's tiles), as it gives on the kernel's
// own dumps; ours ends where gdb expects when the tiles are unused.
std::string warningsOf(const std::string& gdbErrors)
{
    std::istringstream lines(gdbErrors);
    std::string warnings;
    for (std::string line; std::getline(lines, line);) {
        // The whole line is kept, not just a flag, so that a failed comparison with "" prints what
        // gdb said.
        if (line.find("warning") != std::string::npos)
            warnings += line + "\n";
    }
    return warnings;
}

// The sizes of a core's NT_X86_XSTATE notes, as readelf lists them.
std::vector<std::string> xstateSizesOf(const std::string& core)
{
    ProgramRun notes = ProgramRun::of("/usr/bin/readelf", { "--notes", "--wide", core });
    // Captures the size column as text: "LINUX 0x00000a88 NT_X86_XSTATE" gives "0x00000a88".
    // Comparing two such lists therefore checks the number and the order of the notes along with
    // their sizes.
    static const std::regex xstate(R"(^\s*LINUX\s+(0x[0-9a-f]+)\s+NT_X86_XSTATE.*)");
    std::vector<std::string> sizes;
    std::istringstream lines(notes.out);
    std::smatch match;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, match, xstate))
            sizes.push_back(match[1]);
    return sizes;
}

// Both cores go through this one command, so a difference in the output comes from the cores and
// not from how gdb was asked. -nx keeps the user's gdb settings out, and debuginfod is off so that
// gdb does not try to fetch debug information.
ProgramRun allRegistersOf(const std::string& core)
{
    return ProgramRun::of("/usr/bin/gdb", { "-batch", "-nx", "-ex", "set debuginfod enabled off", "-ex",
        "thread apply all info all-registers", ZORCORPSE_SAMPLE_TARGET_PATH, core });
}

} // namespace

TEST(ZorcorpseCoreRegisters, GdbShowsTheSameVectorRegistersAsOnAGcoreCore)
{
    if (!__builtin_cpu_supports("avx"))
        GTEST_SKIP() << "this processor has no AVX";
    SampleProcess sample({ "--vectors" });
    ASSERT_TRUE(sample.isReady()) << "the sample target did not start";
    Zor::Testing::ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    const std::string ours = (scratch.path() / "ours.core").string();
    const std::string theirs = (scratch.path() / "gcore.core").string();
    const std::string pid = std::to_string(sample.pid());

    ProgramRun gcore = ProgramRun::of("/usr/bin/gdb",
        { "-batch", "-nx", "-ex", "set debuginfod enabled off", "-p", pid, "-ex", "generate-core-file " + theirs });
    ASSERT_TRUE(gcore.started) << "gdb writes the reference core";
    ASSERT_EQ(gcore.status, 0) << gcore.err;
    ProgramRun run = zorcorpse({ "core", pid, "-o", ours });
    ASSERT_EQ(run.status, 0) << run.err;

    ProgramRun expected = allRegistersOf(theirs);
    ProgramRun actual = allRegistersOf(ours);
    ASSERT_EQ(expected.status, 0) << expected.err;
    ASSERT_EQ(actual.status, 0) << actual.err;
    EXPECT_EQ(warningsOf(actual.err), "");
    auto expectedThreads = vectorRegistersByThread(expected.out);
    auto actualThreads = vectorRegistersByThread(actual.out);
    ASSERT_EQ(expectedThreads.size(), 5u) << expected.out;
    const Registers known = knownVectorValues();
    size_t threadsHoldingKnownValues = 0;
    std::string closest;
    for (const auto& [thread, gcores] : expectedThreads) {
        ASSERT_TRUE(actualThreads.contains(thread)) << "thread " << thread << " in\n" << actual.out;
        const Registers& shown = actualThreads[thread];
        EXPECT_GT(gcores.size(), 16u + 8u) << "the x87, SSE and AVX registers at least:\n" << expected.out;
        EXPECT_EQ(namesOf(shown), namesOf(gcores)) << "the same registers, from the same XCR0, in thread " << thread;
        for (const auto& [name, value] : gcores) {
            if (gcoreReadsRightOnThisProcessor(name))
                EXPECT_EQ(valueIn(shown, name), value) << name << " of thread " << thread;
            else
                EXPECT_EQ(valueIn(shown, name).find("<unavailable>"), std::string::npos)
                    << name << " of thread " << thread;
        }
        std::string mismatches = mismatchesOf(shown, known);
        threadsHoldingKnownValues += mismatches.empty();
        if (closest.empty() || occurrences(mismatches, "\n") < occurrences(closest, "\n"))
            closest = mismatches;
    }
    // The thread that holds known values shows them, where gcore's core is a reference and where it is not.
    EXPECT_EQ(threadsHoldingKnownValues, 1u) << "the sample's vector thread, closest:\n" << closest;

    ProgramRun notes = ProgramRun::of("/usr/bin/readelf", { "--notes", "--wide", ours });
    ASSERT_EQ(notes.status, 0) << notes.err;
    EXPECT_EQ(occurrences(notes.out, "NT_FPREGSET"), 5u) << notes.out;
    EXPECT_EQ(occurrences(notes.out, "NT_X86_XSTATE"), 5u) << notes.out;
    // The XSAVE area as gcore writes it: the components gdb knows.
    EXPECT_EQ(xstateSizesOf(ours), xstateSizesOf(theirs));
}

// Checks one core from three sides: zorcorpse's own JSON report, what gdb makes of the file, and
// the segments and notes that readelf lists.
TEST_F(ZorcorpseCore, GdbLoadsTheCoreWithTheSameThreadsMemoryAndStacks)
{
    const std::string core = path("sample.core");
    ProgramRun run = zorcorpse({ "--json", "core", pid(), "-o", core });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    nlohmann::json report = jsonOf(run);
    EXPECT_EQ(report["threads"], 4);
    EXPECT_LT(report["regionsWithMemory"], report["regions"]) << "some regions are unreadable or excluded";
    // Only the owner may read or write the file, since it holds a copy of the process's memory.
    EXPECT_EQ(permissionsOf(core), 0600u);

    EXPECT_EQ(std::filesystem::file_size(core), report["bytes"].get<uint64_t>());

    // The thread ids come from a second run of the tool, which is sound only because the sample
    // neither starts nor ends threads in between.
    ProgramRun threads = zorcorpse({ "--json", "threads", pid() });
    nlohmann::json threadReport = jsonOf(threads);
    ASSERT_FALSE(threadReport.is_discarded()) << threads.err;

    // The order of the commands matters: the first $_siginfo is asked of the thread gdb selects on
    // loading, and "thread 2" then moves to another before the second. The plain "bt" likewise
    // covers only the thread selected at the start.
    ProgramRun gdb = ProgramRun::of("/usr/bin/gdb", { "-batch", "-nx", "-ex", "set debuginfod enabled off",
        "-ex", "info threads", "-ex", "x/gx " + m_sample.value("word"), "-ex", "x/gx " + m_sample.value("undumped"),
        "-ex", "bt", "-ex", "thread apply all bt", "-ex", "print $_siginfo.si_signo", "-ex", "thread 2", "-ex",
        "print $_siginfo.si_signo", ZORCORPSE_SAMPLE_TARGET_PATH, core });
    ASSERT_TRUE(gdb.started) << "gdb runs the check";
    ASSERT_EQ(gdb.status, 0) << gdb.err;
    const std::string& out = gdb.out;
    for (const auto& thread : threadReport["threads"]) {
        const std::string id = std::to_string(thread["id"].get<uint64_t>());
        EXPECT_EQ(occurrences(out, "[New LWP " + id + "]"), 1u) << "every thread, once:\n" << out;
        // The ending "):" and the newline pick out the headings of "thread apply all bt"; the rows
        // of "info threads" name the same LWP but do not end so.
        EXPECT_EQ(occurrences(out, "(LWP " + id + ")):\n"), 1u) << "every thread with a backtrace:\n" << out;
    }
    EXPECT_NE(out.find("[Current thread is 1 (Thread 0x"), std::string::npos) << "the main thread comes first:\n" << out;
    EXPECT_NE(out.find("(LWP " + pid() + "))]"), std::string::npos) << out;
    // gdb prints "<" and a symbol after the address only if it has placed the program's symbols
    // where the process really had them loaded.
    EXPECT_NE(out.find(m_sample.value("word") + " <"), std::string::npos) << out;
    EXPECT_NE(out.find(":\t0x5a6f72436f727073\n"), std::string::npos) << "the known word at its address:\n" << out;
    EXPECT_EQ(out.find("0x6e6f2d64756d7021"), std::string::npos) << "a page marked MADV_DONTDUMP is left out:\n" << out;
    EXPECT_NE(out.find("waitForEndOfInput ()"), std::string::npos) << "the main thread's own frames:\n" << out;
    EXPECT_NE(out.find(" in main ("), std::string::npos) << out;
    // Three in all, because the workers' stacks appear only under "thread apply all bt"; the plain
    // "bt" shows the main thread.
    EXPECT_EQ(occurrences(out, "parkWorker ()"), 3u) << "each worker's own frames:\n" << out;
    EXPECT_EQ(warningsOf(gdb.err), "");
    // Every thread has its siginfo, empty since no signal stopped it; a gdb script that asks goes on.
    EXPECT_EQ(occurrences(out, " = 0\n"), 2u) << "$_siginfo of the first and the second thread:\n" << out;
    EXPECT_EQ(gdb.err.find("Unable to read siginfo"), std::string::npos) << gdb.err;
    // The command line may hold secrets: only the program's name, unless asked for.
    EXPECT_NE(out.find("Core was generated by `sample-main'."), std::string::npos) << out;

    // The excluded page has its segment, with no bytes in the file.
    ProgramRun segments = ProgramRun::of("/usr/bin/readelf", { "--segments", "--wide", core });
    ASSERT_EQ(segments.status, 0) << segments.err;
    char undumped[32];
    // readelf pads addresses to sixteen digits and the comparison below is of text, so 0x7f12 has
    // to be written as 0x0000000000007f12.
    std::snprintf(undumped, sizeof undumped, "0x%016" PRIx64, m_sample.address("undumped"));
    std::istringstream lines(segments.out);
    bool sawExcluded = false;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string type, offset, address, physical, fileSize;
        // These are the first five columns of a segment row. A line with fewer words leaves the
        // remaining strings empty and so matches nothing.
        words >> type >> offset >> address >> physical >> fileSize;
        // The address can be compared for equality because the kernel splits a mapping where
        // MADV_DONTDUMP begins, which makes the page the start of a region of its own.
        if (type == "LOAD" && address == undumped) {
            sawExcluded = true;
            EXPECT_EQ(std::strtoull(fileSize.c_str(), nullptr, 16), 0u) << line;
        }
    }
    // Without this the loop would pass silently if the segment were absent altogether.
    EXPECT_TRUE(sawExcluded) << segments.out;

    ProgramRun notes = ProgramRun::of("/usr/bin/readelf", { "--notes", "--wide", core });
    ASSERT_EQ(notes.status, 0) << notes.err;
    // Register state and siginfo belong to a thread, so there are four of each, while the three
    // notes below describe the whole process and occur once.
    EXPECT_EQ(occurrences(notes.out, "NT_PRSTATUS"), 4u) << notes.out;
    EXPECT_EQ(occurrences(notes.out, "NT_SIGINFO"), 4u) << notes.out;
    for (const char* note : { "NT_PRPSINFO", "NT_AUXV", "NT_FILE" })
        EXPECT_EQ(occurrences(notes.out, note), 1u) << note << " in\n" << notes.out;
}

TEST_F(ZorcorpseCore, TheCommandLineOnlyWhenAskedFor)
{
    const std::string core = path("with-arguments.core");
    ProgramRun run = zorcorpse({ "core", pid(), "-o", core, "--with-arguments" });
    ASSERT_EQ(run.status, 0) << run.err;
    // No commands are needed: gdb prints the "Core was generated by" line while it loads the file,
    // and then leaves.
    ProgramRun gdb = ProgramRun::of("/usr/bin/gdb", { "-batch", "-nx", "-ex", "set debuginfod enabled off", ZORCORPSE_SAMPLE_TARGET_PATH, core });
    ASSERT_EQ(gdb.status, 0) << gdb.err;
    EXPECT_NE(gdb.out.find("Core was generated by `/"), std::string::npos) << "the program as it was started:\n" << gdb.out;
}
