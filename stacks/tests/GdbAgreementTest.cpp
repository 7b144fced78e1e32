// Our stacks of a quiescent target against gdb's of a gcore core of the same target: the same functions, frame by
// frame, in every thread.
#include "StackNames.h"
#include "StackTargetProcess.h"

#include "ProgramRun.h"
#include "ScratchDirectory.h"

#include "stacks/Unwinder.h"

#include "corpse/CorpseProcess.h"
#include "corpse/CorpseSnapshot.h"

#include <gtest/gtest.h>

#include <map>
#include <cstring>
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
// the same address are one function.
constexpr const char* gdbFramesScript = R"(
import gdb
kinds = {gdb.INLINE_FRAME: "inline", gdb.TAILCALL_FRAME: "tailcall", gdb.SIGTRAMP_FRAME: "signal"}
for thread in gdb.selected_inferior().threads():
    thread.switch()
    print("thread %d" % thread.ptid[1])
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
        print("frame %s %s %d" % (kind, frame.name(), start))
        exact = kind == "signal"
        frame = frame.older()
        count += 1
)";
struct GdbFrame {
    std::string kind;
    std::string function;
    uint64_t symbolStart { 0 }; // of the symbol that holds the pc, for a frame not inlined
};

// Thread id to its frames, innermost first, tail calls left out.
std::map<uint64_t, std::vector<GdbFrame>> gdbStacks(const std::string& output)
{
    std::map<uint64_t, std::vector<GdbFrame>> stacks;
    std::vector<GdbFrame>* current = nullptr;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "thread") {
            uint64_t tid = 0;
            words >> tid;
            current = &stacks[tid];
        } else if (key == "frame" && current) {
            GdbFrame frame;
            words >> frame.kind >> frame.function >> frame.symbolStart;
            if (frame.kind != "tailcall")
                current->push_back(frame);
        }
    }
    return stacks;
}

TEST(GdbAgreementTest, EveryThreadNamesTheFunctionsGdbNamesFrameByFrame)
{
    StackTargetProcess target;
    ASSERT_TRUE(target.isReady());
    std::vector<ThreadStack> ours;
    {
        RefPtr<Zor::Corpse::Process> process = Zor::Corpse::Process::create(target.pid());
        ASSERT_TRUE(process->attach()) << "snapshotting the target needs the right to trace it";
        Zor::Corpse::Snapshot snapshot(process);
        ASSERT_TRUE(snapshot.isValid());
        ours = Unwinder(snapshot).unwindAll();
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
        { "-batch", "-nx", "-x", script, StackTargetProcess::defaultProgram(), core });
    ASSERT_TRUE(gdb.exited && gdb.status == 0) << gdb.err;
    std::map<uint64_t, std::vector<GdbFrame>> theirs = gdbStacks(gdb.out);
    ASSERT_EQ(theirs.size(), ours.size()) << gdb.out;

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
            EXPECT_EQ(frames[i].signalTrampoline, gdbFrames[i].kind == "signal") << stack.name << " #" << i
                                                                                  << describeFrames(stack);
            EXPECT_EQ(frames[i].inlined, gdbFrames[i].kind == "inline") << stack.name << " #" << i;
            if (gdbFrames[i].kind == "normal" && frames[i].function != gdbFrames[i].function) {
                EXPECT_EQ(frames[i].functionStart, gdbFrames[i].symbolStart)
                    << stack.name << " #" << i << ": " << frames[i].function << " is not " << gdbFrames[i].function;
            } else if (gdbFrames[i].kind != "signal") {
                EXPECT_EQ(frames[i].function, gdbFrames[i].function) << stack.name << " #" << i << describeFrames(stack);
            }
        }
    }
}

} // namespace

} // namespace ZorStacksTest
