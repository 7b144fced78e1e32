// The python target's structures damaged in a copy of its snapshot's memory, one fault a row: each ends the
// frames of the thread it is met in, or the list of threads, with a reason, and leaves every other thread's frames
// as they were.
#include "DamagedMemory.h"
#include "PythonTarget.h"

#include "pystacks/DebugOffsets.h"
#include "pystacks/InterpreterWalker.h"
#include "pystacks/PythonInterpreter.h"
#include "pystacks/SnapshotMemory.h"

#include "corpse/CorpseProcess.h"
#include "corpse/CorpseSnapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace Zor::PythonStacks;

namespace ZorPythonStacksTest {

namespace {

// Where the damage goes: found in the undamaged memory through the version's layout.
struct Landmarks {
    // A landmark that could not be read stays 0, since landmarks() falls back to that.
    uint64_t runtime { 0 };
    uint64_t interpreter { 0 };
    uint64_t firstThread { 0 };
    uint64_t sleeper { 0 };        // the sleeper thread's state
    uint64_t innermostFrame { 0 }; // its sleeper_leaf frame
    // This and the next two are the addresses of the objects the innermost frame leads to, not of
    // the fields that point at them, so a row adds a field's offset to reach inside one.
    uint64_t code { 0 };
    uint64_t name { 0 };
    uint64_t lineTable { 0 };
    uint64_t hole { 0 }; // a page the damaged memory has unmapped
};

// One row of the table. The apply function writes only to the overlay it is given, so the snapshot
// stays whole for the next row.
struct Damage {
    const char* fault;
    std::function<void(DamagedMemory&, const InterpreterLayout&, const Landmarks&)> apply;
    // A part of the expected message, looked for with find, so the rest of the wording may change
    // freely.
    const char* reason;
    bool ofTheThreadList; // else of the sleeper's frames
    // Not looked at when ofTheThreadList is true; those rows put 0 here.
    size_t framesLeft;    // of the sleeper's
};

const Damage damages[] = {
    { "a frame that links back to itself",
        [](DamagedMemory& memory, const InterpreterLayout& layout, const Landmarks& at) {
            // The leaf is read before its link is followed, so one frame is left when the loop is
            // noticed.
            memory.writeWord(at.innermostFrame + layout.frameBack, at.innermostFrame);
        },
        "the frames loop", false, 1 },
    { "a frame whose caller is unmapped",
        [](DamagedMemory& memory, const InterpreterLayout& layout, const Landmarks& at) {
            memory.writeWord(at.innermostFrame + layout.frameBack, at.hole);
        },
        "cannot be read", false, 1 },
    { "a frame whose code is a thread state",
        [](DamagedMemory& memory, const InterpreterLayout& layout, const Landmarks& at) {
            // The thread state is readable memory, so this must be caught by checking the object's
            // type; the next row reaches the same reason through a failed read. No frame is left
            // because the leaf itself is the faulty one.
            memory.writeWord(at.innermostFrame + layout.frameCode, at.sleeper);
        },
        "is not a code object", false, 0 },
    { "a frame whose code is unmapped",
        [](DamagedMemory& memory, const InterpreterLayout& layout, const Landmarks& at) {
            memory.writeWord(at.innermostFrame + layout.frameCode, at.hole);
        },
        "is not a code object", false, 0 },
    { "a function name that is a code object",
        [](DamagedMemory& memory, const InterpreterLayout& layout, const Landmarks& at) {
            // A real, readable object of the wrong type: the code object is given as its own name.
            memory.writeWord(at.code + layout.codeName, at.code);
        },
        "is not a string", false, 0 },
    { "a function name whose length lies",
        [](DamagedMemory& memory, const InterpreterLayout& layout, const Landmarks& at) {
            // 2^40 characters would be a terabyte even at one byte each, so the length has to be
            // refused before anything of that size is allocated or copied.
            memory.writeWord(at.name + layout.unicodeLength, uint64_t(1) << 40);
        },
        "has a state or length no name has", false, 0 },
    { "a function name that is not compact",
        [](DamagedMemory& memory, const InterpreterLayout& layout, const Landmarks& at) {
            // Zero clears the compact bit along with the kind and ASCII bits. The state is four
            // bytes wide, so write() is used; writeWord() would run over the four bytes after it.
            uint32_t state = 0;
            memory.write(at.name + layout.unicodeState, &state, sizeof state);
        },
        "has a state or length no name has", false, 0 },
    { "a line table whose size lies",
        [](DamagedMemory& memory, const InterpreterLayout& layout, const Landmarks& at) {
            memory.writeWord(at.lineTable + layout.bytesSize, uint64_t(1) << 40);
        },
        "has no size a line table has", false, 0 },
    { "a thread list that loops",
        [](DamagedMemory& memory, const InterpreterLayout& layout, const Landmarks& at) {
            // The sleeper has been reached by the time its link is followed, so the test can still
            // expect it in the list.
            memory.writeWord(at.sleeper + layout.threadNext, at.firstThread);
        },
        "loop", true, 0 },
    { "a thread list that runs into unmapped memory",
        [](DamagedMemory& memory, const InterpreterLayout& layout, const Landmarks& at) {
            memory.writeWord(at.sleeper + layout.threadNext, at.hole);
        },
        "cannot be read", true, 0 },
    { "an interpreter list that loops",
        [](DamagedMemory& memory, const InterpreterLayout& layout, const Landmarks& at) {
            // The interpreter's only fault is its link to the next one, so its own threads must
            // still be listed.
            memory.writeWord(at.interpreter + layout.interpreterNext, at.interpreter);
        },
        "interpreters loops", true, 0 },
};

// The parameter is a version such as "3.13", which picks the interpreter to run.
class HostilePythonTest : public testing::TestWithParam<const char*> {
protected:
    // Each step needs the one before it: a target that has reported, a snapshot of it, memory over
    // the snapshot, then the interpreter found in that memory. A skip or a failed assertion here
    // keeps the test's body from running.
    void SetUp() override
    {
        std::string interpreter = interpreterPath(GetParam());
        if (interpreter.empty())
            GTEST_SKIP() << "no Python " << GetParam() << " is installed on this machine";
        m_target = std::make_unique<PythonTarget>(interpreter);
        ASSERT_TRUE(m_target->isReady()) << interpreter << " did not run the target script to its report";
        RefPtr<Zor::Corpse::Process> process = Zor::Corpse::Process::create(m_target->pid());
        ASSERT_TRUE(process->attach());
        m_snapshot = std::make_unique<Zor::Corpse::Snapshot>(process);
        ASSERT_TRUE(m_snapshot->isValid()) << "snapshotting the target needs the right to trace it";
        m_memory = std::make_unique<SnapshotMemory>(m_snapshot->memory());
        m_interpreter = findPythonInterpreter(*m_snapshot, *m_memory);
        ASSERT_TRUE(m_interpreter.layout) << m_interpreter.problem;
        m_threadIds = kernelThreadIds(*m_snapshot);
    }

