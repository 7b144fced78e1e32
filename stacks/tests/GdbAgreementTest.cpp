// Our stacks of a quiescent target, from a snapshot and from a capture of its threads alone, against gdb's of a
// gcore core of the same target: the same functions and lines, frame by frame, in every thread.
#include "StackNames.h"
#include "StackTargetProcess.h"

#include "ProgramRun.h"
#include "ScratchDirectory.h"

#include "stacks/DemangledName.h"
#include "stacks/Unwinder.h"

#include "corpse/CorpseProcess.h"
#include "corpse/CorpseSnapshot.h"

#include <details/ThreadCapture.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <sstream>

using namespace Zor::Stacks;
using Zor::Testing::ProgramRun;
using Zor::Testing::ScratchDirectory;

namespace ZorStacksTest {

namespace {

// Prints every thread's frames as gdb sees them, with the kind of each: gdb also shows calls that were made as
// jumps (tail calls), which it works out from DWARF call-site records, and which no unwinder finds on the stack.
// Where no debug information names a function, gdb and libdwfl may pick different names among the symbols at its
// address (clone3 and __clone3): the script gives the start of the symbol gdb chose, and two names that start at
// the same address are one function. It gives the linkage name of the function gdb found in the debug information,
// which we demangle as we show it (gdb writes its own names for Rust, from the debug information's scopes), and
// the frame's line. Fields are tab-separated, as names hold spaces.
constexpr const char* gdbFramesScript = R"(
import gdb
kinds = {gdb.INLINE_FRAME: "inline", gdb.TAILCALL_FRAME: "tailcall", gdb.SIGTRAMP_FRAME: "signal"}
for thread in gdb.selected_inferior().threads():
    thread.switch()
    print("thread\t%d" % thread.ptid[1])
    frame = gdb.newest_frame()
    exact = True
    count = 0
    while frame is not None and count < 300:
        kind = kinds.get(frame.type(), "normal")
        start = 0
        if kind == "normal":
            address = frame.pc() if exact else frame.pc() - 1
            words = gdb.execute("info symbol %d" % address, to_string=True).split()
            offset = int(words[2]) if len(words) > 2 and words[1] == "+" else 0
            start = address - offset
        function = frame.function()
        linkage = function.linkage_name if function is not None else ""
        line = frame.find_sal().line if kind != "signal" else 0
        print("frame\t%s\t%d\t%d\t%s\t%s" % (kind, start, line or 0, linkage or "", frame.name()))
        exact = kind == "signal"
        frame = frame.older()
        count += 1
)";
struct GdbFrame {
    std::string kind;
    std::string function;
    std::string linkageName; // of the function the debug information gives; empty when none does
    uint64_t symbolStart { 0 }; // of the symbol that holds the pc, for a frame not inlined
    uint32_t line { 0 };
};

std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> split;
    std::istringstream text(line);
    std::string field;
    while (std::getline(text, field, '\t'))
        split.push_back(field);
    return split;
}

// Thread id to its frames, innermost first, tail calls left out.
std::map<uint64_t, std::vector<GdbFrame>> gdbStacks(const std::string& output)
{
    std::map<uint64_t, std::vector<GdbFrame>> stacks;
    std::vector<GdbFrame>* current = nullptr;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> words = fields(line);
        if (words.size() == 2 && words[0] == "thread") {
            current = &stacks[std::strtoull(words[1].c_str(), nullptr, 10)];
        } else if (words.size() == 6 && words[0] == "frame" && current) {
            GdbFrame frame { words[1], words[5], words[4], std::strtoull(words[2].c_str(), nullptr, 10),
                uint32_t(std::strtoul(words[3].c_str(), nullptr, 10)) };
            if (frame.kind != "tailcall")
                current->push_back(frame);
        }
    }
    return stacks;
}

void expectSameAsGdb(
    const std::string& program, const std::vector<ThreadStack>& ours, std::map<uint64_t, std::vector<GdbFrame>>& theirs);

