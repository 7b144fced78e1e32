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
    explicit SnapshotOfTarget(const std::string& interpreter, const std::string& script = "python_target.py",
        Zor::Testing::SpawnedTarget::Ready ready = Zor::Testing::SpawnedTarget::Ready::Said)
        : target(interpreter, script, ready)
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

    // The Python threads on the thread the target named, the innermost first: one for each interpreter it is in.
    std::vector<const PythonThread*> pythonThreads(const std::string& name)
    {
        uint64_t id = m_target->target.threads().at(name);
        std::vector<const PythonThread*> threads = m_target->python.threadsOn(id);
        EXPECT_EQ(threads.size(), 1u) << "Python threads on the " << name << " thread";
        return threads;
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
        std::vector<ViewFrame> ours;
        for (const PythonThread* thread : pythonThreads(name)) {
            EXPECT_TRUE(thread->isComplete()) << name << ": " << thread->cut;
            std::vector<ViewFrame> frames = viewOf(*thread);
            ours.insert(ours.end(), frames.begin(), frames.end());
        }
        const std::vector<ViewFrame>& expected = m_target->target.views().at(id);
        EXPECT_EQ(ours, expected) << name << " thread; ours:\n" << describe(ours) << "the interpreter's:\n" << describe(expected);
    }
}

// From 3.11 each thread that threading started has the name it was given (the target names each after its job);
// before 3.11 the layout of a dictionary is not in the installed headers, and no thread has a name.
TEST_P(PythonStacksTest, ThreadsHaveTheNamesThreadingGaveThem)
{
    bool named = m_target->python.version != "3.9" && m_target->python.version != "3.10";
    for (const auto& [name, id] : m_target->target.threads()) {
        std::vector<const PythonThread*> threads = pythonThreads(name);
        ASSERT_FALSE(threads.empty());
        EXPECT_EQ(threads[0]->name, named && name != "main" ? name : "") << name;
    }
}

TEST_P(PythonStacksTest, TheSpinningThreadIsInLinesItsFunctionsHave)
{
    std::vector<const PythonThread*> threads = pythonThreads("spinner");
    ASSERT_FALSE(threads.empty());
    const PythonThread& thread = *threads[0];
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
        MergedStack merged = mergeStacks(*native, pythonThreads(name));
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
    MergedStack merged = mergeStacks(*native, pythonThreads("callback"));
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

// A thread in a subinterpreter has a thread state in each interpreter: the subinterpreter's frames, then its own,
// each as its interpreter saw them, the subinterpreter's inside the native call that runs them.
TEST_P(PythonStacksTest, ASubinterpretersFramesStandInsideTheCallThatEnteredIt)
{
    SnapshotOfTarget entered(interpreterPath(GetParam()), "subinterpreter_target.py",
        Zor::Testing::SpawnedTarget::Ready::EveryThreadSleeps);
    ASSERT_TRUE(entered.target.isReady()) << "the subinterpreter target did not report its thread";
    ASSERT_TRUE(entered.snapshot && entered.snapshot->isValid());
    uint64_t id = entered.target.threads().at("subinterpreter");
    std::vector<const PythonThread*> threads = entered.python.threadsOn(id);
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_NE(threads[0]->interpreterId, 0);
    EXPECT_EQ(threads[1]->interpreterId, 0);
    std::vector<ViewFrame> ours;
    for (const PythonThread* thread : threads) {
        EXPECT_TRUE(thread->isComplete()) << thread->cut;
        std::vector<ViewFrame> frames = viewOf(*thread);
        ours.insert(ours.end(), frames.begin(), frames.end());
    }
    const std::vector<ViewFrame>& expected = entered.target.views().at(id);
    EXPECT_EQ(ours, expected) << "ours:\n" << describe(ours) << "the interpreters':\n" << describe(expected);

    const Zor::Stacks::ThreadStack* native = entered.nativeStack(id);
    ASSERT_TRUE(native && native->isComplete());
    MergedStack merged = mergeStacks(*native, threads);
    EXPECT_EQ(merged.firstUnplaced, merged.frames.size());
    auto position = [&](auto matches) {
        return std::find_if(merged.frames.begin(), merged.frames.end(), matches) - merged.frames.begin();
    };
    auto inside = position(
        [](const MergedFrame& frame) { return frame.python && frame.python->function == "in_subinterpreter"; });
    auto run = position([](const MergedFrame& frame) {
        return frame.native && frame.native->function.find("run_string") != std::string::npos;
    });
    auto enter = position(
        [](const MergedFrame& frame) { return frame.python && frame.python->function == "enter_subinterpreter"; });
    EXPECT_LT(inside, run) << "the subinterpreter's frames do not stand inside the call that runs them";
    EXPECT_LT(run, enter);
    EXPECT_LT(enter, static_cast<ptrdiff_t>(merged.frames.size()));
}

// A thread asleep in a C call that keeps the GIL holds it at the freeze; no other does.
TEST_P(PythonStacksTest, TheThreadThatKeepsTheGilHoldsIt)
{
    SnapshotOfTarget held(interpreterPath(GetParam()), "gil_target.py", Zor::Testing::SpawnedTarget::Ready::EveryThreadSleeps);
    ASSERT_TRUE(held.target.isReady()) << "the GIL target did not start";
    ASSERT_TRUE(held.snapshot && held.snapshot->isValid());
    std::vector<const PythonThread*> holder = held.python.threadsOn(held.target.threads().at("holder"));
    std::vector<const PythonThread*> main = held.python.threadsOn(held.target.threads().at("main"));
    ASSERT_EQ(holder.size(), 1u);
    ASSERT_EQ(main.size(), 1u);
    EXPECT_TRUE(holder[0]->holdsGil);
    EXPECT_FALSE(main[0]->holdsGil);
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
