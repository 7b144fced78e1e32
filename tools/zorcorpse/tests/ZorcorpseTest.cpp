// zorcorpse against a sample process with known threads, memory and symbols: each subcommand's report, in text
// and in JSON.
#include "SampleProcess.h"
#include "Zorcorpse.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

using namespace ZorcorpseTest;

namespace {

// The value the sample is expected to hold at its "word" address. On a little-endian machine its
// lowest byte, 0x73, comes first in memory, so a dump of the eight bytes reads 73 70 72 6f 43 72
// 6f 5a. The read test spells the same value out as text in several forms, which must change
// together with this constant.
constexpr uint64_t knownWord = 0x5a6f72436f727073;

// The fixture starts one target process before the first test and deletes it after the last. Tests
// reach it through pid(), which gives the text an argument list needs, and sample(), whose numbers
// and addresses are compared with the reports.
class Zorcorpse : public ::testing::Test {
protected:
    // One sample for the suite: reading it changes nothing in it.
    static void SetUpTestSuite() { s_sample = new SampleProcess(); }
    static void TearDownTestSuite()
    {
        // The suite owns the process through this raw pointer, so the deletion here pairs with the
        // new in SetUpTestSuite.
        delete s_sample;
        s_sample = nullptr;
    }
    // A fatal failure in SetUp makes googletest skip the test body, so a target that did not start
    // gives this message instead of a string of misleading mismatches.
    void SetUp() override { ASSERT_TRUE(s_sample->isReady()) << "the sample target did not start"; }

    static std::string pid() { return std::to_string(s_sample->pid()); }
    static SampleProcess& sample() { return *s_sample; }

private:
    static SampleProcess* s_sample;
};

SampleProcess* Zorcorpse::s_sample = nullptr;

// Turns an address in a report, which is hexadecimal text, into a number that can be ordered. Base
// 16 accepts the text with or without a 0x prefix. A value that is not a string makes get() throw,
// which fails the test.
uint64_t addressIn(const nlohmann::json& value)
{
    return std::strtoull(value.get<std::string>().c_str(), nullptr, 16);
}

std::string samplePath()
{
    // realpath writes into the caller's buffer and needs room for PATH_MAX bytes.
    char path[PATH_MAX];
    // Symbolic links are resolved because reports are compared with this path exactly, and the
    // kernel lists mapped files by their resolved paths. A build directory reached through a link
    // would otherwise not match.
    return realpath(ZORCORPSE_SAMPLE_TARGET_PATH, path) ? path : "";
}

} // namespace

TEST_F(Zorcorpse, ThreadsAreListedWithNamesStatesAndStacks)
{
    ProgramRun run = zorcorpse({ "--json", "threads", pid() });
    ASSERT_EQ(run.status, 0) << run.err;
    nlohmann::json report = jsonOf(run);
    // A discarded value is the JSON library's mark for text that did not parse. Stopping here
    // shows the raw output; indexing such a value would throw instead.
    ASSERT_FALSE(report.is_discarded()) << run.out;
    EXPECT_EQ(report["pid"], sample().pid());
    // A set makes the comparison independent of the order in which threads are listed. It also
    // merges equal names, so a surplus thread with a repeated name would show up in the text
    // report's line count, not here.
    std::set<std::string> names;
    bool sawMain = false;
    for (const auto& thread : report["threads"]) {
        names.insert(thread["name"].get<std::string>());
        // On Linux the main thread's id equals the process id, so one entry has to carry the pid
        // itself.
        sawMain = sawMain || thread["id"] == sample().pid();
        EXPECT_EQ(thread["state"], "waiting") << "every thread of the sample is parked";
        ASSERT_TRUE(thread["stackRegion"].is_object()) << thread.dump();
        const uint64_t stackPointer = addressIn(thread["stackPointer"]);
        // A region runs from start up to but not including end. The stack pointer may equal start,
        // hence LE, but a pointer equal to end would already lie outside, hence LT.
        EXPECT_LE(addressIn(thread["stackRegion"]["start"]), stackPointer);
        EXPECT_LT(stackPointer, addressIn(thread["stackRegion"]["end"]));
        EXPECT_GE(thread["stackRegion"]["residentPages"].get<uint64_t>(), 1u) << "a parked thread has touched its stack";
        EXPECT_LE(thread["stackRegion"]["residentPages"], thread["stackRegion"]["pages"]);
    }
    EXPECT_TRUE(sawMain);
    EXPECT_EQ(names, (std::set<std::string> { "sample-main", "sample-worker-1", "sample-worker-2", "sample-worker-3" }));

    ProgramRun text = zorcorpse({ "threads", pid() });
    ASSERT_EQ(text.status, 0) << text.err;
    // rfind with position 0 can match only at the very beginning, so this is a "starts with" test:
    // it gives 0 on a match and npos otherwise.
    EXPECT_EQ(text.out.rfind("PID " + pid() + ": 4 threads\n", 0), 0u) << text.out;
    for (const std::string& name : names)
        EXPECT_NE(text.out.find(name), std::string::npos) << text.out;
    // One title, one heading and four threads make 6 lines.
    EXPECT_EQ(lineCount(text.out), 6u) << "a title, a heading and a row per thread";
}

