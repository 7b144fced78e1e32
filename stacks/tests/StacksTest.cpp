// Every thread of a target that blocks at known depths, unwound from a snapshot: each holds its chain of calls in
// order, with the lines its source marks.
#include "StackNames.h"
#include "StackTargetProcess.h"

#include "stacks/Unwinder.h"

#include "corpse/CorpseProcess.h"
#include "corpse/CorpseSnapshot.h"

#include <details/ThreadCapture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

using namespace Zor::Stacks;

namespace ZorStacksTest {

namespace {

bool endsWith(const std::string& text, const std::string& end)
{
    // The size test has to come first: with a longer end the subtraction would wrap and compare
    // would throw. For "a.c" and ".c" the comparison starts at 3 - 2 = 1.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A snapshot of one target and its stacks, taken once for the tests that read them.
class TargetStacks {
public:
    // A constructor cannot use gtest's fatal assertions, so a failed step just returns early,
    // leaving snapshot null or invalid and stacks empty. Whoever builds one must check snapshot
    // before reading stacks.
    explicit TargetStacks(const std::vector<std::string>& arguments, UnwindOptions options = {})
        : target(arguments)
    {
        if (!target.isReady())
            return;
        RefPtr<Zor::Corpse::Process> process = Zor::Corpse::Process::create(target.pid());
        if (!process->attach())
            return;
        snapshot = std::make_unique<Zor::Corpse::Snapshot>(process);
        if (!snapshot->isValid())
            return;
        Unwinder unwinder(*snapshot, options);
        stacks = unwinder.unwindAll();
    }

    // Goes from the thread's name to the id the target reported, then to the stack with that id.
    // The result points into stacks, so it lives no longer than this object, and is null when
    // either step finds nothing.
    const ThreadStack* named(const std::string& name) const
    {
        auto tid = target.threads().find(name);
        if (tid == target.threads().end())
            return nullptr;
        for (const ThreadStack& stack : stacks)
            if (stack.threadId == tid->second)
                return &stack;
        return nullptr;
    }

    // Declared first and so destroyed last: the stacks and the snapshot go before the target they
    // were taken from.
    StackTargetProcess target;
    std::unique_ptr<Zor::Corpse::Snapshot> snapshot;
    std::vector<ThreadStack> stacks;
};

class StacksTest : public testing::Test {
protected:
    static void SetUpTestSuite() { s_target = new TargetStacks({}); }
    static void TearDownTestSuite()
    {
        delete s_target;
        s_target = nullptr;
    }

    // Runs before each test. A fatal failure here keeps gtest from running the test's body, which
    // would otherwise read a snapshot that was never taken.
    void SetUp() override
    {
        ASSERT_TRUE(s_target->target.isReady()) << "the target did not start";
        ASSERT_TRUE(s_target->snapshot && s_target->snapshot->isValid())
            << "snapshotting the target needs the right to trace it (root or CAP_SYS_PTRACE)";
    }

    // Static because gtest makes a new fixture object for each test, while starting and unwinding
    // the target is done once for the suite. The tests must leave it unchanged.
    static TargetStacks* s_target;
};

TargetStacks* StacksTest::s_target = nullptr;

struct Chain {
    const char* thread;
    std::vector<std::string> functions; // innermost first, each called by the next
};

// Where the chain begins among the frames; frames.size() when it is not there.
size_t findChain(const std::vector<NamedFrame>& frames, const std::vector<std::string>& chain)
{
    // Adding on the left avoids an unsigned subtraction that would wrap when the chain is longer
    // than the stack. With 5 frames and a chain of 3, the starts tried are 0, 1 and 2.
    for (size_t first = 0; first + chain.size() <= frames.size(); ++first) {
        bool all = true;
        for (size_t i = 0; i < chain.size() && all; ++i)
            all = frames[first + i].function == chain[i];
        if (all)
            return first;
    }
    return frames.size();
}

// Each name in the chain needs a call marker in the target's sources. A fatal failure returns from
// this helper alone; the calling test goes on.
void expectChain(const ThreadStack& stack, const std::vector<std::string>& chain)
{
    static const std::map<std::string, uint32_t> lines = callLines();
    std::vector<NamedFrame> frames = namedFrames(stack);
    size_t first = findChain(frames, chain);
    ASSERT_LT(first, frames.size()) << stack.name << ": the chain is not there:" << describeFrames(stack);
    for (size_t i = 0; i < chain.size(); ++i) {
        const NamedFrame& frame = frames[first + i];
        auto line = lines.find(chain[i]);
        ASSERT_NE(line, lines.end()) << "no call:" << chain[i] << " marker in the target's sources";
        // A caller's frame holds a return address, which may already belong to the line after the
        // call, so this also checks that the look-up names the line of the call itself.
        EXPECT_EQ(frame.location.line, line->second) << stack.name << ", " << chain[i] << describeFrames(stack);
        EXPECT_TRUE(endsWith(frame.location.file, ".c")) << stack.name << ", " << chain[i] << describeFrames(stack);
        EXPECT_EQ(frame.module, StackTargetProcess::defaultProgram()) << chain[i];
    }
}

TEST_F(StacksTest, EveryChainHoldsItsCallsInOrderWithTheirLines)
{
    const Chain chains[] = {
        { "read-chain", { "readC", "readB", "readA", "readChain", "named" } },
        { "sleep-chain", { "sleepC", "sleepB", "sleepA", "sleepChain", "named" } },
        { "futex-chain", { "futexC", "futexB", "futexA", "futexChain", "named" } },
        // Unwound by call frame information alone: rbp holds nothing useful there.
        { "no-fp", { "blockInRead", "noFramePointerC", "noFramePointerB", "noFramePointerA", "noFramePointerChain",
                       "named" } },
        // Unwound by frame pointers alone: no call frame information describes these.
        { "no-tables", { "blockInRead", "noTablesC", "noTablesB", "noTablesA", "noUnwindTablesChain", "named" } },
        { "inline-chain", { "blockInRead", "inlineC", "inlineB", "inlineA", "inlineChain", "named" } },
        { "main", { "waitForEndOfInput", "main" } },
    };
    for (const Chain& chain : chains) {
        const ThreadStack* stack = s_target->named(chain.thread);
        ASSERT_TRUE(stack) << chain.thread;
        // "named" is the target's wrapper around each started thread and its call has no marker,
        // so expectChain would fail on it. The comparison gives 1 or 0 to subtract: "no-fp" keeps
        // 5 of its 6 names, "main" keeps both.
        std::vector<std::string> ours(chain.functions.begin(), chain.functions.end() - (chain.functions.back() == "named"));
        expectChain(*stack, ours);
        // Each chain is called by the next, up to the thread's first function.
        EXPECT_LT(findChain(namedFrames(*stack), chain.functions), stack->frames.size() + 4) << chain.thread;
        EXPECT_TRUE(stack->isComplete()) << chain.thread << ": " << stack->endReason() << describeFrames(*stack);
        // The innermost frame is the C library's, in the call the thread sleeps in.
        ASSERT_FALSE(stack->frames.empty());
        EXPECT_NE(stack->frames.front().module.path.find("libc.so"), std::string::npos)
            << chain.thread << describeFrames(*stack);
        // The innermost address is where the thread stands, not a return address, so it needs no
        // adjusting to find its line.
        EXPECT_TRUE(stack->frames.front().exactPc);
    }
}

TEST_F(StacksTest, ALeafWithNeitherCallFrameInformationNorFramePointerReturnsToItsOwnCaller)
{
    // As glibc's clone3 is where a thread waits while it spawns a program or creates a thread.
    const ThreadStack* stack = s_target->named("bare-leaf");
    ASSERT_TRUE(stack);
    ASSERT_GE(stack->frames.size(), 2u);
    EXPECT_EQ(stack->frames[0].function, "leafReadForever") << describeFrames(*stack);
    EXPECT_TRUE(stack->frames[0].exactPc);
    EXPECT_FALSE(stack->frames[1].exactPc);
    // leafReadForever is left out because it is assembly without a call marker.
    expectChain(*stack, { "leafC", "leafB", "bareLeafChain" });
    // The leaf never pushes rbp, so rbp still describes leafC's frame. Following it at once would
    // give the return into leafB and lose leafC; index 1 shows that the return address on top of
    // the stack was used first.
    EXPECT_EQ(findChain(namedFrames(*stack), { "leafC" }), 1u) << describeFrames(*stack);
    EXPECT_TRUE(stack->isComplete()) << stack->endReason() << describeFrames(*stack);
}

TEST_F(StacksTest, AnInlinedCallIsPartOfTheFrameItWasInlinedInto)
{
    const ThreadStack* stack = s_target->named("inline-chain");
    ASSERT_TRUE(stack);
    // Searches the raw frames, where inlineB has no entry of its own; namedFrames lists it as a
    // separate name, as the chain test expects.
    auto frame = std::find_if(stack->frames.begin(), stack->frames.end(),
        [](const Frame& candidate) { return candidate.function == "inlineA"; });
    ASSERT_NE(frame, stack->frames.end()) << describeFrames(*stack);
    ASSERT_EQ(frame->inlined.size(), 1u) << describeFrames(*stack);
    EXPECT_EQ(frame->inlined[0].function, "inlineB");
    // The inlined entry carries the line inside inlineB where inlineC is called, and the frame
    // itself the line in inlineA where inlineB was called.
    EXPECT_EQ(frame->inlined[0].location.line, callLines().at("inlineB"));
    EXPECT_EQ(frame->location.line, callLines().at("inlineA"));
}

TEST_F(StacksTest, AThreadInASignalHandlerShowsTheHandlerThenTheCodeItInterrupted)
{
    const ThreadStack* stack = s_target->named("signal-chain");
    ASSERT_TRUE(stack);
    // Checked as two chains because the signal trampoline and the C library's frames for
    // pthread_kill lie between them, and those have no markers.
    expectChain(*stack, { "handlerBlock", "onSignal" });
    expectChain(*stack, { "signalB", "signalA", "signalChain" });
    std::vector<NamedFrame> frames = namedFrames(*stack);
    size_t handler = findChain(frames, { "onSignal" });
    // Also fails when onSignal is missing, since findChain then returns frames.size(), and it
    // keeps the next index in range.
    ASSERT_LT(handler + 1, frames.size());
    EXPECT_TRUE(frames[handler + 1].signalTrampoline) << describeFrames(*stack);
    EXPECT_LT(handler, findChain(frames, { "signalB" }));
    EXPECT_TRUE(stack->isComplete()) << stack->endReason() << describeFrames(*stack);
}

// On a signal stack, the handler's frames lie in one mapping and the code it interrupted in another: a capture
// follows the signal frame there, as a snapshot reads it.
TEST_F(StacksTest, AHandlerOnASignalStackShowsTheCodeItInterruptedFromASnapshotAndFromACapture)
{
    RefPtr<Zor::Corpse::Process> process = Zor::Corpse::Process::create(s_target->target.pid());
    std::string error;
    std::unique_ptr<Zor::Corpse::ThreadCapture> capture = Zor::Corpse::ThreadCapture::take(*process, error);
    ASSERT_TRUE(capture) << error;
    std::vector<ThreadStack> captured = Unwinder(*capture).unwindAll();
    const uint64_t tid = s_target->target.threads().at("altstack-chain");
    auto inCapture = std::find_if(
        captured.begin(), captured.end(), [tid](const ThreadStack& one) { return one.threadId == tid; });
    ASSERT_NE(inCapture, captured.end());
    const ThreadStack* fromSnapshot = s_target->named("altstack-chain");
    ASSERT_TRUE(fromSnapshot);
    const ThreadStack* fromCapture = &*inCapture;
    for (const ThreadStack* stack : { fromSnapshot, fromCapture }) {
        SCOPED_TRACE(stack == fromSnapshot ? "from a snapshot" : "from a capture");
        expectChain(*stack, { "handlerBlock", "onSignal" });
        expectChain(*stack, { "altstackB", "altstackChain" });
        std::vector<NamedFrame> frames = namedFrames(*stack);
        size_t handler = findChain(frames, { "onSignal" });
        ASSERT_LT(handler + 1, frames.size());
        EXPECT_TRUE(frames[handler + 1].signalTrampoline) << describeFrames(*stack);
        EXPECT_TRUE(stack->isComplete()) << stack->endReason() << describeFrames(*stack);
    }
}

// A stack larger than a thread's share of a capture: the snapshot gives it whole, the capture cuts it where its
// bytes end and says that the bound did.
TEST(StacksFromACapture, AStackLargerThanAThreadsBoundIsCutWithAReasonThatSaysSo)
{
    TargetStacks fromSnapshot({ "--deep" });
    ASSERT_TRUE(fromSnapshot.snapshot && fromSnapshot.snapshot->isValid());
    const ThreadStack* whole = fromSnapshot.named("deep-frames");
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->isComplete()) << whole->endReason() << describeFrames(*whole);

    RefPtr<Zor::Corpse::Process> process = Zor::Corpse::Process::create(fromSnapshot.target.pid());
    std::string error;
    std::unique_ptr<Zor::Corpse::ThreadCapture> capture = Zor::Corpse::ThreadCapture::take(*process, error);
    ASSERT_TRUE(capture) << error;
    ThreadStack cut = Unwinder(*capture).unwind(fromSnapshot.target.threads().at("deep-frames"));
    EXPECT_EQ(cut.end, StackEnd::UnwindFailed) << describeFrames(cut);
    EXPECT_NE(cut.endReason().find("the bound of one thread's capture"), std::string::npos) << cut.endReason();
    // What it gives is the snapshot's, frame for frame, as far as it goes.
    ASSERT_LT(cut.frames.size(), whole->frames.size());
    ASSERT_GT(cut.frames.size(), 10u) << describeFrames(cut);
    for (size_t i = 0; i < cut.frames.size(); ++i)
        EXPECT_EQ(cut.frames[i].pc, whole->frames[i].pc) << i;
}

TEST_F(StacksTest, ARecursionDeeperThanTheCapIsCutThereWithItsReason)
{
    const ThreadStack* stack = s_target->named("recursion");
    ASSERT_TRUE(stack);
    // The target recurses from depth 10000 to 0, which is 10001 frames of recurse, so the default
    // cap is what ends the walk.
    EXPECT_EQ(stack->frames.size(), 256u);
    EXPECT_EQ(stack->end, StackEnd::FrameLimit);
    EXPECT_EQ(stack->endReason(), "stopped at the frame limit (256 frames)");
    std::vector<NamedFrame> frames = namedFrames(*stack);
    size_t first = findChain(frames, { "recurse" });
    ASSERT_LT(first, frames.size()) << describeFrames(*stack);
    // Starts after the innermost recurse, which is at depth 0 and stands on its call to
    // blockInRead, not on the marked recursive call.
    for (size_t i = first + 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].function, "recurse") << i;
        EXPECT_EQ(frames[i].location.line, callLines().at("recurse")) << i;
    }
}