// The target's stacks from a snapshot and from a capture, then gdb's of a gcore core of it, frame by frame: the
// same kind of frame, the same function and the same line, from each. Ours go into named, by the target's names for
// its threads.
void expectGdbAgrees(const std::string& program, const std::vector<std::string>& arguments,
    std::map<std::string, std::vector<NamedFrame>>* named = nullptr)
{
    StackTargetProcess target(arguments, program);
    ASSERT_TRUE(target.isReady());
    std::vector<ThreadStack> ours;
    {
        RefPtr<Zor::Corpse::Process> process = Zor::Corpse::Process::create(target.pid());
        ASSERT_TRUE(process->attach()) << "snapshotting the target needs the right to trace it";
        Zor::Corpse::Snapshot snapshot(process);
        ASSERT_TRUE(snapshot.isValid());
        ours = Unwinder(snapshot).unwindAll();
    }
    std::vector<ThreadStack> captured;
    {
        RefPtr<Zor::Corpse::Process> process = Zor::Corpse::Process::create(target.pid());
        std::string error;
        std::unique_ptr<Zor::Corpse::ThreadCapture> capture = Zor::Corpse::ThreadCapture::take(*process, error);
        ASSERT_TRUE(capture) << error;
        captured = Unwinder(*capture).unwindAll();
    }

    ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    std::string prefix = (scratch.path() / "core").string();
    ProgramRun gcore = ProgramRun::of("/usr/bin/gcore", { "-o", prefix, std::to_string(target.pid()) });
    ASSERT_TRUE(gcore.exited && gcore.status == 0) << gcore.err;
    std::string core = prefix + "." + std::to_string(target.pid());
    std::string script = (scratch.path() / "frames.py").string();
    ASSERT_TRUE(scratch.write("frames.py", std::as_bytes(std::span(gdbFramesScript, std::strlen(gdbFramesScript)))));
    ProgramRun gdb = ProgramRun::of("/usr/bin/gdb",
        { "-batch", "-nx", "-ex", "set debuginfod enabled off", "-x", script, program, core });
    ASSERT_TRUE(gdb.exited && gdb.status == 0) << gdb.err;
    std::map<uint64_t, std::vector<GdbFrame>> theirs = gdbStacks(gdb.out);
    ASSERT_EQ(theirs.size(), ours.size()) << gdb.out;
    for (const auto& [name, tid] : target.threads())
        for (const ThreadStack& stack : ours)
            if (named && stack.threadId == tid)
                (*named)[name] = namedFrames(stack);

    {
        SCOPED_TRACE("from a snapshot");
        expectSameAsGdb(program, ours, theirs);
    }
    {
        SCOPED_TRACE("from a capture of threads");
        ASSERT_EQ(captured.size(), ours.size());
        expectSameAsGdb(program, captured, theirs);
    }
    // Every frame the snapshot gives, the capture gives too.
    for (size_t index = 0; index < ours.size(); ++index) {
        const ThreadStack& full = ours[index];
        const ThreadStack& stack = captured[index];
        ASSERT_EQ(stack.threadId, full.threadId);
        ASSERT_GE(stack.frames.size(), full.frames.size()) << stack.name << describeFrames(stack);
        for (size_t i = 0; i < full.frames.size(); ++i)
            EXPECT_EQ(stack.frames[i].pc, full.frames[i].pc) << stack.name << " #" << i << describeFrames(stack);
    }
}

