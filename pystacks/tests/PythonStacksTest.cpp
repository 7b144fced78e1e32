// A python child on every installed interpreter, its threads parked in known calls, read from a snapshot: each
// thread's frames must be the ones the interpreter itself reported, frame by frame, and stand in its native
// stack at the evaluation loop that runs them.
#include "PythonTarget.h"

#include "pystacks/MergedStack.h"
#include "pystacks/PythonStacks.h"
#include "stacks/Unwinder.h"

#include "corpse/CorpseProcess.h"
#include "corpse/CorpseSnapshot.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace Zor::PythonStacks;

namespace ZorPythonStacksTest {

namespace {

// One target, its snapshot, and both kinds of stacks read from it, kept for every test of its interpreter.
struct SnapshotOfTarget {
    explicit SnapshotOfTarget(const std::string& interpreter)
        : target(interpreter)
    {
        if (!target.isReady())
            return;
        RefPtr<Zor::Corpse::Process> process = Zor::Corpse::Process::create(target.pid());
        if (!process->attach())
            return;
        snapshot = std::make_unique<Zor::Corpse::Snapshot>(process);
        if (!snapshot->isValid())
            return;
        python = readPythonStacks(*snapshot);
        Zor::Stacks::Unwinder unwinder(*snapshot, Zor::Stacks::UnwindOptions { 256, false });
        native = unwinder.unwindAll();
    }

    const Zor::Stacks::ThreadStack* nativeStack(uint64_t threadId) const
    {
        for (const Zor::Stacks::ThreadStack& stack : native) {
            if (stack.threadId == threadId)
                return &stack;
        }
        return nullptr;
    }

    PythonTarget target;
    std::unique_ptr<Zor::Corpse::Snapshot> snapshot;
    PythonProcess python;
    std::vector<Zor::Stacks::ThreadStack> native;
};

std::vector<ViewFrame> viewOf(const PythonThread& thread)
{
    std::vector<ViewFrame> frames;
    for (const PythonFrame& frame : thread.frames)
        frames.push_back({ frame.function, frame.line, frame.file });
    return frames;
}

std::string describe(const std::vector<ViewFrame>& frames)
{
    std::string text;
    for (const ViewFrame& frame : frames)
        text += "  " + frame.function + " " + frame.file + ":" + std::to_string(frame.line) + "\n";
    return text;
}

class PythonStacksTest : public testing::TestWithParam<const char*> {
protected:
    static void TearDownTestSuite() { s_snapshots.clear(); }

    void SetUp() override
    {
        std::string interpreter = interpreterPath(GetParam());
        if (interpreter.empty())
            GTEST_SKIP() << "no Python " << GetParam() << " is installed on this machine";
        auto& shared = s_snapshots[GetParam()];
        if (!shared)
            shared = std::make_unique<SnapshotOfTarget>(interpreter);
        m_target = shared.get();
        ASSERT_TRUE(m_target->target.isReady()) << interpreter << " did not run the target script to its report";
        ASSERT_TRUE(m_target->snapshot && m_target->snapshot->isValid())
            << "snapshotting the target needs the right to trace it (root or CAP_SYS_PTRACE)";
        ASSERT_TRUE(m_target->python.hasInterpreter);
        ASSERT_EQ(m_target->python.problem, "");
    }

    const PythonThread& pythonThread(const std::string& name)
    {
        uint64_t id = m_target->target.threads().at(name);
        const PythonThread* thread = m_target->python.threadOn(id);
        EXPECT_NE(thread, nullptr) << "no Python thread runs on the " << name << " thread (" << id << ")";
        static const PythonThread none;
        return thread ? *thread : none;
    }