TEST_F(Zorcorpse, StacksShowEveryThreadWhereItWaitsWithItsLines)
{
    ProgramRun run = zorcorpse({ "stacks", pid() });
    ASSERT_EQ(run.status, 0) << run.err;
    // One header per thread, then its frames as gdb writes them: each parked worker waits in waitForever, called
    // from parkWorker, in the sample's own source.
    for (int worker = 1; worker <= 3; ++worker)
        EXPECT_NE(run.out.find("\"sample-worker-" + std::to_string(worker) + "\" ("), std::string::npos) << run.out;
    // The main thread's header carries the process id as its thread id.
    EXPECT_NE(run.out.find("Thread " + pid() + " \"sample-main\" ("), std::string::npos) << run.out;
    // The symbol table's name, demangled.
    size_t waits = 0;
    // Stepping one past the last match is what ends the loop: searching again from the same
    // position would find the same text forever.
    for (size_t at = 0; (at = run.out.find(" in (anonymous namespace)::waitForever()+", at)) != std::string::npos; ++at)
        ++waits;
    // One match for each of the three workers; the main thread must not add a fourth, as it waits
    // elsewhere.
    EXPECT_EQ(waits, 3u) << run.out;
    EXPECT_NE(run.out.find("parkWorker"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("(" + samplePath() + ") at "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("SampleTarget.cpp:"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("trace cut"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");

    ProgramRun plain = zorcorpse({ "stacks", "--no-source", pid() });
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find(" in (anonymous namespace)::waitForever()+"), std::string::npos) << plain.out;
    // The text " at " introduces a source position, so it must be missing from the whole output.
    // Wording added to a title or header of this report that contains " at " would fail this check
    // too.
    EXPECT_EQ(plain.out.find(" at "), std::string::npos) << plain.out;
}

// By default the stacks come from a capture of the threads alone, which says what it cost; --snapshot takes all the
// memory. The threads are parked: both give the same stacks, line for line.
TEST_F(Zorcorpse, StacksComeFromACaptureUnlessASnapshotIsAskedForAndSayWhich)
{
    ProgramRun captured = zorcorpse({ "stacks", pid() });
    ProgramRun snapshot = zorcorpse({ "stacks", "--snapshot", pid() });
    ASSERT_EQ(captured.status, 0) << captured.err;
    ASSERT_EQ(snapshot.status, 0) << snapshot.err;
    // The prefix stops before the pause time, which differs from run to run. The snapshot's title
    // has no measured value, so it can be matched whole, with the blank line after it.
    const std::string capturedTitle = "Stacks from a capture of the threads alone: paused ";
    const std::string snapshotTitle = "Stacks from a snapshot of all the memory (--snapshot)\n\n";
    // Both titles are asserted fatally because the comparison of the stacks below cuts the outputs
    // at positions that depend on them.
    ASSERT_EQ(captured.out.rfind(capturedTitle, 0), 0u) << captured.out;
    ASSERT_EQ(snapshot.out.rfind(snapshotTitle, 0), 0u) << snapshot.out;
    EXPECT_NE(captured.out.find(" of stacks copied in "), std::string::npos) << captured.out;
    // Both sides start at the blank line after the title. The capture's title varies in length, so
    // its blank line is searched for; the snapshot's is found by stepping back over the two
    // newlines that end snapshotTitle.
    EXPECT_EQ(captured.out.substr(captured.out.find("\n\n")), snapshot.out.substr(snapshotTitle.size() - 2));

    nlohmann::json report = jsonOf(zorcorpse({ "--json", "stacks", pid() }));
    ASSERT_FALSE(report.is_discarded());
    EXPECT_EQ(report["taken"]["kind"], "capture");
    EXPECT_GT(report["taken"]["pauseMicroseconds"].get<uint64_t>(), 0u);
    EXPECT_GT(report["taken"]["capturedBytes"].get<uint64_t>(), 0u);
    report = jsonOf(zorcorpse({ "--json", "stacks", "--snapshot", pid() }));
    ASSERT_FALSE(report.is_discarded());
    // The whole object is compared, so a member such as pauseMicroseconds appearing for a snapshot
    // would fail as well.
    EXPECT_EQ(report["taken"], (nlohmann::json { { "kind", "snapshot" }, { "why", "--snapshot" } }));
}

TEST_F(Zorcorpse, AFrameHasOneNameWithOrWithoutSourceLines)
{
    // Every thread's frames that were not inlined, by pc, with source lines and without: the C library's
    // functions, whose debug information names them otherwise than their symbols, among them.
    auto framesOf = [this](std::vector<std::string> arguments) {
        // Global options and the subcommand go in front and the pid at the end, so { "--no-source"
        // } becomes --json stacks --no-source followed by the pid.
        arguments.insert(arguments.begin(), { "--json", "stacks" });
        arguments.push_back(pid());
        // A list of pairs keeps the order of the frames and any repeated pc, as when several
        // workers wait at the same instruction. The function stays a JSON value, so a null would
        // be compared like a name rather than throw.
        std::vector<std::pair<std::string, nlohmann::json>> frames;
        nlohmann::json report = jsonOf(zorcorpse(arguments));
        for (const nlohmann::json& thread : report["threads"])
            for (const nlohmann::json& frame : thread["frames"])
                frames.emplace_back(frame["pc"].get<std::string>(), frame["function"]);
        return frames;
    };
    auto withSource = framesOf({});
    auto withoutSource = framesOf({ "--no-source" });
    // Two empty lists would compare equal, so the comparison means something only once a fair
    // number of frames is known to be there.
    ASSERT_GT(withSource.size(), 8u);
    EXPECT_EQ(withSource, withoutSource);
}

TEST_F(Zorcorpse, StacksOfOneThreadInJson)
{
    // The first pid is the value of --thread and the second names the process: the thread asked
    // for is the main one.
    ProgramRun run = zorcorpse({ "--json", "stacks", "--thread", pid(), pid() });
    ASSERT_EQ(run.status, 0) << run.err;
    nlohmann::json report = jsonOf(run);
    ASSERT_FALSE(report.is_discarded()) << run.out;
    ASSERT_EQ(report["threads"].size(), 1u);
    const nlohmann::json& thread = report["threads"][0];
    EXPECT_EQ(thread["id"], sample().pid());
    EXPECT_EQ(thread["name"], "sample-main");
    EXPECT_EQ(thread["complete"], true);
    EXPECT_TRUE(thread["cut"].is_null());
    bool main = false;
    for (const nlohmann::json& frame : thread["frames"]) {
        EXPECT_TRUE(frame["pc"].is_string());
        // The loop passes over frames of the C library and the startup code, whose details depend
        // on the system, and checks module and source only for the program's own main.
        if (frame["function"] == "main") {
            main = true;
            EXPECT_EQ(frame["module"]["path"], samplePath());
            EXPECT_FALSE(frame["module"]["buildId"].get<std::string>().empty());
            EXPECT_GT(frame["source"]["line"].get<int>(), 0);
        }
    }
    EXPECT_TRUE(main) << run.out;

    // Id 1 belongs to the first process of the pid namespace, so a sample started by this test
    // cannot have a thread with it.
    ProgramRun missing = zorcorpse({ "stacks", "--thread", "1", pid() });
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "zorcorpse: PID " + pid() + " has no thread 1\n");
}

TEST_F(Zorcorpse, RegionsDescribeTheMapAndTheRegionThatHoldsAnAddress)
{
    ProgramRun run = zorcorpse({ "--json", "regions", pid() });
    ASSERT_EQ(run.status, 0) << run.err;
    nlohmann::json report = jsonOf(run);
    ASSERT_FALSE(report.is_discarded()) << run.out;
    const uint64_t word = sample().address("word");
    const uint64_t undumped = sample().address("undumped");
    // Starting from zero lets the first region pass the order check, whatever its address.
    uint64_t previousEnd = 0;
    nlohmann::json wordRegion;
    for (const auto& region : report["regions"]) {
        const uint64_t start = addressIn(region["start"]);
        const uint64_t end = addressIn(region["end"]);
        // Equality is allowed because neighbouring regions may touch: one ending at 0x2000 and the
        // next starting at 0x2000 do not overlap.
        EXPECT_LE(previousEnd, start) << "ascending and apart";
        EXPECT_EQ(region["size"], end - start);
        EXPECT_LE(region["dirtyPages"], region["residentPages"]);
        previousEnd = end;
        // The end is exclusive, so an address on a boundary belongs to the region that starts
        // there and at most one region can match.
        if (start <= word && word < end)
            wordRegion = region;
        if (start <= undumped && undumped < end) {
            EXPECT_TRUE(region["dontDump"]) << "the sample excluded this page from dumps";
        }
    }
    // wordRegion starts out null and becomes an object only when the loop finds a holder.
    ASSERT_TRUE(wordRegion.is_object()) << "no region holds the sample's word";
    EXPECT_EQ(wordRegion["protection"], "rw-p");
    EXPECT_EQ(wordRegion["file"], samplePath()) << "the word lives in the program's data";
    EXPECT_FALSE(wordRegion["dontDump"]);

    // value() gives the address as the sample printed it, and the report has to repeat that text
    // unchanged, while address() above gives the number used for comparisons.
    ProgramRun one = zorcorpse({ "--json", "regions", pid(), sample().value("word") });
    ASSERT_EQ(one.status, 0) << one.err;
    nlohmann::json holder = jsonOf(one);
    ASSERT_EQ(holder["regions"].size(), 1u);
    EXPECT_EQ(holder["address"], sample().value("word"));
    EXPECT_EQ(holder["regions"][0]["start"], wordRegion["start"]);
    EXPECT_EQ(holder["regions"][0]["end"], wordRegion["end"]);

    ProgramRun text = zorcorpse({ "regions", pid() });
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find(samplePath()), std::string::npos);
    EXPECT_NE(text.out.find("[stack]"), std::string::npos);
    // This compares two separate runs, so it relies on the parked sample not mapping or unmapping
    // memory between them.
    EXPECT_EQ(lineCount(text.out), report["regions"].size() + 1) << "a heading and a row per region";

    // Address 0x10 lies in the lowest page, which Linux keeps unmapped for ordinary processes. The
    // failure must leave standard output empty, so that a script cannot take part of a table for
    // an answer.
    ProgramRun hole = zorcorpse({ "regions", pid(), "0x10" });
    EXPECT_EQ(hole.status, 1);
    EXPECT_EQ(hole.err, "zorcorpse: No region of PID " + pid() + " holds 0x10\n");
    EXPECT_EQ(hole.out, "");
}

TEST_F(Zorcorpse, SymbolsResolveWhereTheTargetItselfFindsThem)
{
    // One name is defined by the sample program and the other by a shared library, so the lookup
    // has to go beyond the main executable.
    ProgramRun run = zorcorpse({ "--json", "symbol", pid(), "zorcorpse_sample_function", "malloc" });
    ASSERT_EQ(run.status, 0) << run.err;
    nlohmann::json report = jsonOf(run);
    ASSERT_EQ(report["symbols"].size(), 2u) << run.out;
    EXPECT_EQ(report["symbols"][0]["name"], "zorcorpse_sample_function");
    EXPECT_EQ(report["symbols"][0]["found"], true);
    // The addresses are compared as text, so the report must write them in the same form as the
    // sample does.
    EXPECT_EQ(report["symbols"][0]["address"], sample().value("function")) << "the target's own dlsym";
    EXPECT_EQ(report["symbols"][1]["found"], true) << "a function of the C library";

    // A name that is missing does not hide the one that was found: both lines go to standard
    // output in the order asked, and the count of failures goes to standard error.
    ProgramRun text = zorcorpse({ "symbol", pid(), "zorcorpse_sample_function", "no_such_name_anywhere" });
    EXPECT_EQ(text.status, 1) << "a name that is not found fails the command";
    EXPECT_EQ(text.out, "zorcorpse_sample_function  " + sample().value("function") + "\nno_such_name_anywhere  not found\n");
    EXPECT_EQ(text.err, "zorcorpse: 1 of 2 names not found in PID " + pid() + "\n");

    ProgramRun missing = zorcorpse({ "--json", "symbol", pid(), "no_such_name_anywhere" });
    EXPECT_EQ(missing.status, 1);
    nlohmann::json absent = jsonOf(missing);
    EXPECT_EQ(absent["symbols"][0]["found"], false);
    // With --json a missing name still gets an entry, with a null address rather than a zero that
    // could be read as a real one.
    EXPECT_TRUE(absent["symbols"][0]["address"].is_null());
}

TEST_F(Zorcorpse, ReadGivesTheKnownWordAsXxdShowsIt)
{
    const std::string word = sample().value("word");
    // This checks the sample before the tool: the expected texts below hold only if the word has
    // this value.
    ASSERT_EQ(sample().value("word", 1), "0x5a6f72436f727073");
    ProgramRun run = zorcorpse({ "read", pid(), word, "8" });
    ASSERT_EQ(run.status, 0) << run.err;
    char expected[128];
    // The bytes appear in memory order, lowest first, in pairs. The run of spaces stands where the
    // other eight bytes of a full sixteen-byte row would go, which keeps the text column aligned.
    std::snprintf(expected, sizeof expected, "%08" PRIx64 ": 7370 726f 4372 6f5a                      sproCroZ\n",
        sample().address("word"));
    EXPECT_EQ(run.out, expected);

    // The two arguments swap notation compared with the first run: the address is now decimal and
    // the length hexadecimal.
    ProgramRun decimal = zorcorpse({ "read", pid(), std::to_string(sample().address("word")), "0x8" });
    EXPECT_EQ(decimal.out, run.out) << "decimal and hexadecimal name the same bytes";

    ProgramRun json = zorcorpse({ "--json", "read", pid(), word, "8" });
    ASSERT_EQ(json.status, 0) << json.err;
    nlohmann::json report = jsonOf(json);
    EXPECT_EQ(report["address"], word);
    EXPECT_EQ(report["length"], 8);
    EXPECT_EQ(report["bytes"], "7370726f43726f5a");

    ProgramRun raw = zorcorpse({ "read", pid(), word, "8", "--raw" });
    ASSERT_EQ(raw.status, 0) << raw.err;
    // The size has to be settled first, since the memcpy below reads eight bytes whatever the
    // string holds.
    ASSERT_EQ(raw.out.size(), 8u);
    uint64_t value = 0;
    // Copying avoids reading an integer through a char pointer that may not be aligned for it. The
    // raw bytes are in the target's order, the same as this process's, so the number comes back
    // unchanged.
    std::memcpy(&value, raw.out.data(), sizeof value);
    EXPECT_EQ(value, knownWord);
}

TEST_F(Zorcorpse, ReadRefusesRangesThatAreNotAllReadable)
{
    // The sample's thread stacks lie just above guard pages that nothing may read.
    ProgramRun threads = zorcorpse({ "--json", "threads", pid() });
    nlohmann::json report = jsonOf(threads);
    ASSERT_FALSE(report.is_discarded());
    nlohmann::json workerStack;
    for (const auto& thread : report["threads"]) {
        // A worker's stack is used because the thread library puts a guard area directly below it;
        // the main thread's stack is set up by the kernel instead.
        if (thread["name"] == "sample-worker-1")
            workerStack = thread["stackRegion"];
    }
    ASSERT_TRUE(workerStack.is_object());
    const uint64_t stackStart = addressIn(workerStack["start"]);
    char belowStack[32];
    // Sixteen bytes from here straddle the boundary. With a stack starting at 0x7000, the range is
    // 0x6ff8 to 0x7008: eight bytes in the guard page, then eight that could be read.
    std::snprintf(belowStack, sizeof belowStack, "0x%" PRIx64, stackStart - 8);

    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        const char* because;
    } cases[] = {
        { "an unmapped page", { "read", pid(), "0x10", "8" }, "nothing is mapped at 0x10" },
        { "a guard page ahead of a readable stack", { "read", pid(), belowStack, "16" }, "is not readable" },
    };
    for (const Case& test : cases) {
        ProgramRun run = zorcorpse(test.arguments);
        EXPECT_EQ(run.status, 1) << test.what;
        EXPECT_EQ(run.out, "") << test.what << ": nothing is written before the whole range is known readable";
        // Exactly one line on standard error: a range that fails is reported once, not for each
        // page or byte.
        EXPECT_EQ(lineCount(run.err), 1u) << test.what << ": " << run.err;
        EXPECT_NE(run.err.find(test.because), std::string::npos) << test.what << ": " << run.err;
    }
}

TEST_F(Zorcorpse, SnapshotSummarizesWhatItHoldsAndWhatItCost)
{
    ProgramRun run = zorcorpse({ "--json", "snapshot", pid() });
    ASSERT_EQ(run.status, 0) << run.err;
    nlohmann::json report = jsonOf(run);
    ASSERT_FALSE(report.is_discarded()) << run.out;
    EXPECT_EQ(report["pid"], sample().pid());
    EXPECT_EQ(report["command"], "sample-main");
    EXPECT_EQ(report["threads"], 4);
    EXPECT_GT(report["regions"].get<int>(), 10);
    EXPECT_GT(report["residentBytes"].get<uint64_t>(), 0u);
    // The sizes nest: dirty memory is part of the resident memory, which is part of what is
    // mapped.
    EXPECT_LE(report["residentBytes"], report["mappedBytes"]);
    EXPECT_LE(report["dirtyBytes"], report["residentBytes"]);
    EXPECT_GT(report["pauseMicroseconds"].get<uint64_t>(), 0u);
    // Times vary between runs, so they are tested against each other instead of against fixed
    // limits: clone within pause, pause within snapshot.
    EXPECT_GE(report["snapshotMicroseconds"], report["pauseMicroseconds"]) << "the pause is part of the snapshot";
    EXPECT_GT(report["cloneMicroseconds"].get<uint64_t>(), 0u);
    EXPECT_LE(report["cloneMicroseconds"], report["pauseMicroseconds"]) << "the clone is made during the pause";

    ProgramRun text = zorcorpse({ "snapshot", pid() });
    ASSERT_EQ(text.status, 0) << text.err;
    // Labels are matched and measured values left out, except the thread count, whose column
    // spacing is part of the expected text.
    for (const char* line : { "(sample-main)", "threads        4", "regions", "resident", "paused for", "its fork()", "snapshot took" })
        EXPECT_NE(text.out.find(line), std::string::npos) << line << " in\n" << text.out;
}

TEST_F(Zorcorpse, ACaptureOfTheThreadsSummarizesWhatItCopiedAndWhatItCost)
{
    ProgramRun run = zorcorpse({ "--json", "snapshot", "--threads", pid() });
    ASSERT_EQ(run.status, 0) << run.err;
    nlohmann::json report = jsonOf(run);
    ASSERT_FALSE(report.is_discarded()) << run.out;
    EXPECT_EQ(report["kind"], "capture");
    EXPECT_EQ(report["command"], "sample-main");
    EXPECT_EQ(report["threads"], 4);
    EXPECT_GT(report["capturedBytes"].get<uint64_t>(), 0u);
    // No thread's stack may have been cut short in the copy; the sample's stacks are expected to
    // fit whole.
    EXPECT_EQ(report["threadsCut"], 0);
    EXPECT_GT(report["pauseMicroseconds"].get<uint64_t>(), 0u);
    // Stopping and copying are each bounded by the pause on their own; their sum is not checked.
    EXPECT_LE(report["freezeMicroseconds"], report["pauseMicroseconds"]) << "stopping the threads is part of the pause";
    EXPECT_LE(report["copyMicroseconds"], report["pauseMicroseconds"]) << "so is copying their stacks";
    EXPECT_GE(report["captureMicroseconds"], report["pauseMicroseconds"]);

    ProgramRun text = zorcorpse({ "snapshot", "--threads", pid() });
    ASSERT_EQ(text.status, 0) << text.err;
    // The words "its threads alone" tell this report from that of a full snapshot, which shares
    // several of the other labels.
    for (const char* line : { "(sample-main), its threads alone", "threads        4", "stacks ", "paused for", "stopping",
             "copying", "capture took" })
        EXPECT_NE(text.out.find(line), std::string::npos) << line << " in\n" << text.out;
}