    // A new walker for each call, so nothing read in one walk can hide damage from the next. The
    // layout and types come from the undamaged memory; only what the walker reads is altered.
    std::vector<PythonThread> walk(TargetMemory& memory, std::string& why)
    {
        InterpreterWalker walker(memory, *m_interpreter.layout, m_interpreter.types, m_threadIds, m_interpreter.objects);
        return walker.threads(m_interpreter.runtime, why);
    }

    // The result points into the vector given and is good only while that lives; null when no
    // thread has the id.
    static const PythonThread* on(const std::vector<PythonThread>& threads, uint64_t threadId)
    {
        for (const PythonThread& thread : threads) {
            if (thread.threadId == threadId)
                return &thread;
        }
        return nullptr;
    }

    // Follows the pointers from the runtime down to the sleeper's innermost code object in
    // undamaged memory. The threads must include the sleeper, which both callers assert first.
    Landmarks landmarks(const std::vector<PythonThread>& threads)
    {
        const InterpreterLayout& layout = *m_interpreter.layout;
        TargetMemory& memory = *m_memory;
        Landmarks at;
        at.runtime = m_interpreter.runtime;
        at.interpreter = memory.word(at.runtime + layout.runtimeInterpretersHead).value_or(0);
        at.firstThread = memory.word(at.interpreter + layout.interpreterThreadsHead).value_or(0);
        at.sleeper = on(threads, m_target->threads().at("sleeper"))->threadState;
        // Some layouts have the thread state point straight at the frame; the others take two
        // reads, through the cframe.
        if (layout.threadFrame) {
            at.innermostFrame = memory.word(at.sleeper + *layout.threadFrame).value_or(0);
        } else {
            uint64_t cframe = memory.word(at.sleeper + *layout.threadCFrame).value_or(0);
            at.innermostFrame = memory.word(cframe + *layout.cframeCurrentFrame).value_or(0);
        }
        at.code = memory.word(at.innermostFrame + layout.frameCode).value_or(0);
        at.name = memory.word(at.code + layout.codeName).value_or(0);
        at.lineTable = memory.word(at.code + layout.codeLineTable).value_or(0);
        // Far above any mapping a process starts with; unmapped by the damaged memory whatever lies there.
        at.hole = uint64_t(0x7e5500000000);
        return at;
    }