// Each thread of ours against gdb's, frame by frame.
void expectSameAsGdb(
    const std::string& program, const std::vector<ThreadStack>& ours, std::map<uint64_t, std::vector<GdbFrame>>& theirs)
{
    for (const ThreadStack& stack : ours) {
        std::vector<NamedFrame> frames = namedFrames(stack);
        const std::vector<GdbFrame>& gdbFrames = theirs[stack.threadId];
        ASSERT_FALSE(gdbFrames.empty()) << "gdb shows no thread " << stack.threadId;
        // gdb stops at main; the recursion is cut at our cap and at the script's 300.
        size_t compared = std::min(frames.size(), gdbFrames.size());
        if (stack.isComplete()) {
            EXPECT_TRUE(frames.size() == gdbFrames.size()
                || (gdbFrames.back().function == "main" && frames[gdbFrames.size() - 1].function == "main"))
                << stack.name << ": gdb shows " << gdbFrames.size() << " frames" << describeFrames(stack);
        }
        for (size_t i = 0; i < compared; ++i) {
            const GdbFrame& gdbFrame = gdbFrames[i];
            EXPECT_EQ(frames[i].signalTrampoline, gdbFrame.kind == "signal") << stack.name << " #" << i
                                                                             << describeFrames(stack);
            ASSERT_EQ(frames[i].inlined, gdbFrame.kind == "inline") << stack.name << " #" << i << describeFrames(stack);
            if (gdbFrame.kind == "signal")
                continue;
            std::string expected = gdbFrame.linkageName.empty() ? gdbFrame.function
                                                                : demangledName(gdbFrame.linkageName.c_str());
            if (gdbFrame.kind == "normal" && frames[i].function != expected) {
                EXPECT_EQ(frames[i].functionStart, gdbFrame.symbolStart)
                    << stack.name << " #" << i << ": " << frames[i].function << " is not " << expected;
            } else {
                EXPECT_EQ(frames[i].function, expected) << stack.name << " #" << i << describeFrames(stack);
            }
            // In the program's own code: in the C library's, gdb gives some frames lines of other functions that
            // share their code (fileops.c:947 for _IO_new_file_underflow, which it prints at line 516).
            if (gdbFrame.line && frames[i].module == program) {
                EXPECT_EQ(frames[i].location.line, gdbFrame.line) << stack.name << " #" << i << " " << expected
                                                                  << describeFrames(stack);
            }
        }
    }
}

TEST(GdbAgreementTest, EveryThreadNamesTheFunctionsGdbNamesFrameByFrame)
{
    expectGdbAgrees(StackTargetProcess::defaultProgram(), {});
}

// Rust's debug information nests every function in the namespaces of its path and inlines deeply (gdb shows 20
// and more frames inlined into one), and its names are mangled two ways (the standard library's as v0, the
// program's as legacy): each inlined call has its own frame, name and line.
TEST(GdbAgreementTest, ARustProgramsThreadsAndTheirInlinedCallsAreGdbsFrameByFrame)
{
    if (std::string(ZOR_STACKS_RUST_TARGET_PATH).empty())
        GTEST_SKIP() << "no rustc was found when the tests were built: the Rust target was not built";
    std::map<std::string, std::vector<NamedFrame>> named;
    expectGdbAgrees(ZOR_STACKS_RUST_TARGET_PATH, {}, &named);
    // Beyond agreeing with gdb: the chains the target made are there, with the standard library's layers.
    auto has = [&named](const std::string& thread, const std::vector<std::string>& chain) {
        const std::vector<NamedFrame>& frames = named[thread];
        for (size_t first = 0; first + chain.size() <= frames.size(); ++first) {
            bool all = true;
            for (size_t i = 0; i < chain.size() && all; ++i)
                all = frames[first + i].function == chain[i];
            if (all)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(has("rust-sleep",
        { "std::thread::functions::sleep", "RustStackTarget::sleep_c", "RustStackTarget::sleep_b",
            "RustStackTarget::sleep_a", "RustStackTarget::main::{{closure}}" }));
    EXPECT_TRUE(has("rust-channel", { "std::sync::mpsc::Receiver<T>::recv", "RustStackTarget::Holder<T>::wait" }));
    EXPECT_TRUE(has("rust-park", { "<std::thread::thread::Thread>::park" }));
    size_t inlined = 0;
    for (const NamedFrame& frame : named["rust-channel"])
        inlined += frame.inlined;
    EXPECT_GE(inlined, 10u);
}

} // namespace

} // namespace ZorStacksTest