TEST_F(StacksTest, FramesNameTheirModuleWithItsBuildIdAndLoadBias)
{
    const ThreadStack* stack = s_target->named("read-chain");
    ASSERT_TRUE(stack);
    auto frame = std::find_if(stack->frames.begin(), stack->frames.end(),
        [](const Frame& candidate) { return candidate.function == "readB"; });
    ASSERT_NE(frame, stack->frames.end());
    // The bias is where the kernel mapped the program's first page, as its maps file says.
    std::ifstream maps("/proc/" + std::to_string(s_target->target.pid()) + "/maps");
    std::string line;
    uint64_t firstPage = 0;
    // The maps file is sorted by address, so the first line ending in the program's path is its
    // lowest mapping. The hexadecimal text before the dash is the start address.
    while (std::getline(maps, line) && !firstPage)
        if (endsWith(line, StackTargetProcess::defaultProgram()))
            firstPage = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    EXPECT_EQ(frame->module.loadBias, firstPage);
    EXPECT_EQ(frame->module.path, StackTargetProcess::defaultProgram());
    // The build id the linker wrote, as readelf shows it.
    std::string readelf = "readelf -n " + StackTargetProcess::defaultProgram();
    // The deleter closes the pipe even when an assertion returns early.
    std::unique_ptr<FILE, decltype(&pclose)> notes(popen(readelf.c_str(), "r"), &pclose);
    ASSERT_TRUE(notes);
    std::string buildId;
    char text[512];
    while (fgets(text, sizeof text, notes.get()))
        if (const char* found = strstr(text, "Build ID: "))
            buildId = std::string(found + 10, strcspn(found + 10, "\n"));
    // popen succeeds even when the shell cannot find readelf. Without this check, two empty build
    // ids would count as equal.
    EXPECT_FALSE(buildId.empty());
    EXPECT_EQ(frame->module.buildId, buildId);
    // readB calls readC a few bytes in.
    EXPECT_GT(frame->functionOffset, 0u);
    EXPECT_LT(frame->functionOffset, 64u);
}