    // Members are destroyed in reverse order, so the memory goes before the snapshot it borrows
    // from. Keep them declared this way round.
    std::unique_ptr<PythonTarget> m_target;
    std::unique_ptr<Zor::Corpse::Snapshot> m_snapshot;
    std::unique_ptr<SnapshotMemory> m_memory;
    PythonInterpreter m_interpreter;
    std::unordered_map<uint64_t, uint64_t> m_threadIds;
};

TEST_P(HostilePythonTest, EachFaultEndsWhereItIsMetWithAReason)
{
    std::string why;
    // The undamaged walk is the baseline: it supplies the landmarks and the frame count the locker
    // must keep.
    std::vector<PythonThread> clean = walk(*m_memory, why);
    ASSERT_EQ(why, "");
    uint64_t sleeperId = m_target->threads().at("sleeper");
    const PythonThread* locker = on(clean, m_target->threads().at("locker"));
    ASSERT_TRUE(on(clean, sleeperId) && locker);
    // The framesLeft counts hold only if the damage lands on this leaf, so its name is checked
    // before any row runs.
    ASSERT_EQ(on(clean, sleeperId)->frames.front().function, "sleeper_leaf");
    Landmarks at = landmarks(clean);

    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.fault);
        // A fresh overlay for each row keeps one fault from adding to the next.
        DamagedMemory memory(*m_memory);
        memory.unmap(at.hole);
        damage.apply(memory, *m_interpreter.layout, at);
        std::string cut;
        std::vector<PythonThread> threads = walk(memory, cut);
        // A fault in the list may lose the threads after it, so these rows check the reason and
        // the sleeper, and leave the locker out.
        if (damage.ofTheThreadList) {
            EXPECT_NE(cut.find(damage.reason), std::string::npos) << cut;
            EXPECT_TRUE(on(threads, sleeperId)) << "the threads before the fault are lost";
            continue;
        }
        // A fault in one thread's frames must not be reported as a fault of the list.
        EXPECT_EQ(cut, "");
        const PythonThread* sleeper = on(threads, sleeperId);
        ASSERT_TRUE(sleeper);
        EXPECT_NE(sleeper->cut.find(damage.reason), std::string::npos) << sleeper->cut;
        EXPECT_EQ(sleeper->frames.size(), damage.framesLeft);
        // The locker is the control: the same thread in the new walk, which must be complete and
        // as deep as before.
        const PythonThread* lockerNow = on(threads, locker->threadId);
        ASSERT_TRUE(lockerNow);
        EXPECT_TRUE(lockerNow->isComplete()) << lockerNow->cut;
        EXPECT_EQ(lockerNow->frames.size(), locker->frames.size());
    }
}

// A 3.13 runtime whose debug offsets are not what they say: nothing is read by them, and the reason says why.
using HostileDebugOffsetsTest = HostilePythonTest;