    SnapshotOfTarget* m_target { nullptr };
    static std::map<std::string, std::unique_ptr<SnapshotOfTarget>> s_snapshots;
};

std::map<std::string, std::unique_ptr<SnapshotOfTarget>> PythonStacksTest::s_snapshots;

TEST_P(PythonStacksTest, EveryParkedThreadHasTheFramesTheInterpreterReported)
{
    ASSERT_EQ(m_target->target.views().size(), 7u) << "the target reported another set of threads";
    for (const auto& [name, id] : m_target->target.threads()) {
        if (name == "spinner")
            continue;
        const PythonThread& thread = pythonThread(name);
        const std::vector<ViewFrame>& expected = m_target->target.views().at(id);
        EXPECT_TRUE(thread.isComplete()) << name << ": " << thread.cut;
        EXPECT_EQ(viewOf(thread), expected) << name << " thread; ours:\n"
                                            << describe(viewOf(thread)) << "the interpreter's:\n" << describe(expected);
    }
}

TEST_P(PythonStacksTest, TheSpinningThreadIsInLinesItsFunctionsHave)
{
    const PythonThread& thread = pythonThread("spinner");
    ASSERT_FALSE(thread.frames.empty());
    EXPECT_TRUE(thread.isComplete()) << thread.cut;
    const auto& known = m_target->target.functionLines();
    for (const PythonFrame& frame : thread.frames) {
        auto lines = known.find({ frame.function, frame.file });
        ASSERT_NE(lines, known.end()) << frame.function << " in " << frame.file << " is not a function the spinner runs";
        EXPECT_TRUE(lines->second.contains(frame.line)) << frame.function << " has no code on line " << frame.line;
    }
    EXPECT_EQ(thread.frames.front().function.substr(0, 4), "spin");
}

// Every parked thread has let the GIL go; only the spinner may hold it.
TEST_P(PythonStacksTest, OnlyTheSpinningThreadCanHoldTheGil)
{
    uint64_t spinner = m_target->target.threads().at("spinner");
    for (const PythonThread& thread : m_target->python.threads)
        EXPECT_TRUE(!thread.holdsGil || thread.threadId == spinner) << "thread " << thread.threadId << " holds the GIL";
}

// Each run of Python frames stands just inside an evaluation loop's native frame, none is left over, and the
// callback's frames stand inside the C function that called them, which stands inside the frame that called it.
TEST_P(PythonStacksTest, PythonFramesStandAtTheirEvaluationLoops)
{
    for (const auto& [name, id] : m_target->target.threads()) {
        const Zor::Stacks::ThreadStack* native = m_target->nativeStack(id);
        ASSERT_NE(native, nullptr) << name;
        ASSERT_TRUE(native->isComplete()) << name << ": " << native->endReason();
        MergedStack merged = mergeStacks(*native, &pythonThread(name));
        EXPECT_EQ(merged.firstUnplaced, merged.frames.size()) << name << ": some Python frames were not placed";
        for (size_t i = 0; i + 1 < merged.frames.size(); ++i) {
            if (merged.frames[i].python && merged.frames[i + 1].native) {
                EXPECT_TRUE(isEvaluationLoop(*merged.frames[i + 1].native))
                    << name << ": " << merged.frames[i].python->function << " stands inside "
                    << merged.frames[i + 1].native->function;
            }
        }
    }

    const Zor::Stacks::ThreadStack* native = m_target->nativeStack(m_target->target.threads().at("callback"));
    MergedStack merged = mergeStacks(*native, &pythonThread("callback"));
    auto position = [&](auto matches) {
        return std::find_if(merged.frames.begin(), merged.frames.end(), matches) - merged.frames.begin();
    };
    auto compare = position([](const MergedFrame& frame) { return frame.python && frame.python->function == "compare"; });
    auto sort = position([](const MergedFrame& frame) {
        return frame.native && frame.native->function.find("sort") != std::string::npos;
    });
    auto caller = position(
        [](const MergedFrame& frame) { return frame.python && frame.python->function == "callback_through_c"; });
    EXPECT_LT(compare, sort) << "the comparison does not stand inside the C sort";
    EXPECT_LT(sort, caller) << "the C sort does not stand inside the frame that called it";
    EXPECT_LT(caller, static_cast<ptrdiff_t>(merged.frames.size()));
}

INSTANTIATE_TEST_SUITE_P(Interpreters, PythonStacksTest, testing::ValuesIn(everyInterpreter), interpreterName);

// An interpreter older than the table: its process says so and gives no frame at all, never a wrong one.
TEST(PythonStacksVersions, AnOlderInterpreterIsNotSupported)
{
    std::string label;
    for (const char* older : { "3.8", "3.7", "3.6" }) {
        if (!interpreterPath(older).empty()) {
            label = older;
            break;
        }
    }
    if (label.empty())
        GTEST_SKIP() << "no Python 3.6 to 3.8 is installed on this machine";
    Zor::Testing::SpawnedTarget target(interpreterPath(label),
        { "-c", "import sys; print('ready', flush=True); sys.stdin.read()" }, Zor::Testing::SpawnedTarget::Ready::Said);
    ASSERT_TRUE(target.isReady());
    RefPtr<Zor::Corpse::Process> process = Zor::Corpse::Process::create(target.pid());
    ASSERT_TRUE(process->attach());
    Zor::Corpse::Snapshot snapshot(process);
    ASSERT_TRUE(snapshot.isValid());
    PythonProcess python = readPythonStacks(snapshot);
    EXPECT_TRUE(python.hasInterpreter);
    EXPECT_EQ(python.problem, "Python " + label + " is not supported");
    EXPECT_TRUE(python.threads.empty());
}

} // namespace

} // namespace ZorPythonStacksTest