TEST(JitStacksTest, CodeInNoImageIsNamedByThePerfMapOrSaysWhatMemoryItIs)
{
    TargetStacks target({ "--jit" });
    ASSERT_TRUE(target.snapshot && target.snapshot->isValid());
    const std::string perfMap = "/tmp/perf-" + std::to_string(target.target.pid()) + ".map";
    const struct {
        const char* thread;
        const char* stub; // the target's "jit NAME ADDRESS" line
        const char* function; // as the perf map names it; empty when nothing does
        std::string memory;
    } cases[] = {
        { "jit-named", "named", "jitted:zorSpin [hot]", "anonymous r-x memory" },
        // Its line in the map is cut before its end, as one still being written.
        { "jit-anonymous", "anonymous", "", "anonymous r-x memory" },
        { "jit-memfd", "memfd", "", "/memfd:zor-jit (deleted)" },
    };
    for (const auto& test : cases) {
        const ThreadStack* stack = target.named(test.thread);
        ASSERT_TRUE(stack) << test.thread;
        uint64_t stub = 0;
        for (const std::vector<std::string>& words : target.target.lines())
            if (words.size() == 3 && words[0] == "jit" && words[1] == test.stub)
                stub = std::strtoull(words[2].c_str(), nullptr, 16);
        ASSERT_NE(stub, 0u) << test.stub;
        auto frame = std::find_if(stack->frames.begin(), stack->frames.end(),
            [stub](const Frame& candidate) { return candidate.pc > stub && candidate.pc < stub + 64; });
        ASSERT_NE(frame, stack->frames.end()) << test.thread << describeFrames(*stack);
        EXPECT_FALSE(frame->hasModule);
        EXPECT_EQ(frame->function, test.function) << test.thread;
        EXPECT_EQ(frame->memory, test.memory) << test.thread;
        EXPECT_EQ(frame->perfMap, *test.function ? perfMap : "") << test.thread;
        if (*test.function) {
            EXPECT_EQ(frame->functionOffset, frame->pc - stub);
        }
        // Unwound through it by its frame pointer, into the C function that called it.
        ASSERT_NE(frame + 1, stack->frames.end());
        EXPECT_EQ(frame[-1].function, "blockInRead") << test.thread << describeFrames(*stack);
        EXPECT_EQ((frame + 1)->function.rfind("jit", 0), 0u) << test.thread << describeFrames(*stack);
        EXPECT_TRUE(stack->isComplete()) << test.thread << describeFrames(*stack);
    }
    // The frames in images have no memory of their own to describe.
    for (const Frame& frame : target.named("read-chain")->frames)
        EXPECT_EQ(frame.memory, "");
}

TEST(StacksOptionsTest, TheCapAndTheLineLookUpsAreTheCallersChoice)
{
    // A target of its own, since the options take effect while the constructor unwinds: at most 10
    // frames and no line look-ups.
    TargetStacks target({}, UnwindOptions { 10, false });
    ASSERT_TRUE(target.snapshot && target.snapshot->isValid());
    const ThreadStack* recursion = target.named("recursion");
    ASSERT_TRUE(recursion);
    EXPECT_EQ(recursion->frames.size(), 10u);
    EXPECT_EQ(recursion->end, StackEnd::FrameLimit);
    const ThreadStack* inlined = target.named("inline-chain");
    ASSERT_TRUE(inlined);
    for (const Frame& frame : inlined->frames) {
        EXPECT_FALSE(frame.location.isKnown());
        EXPECT_TRUE(frame.inlined.empty());
    }
    // Without line look-ups nothing tells that inlineB was inlined, so inlineC appears to be
    // called straight from inlineA.
    EXPECT_EQ(findChain(namedFrames(*inlined), { "inlineC", "inlineA", "inlineChain" }) < inlined->frames.size(), true)
        << describeFrames(*inlined);
}

} // namespace

} // namespace ZorStacksTest