// The suite's separate name lets it be instantiated for other versions than the tests above,
// though the fixture is the same class.
TEST_P(HostileDebugOffsetsTest, AreCheckedBeforeTheyAreTrusted)
{
    struct {
        const char* fault;
        // Counted in bytes from the start of the runtime, where the debug offsets stand; each row
        // replaces the eight bytes there.
        uint64_t offset;
        uint64_t value;
        const char* reason;
    } const rows[] = {
        { "a wrong cookie (\"ydebugpy\")", 0, 0x7970677562656479, "does not open with the debug offsets' cookie" },
        { "another version's offsets", 8, 0x030c01f0, "those of another version" },
        { "a free-threaded build", 16, 1, "free-threaded builds are not supported" },
        // The runtime's interpreters_head, far past the runtime's size.
        { "an offset outside its structure", 40, uint64_t(1) << 32, "point outside their structures" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fault);
        DamagedMemory memory(*m_memory);
        memory.writeWord(m_interpreter.runtime + row.offset, row.value);
        // The search runs anew over the damaged memory, since the layout SetUp found would bypass
        // the checks under test.
        PythonInterpreter interpreter = findPythonInterpreter(*m_snapshot, memory);
        EXPECT_FALSE(interpreter.layout);
        EXPECT_NE(interpreter.problem.find(row.reason), std::string::npos) << interpreter.problem;
    }
}

// From 3.11: a Thread object that cannot be read through loses its name, never its thread's frames.
TEST_P(HostilePythonTest, ADamagedThreadObjectLosesOnlyItsName)
{
    if (!m_interpreter.objects)
        GTEST_SKIP() << "Python " << m_interpreter.version << " threads have no names read";
    std::string why;
    std::vector<PythonThread> clean = walk(*m_memory, why);
    uint64_t sleeperId = m_target->threads().at("sleeper");
    const PythonThread* sleeper = on(clean, sleeperId);
    ASSERT_TRUE(sleeper);
    ASSERT_EQ(sleeper->name, "sleeper");
    // The sleeper's Thread: the first local of its outermost frame, threading's _bootstrap.
    const InterpreterLayout& layout = *m_interpreter.layout;
    // Starts at the leaf and follows one link fewer than there are frames: four frames take three
    // steps to the outermost. A frame with owner 3 is not among the frames listed, so it is
    // stepped over without being counted; 3.11, whose layout has frameIsEntry, is left out of
    // that.
    uint64_t frame = landmarks(clean).innermostFrame;
    for (size_t i = 1; i < sleeper->frames.size(); ++i) {
        frame = m_memory->word(frame + layout.frameBack).value_or(0);
        // 3.12 on link a frame of the C stack between evaluation loops' frames.
        if (layout.frameOwner && !layout.frameIsEntry && m_memory->value<uint8_t>(frame + *layout.frameOwner) == 3)
            frame = m_memory->word(frame + layout.frameBack).value_or(0);
    }
    uint64_t thread = m_memory->word(frame + m_interpreter.objects->frameLocals).value_or(0);
    // With 0 here the rows would write near address 0 and damage nothing the walker reads.
    ASSERT_NE(thread, 0u);

    const uint64_t hole = landmarks(clean).hole;
    const struct {
        const char* fault;
        // Counted from the Thread object. managedDict is negative, as that word lies before the
        // object; the unsigned sum wraps round to the right address, so -24 lands 24 bytes below
        // it.
        uint64_t offset;
    } rows[] = {
        { "a Thread whose type is unmapped", layout.objectType },
        { "a Thread whose attributes are unmapped", uint64_t(m_interpreter.objects->managedDict) },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fault);
        DamagedMemory memory(*m_memory);
        memory.unmap(hole);
        // The hole's lowest bit is clear, so 3.12 too takes it for a dictionary's address and not
        // for tagged values.
        memory.writeWord(thread + row.offset, hole);
        std::vector<PythonThread> threads = walk(memory, why);
        const PythonThread* damaged = on(threads, sleeperId);
        ASSERT_TRUE(damaged);
        EXPECT_EQ(damaged->name, "");
        EXPECT_TRUE(damaged->isComplete()) << damaged->cut;
        EXPECT_EQ(damaged->frames.size(), sleeper->frames.size());
    }
}

// Every test of the suite runs once for each version listed; SetUp skips those not installed.
INSTANTIATE_TEST_SUITE_P(Interpreters, HostilePythonTest, testing::ValuesIn(everyInterpreter), interpreterName);
// Only 3.13, because the layout is read from the interpreter's own debug offsets from that version
// on; the older ones use the table.
INSTANTIATE_TEST_SUITE_P(Interpreters, HostileDebugOffsetsTest, testing::Values("3.13"), interpreterName);

} // namespace

} // namespace ZorPythonStacksTest
