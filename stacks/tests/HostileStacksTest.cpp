// Stacks damaged on purpose, in threads of a real process: each ends its thread's trace with a reason, never a
// crash or a hang, and the other threads of the same snapshot are unwound as ever; the same from a capture of the
// threads alone, which gives every frame the snapshot gives.
#include "StackNames.h"
#include "StackTargetProcess.h"

#include "stacks/Unwinder.h"

#include "corpse/CorpseProcess.h"
#include "corpse/CorpseSnapshot.h"

#include <details/ThreadCapture.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>

using namespace Zor::Stacks;

namespace ZorStacksTest {

namespace {

struct Damage {
    const char* thread;
    std::set<StackEnd> ends; // how its trace may end
    size_t minimumFrames;
    size_t maximumFrames;
};

const ThreadStack* stackOf(const std::vector<ThreadStack>& stacks, uint64_t threadId)
{
    for (const ThreadStack& stack : stacks)
        if (stack.threadId == threadId)
            return &stack;
    return nullptr;
}

void expectEachEndsWithItsReason(const StackTargetProcess& target, const std::vector<ThreadStack>& stacks)
{
    auto stackOf = [&](const std::string& name) { return ZorStacksTest::stackOf(stacks, target.threads().at(name)); };

    const Damage table[] = {
        // A zero return address is where a chain ends.
        { "zero-return", { StackEnd::Outermost }, 1, 1 },
        // The stack pointer in a page that cannot be read: only the frame the registers give.
        { "unreadable-sp", { StackEnd::UnwindFailed }, 1, 1 },
        // The return address half in the buffer, half in the page that cannot be read.
        { "straddling-sp", { StackEnd::UnwindFailed }, 1, 1 },
        // Return addresses all the way up: the cap ends it.
        { "endless-chain", { StackEnd::FrameLimit }, 256, 256 },
        // A saved frame pointer pointing at itself, then one pointing down the stack: the next frame's stack
        // pointer does not rise.
        { "fp-loop", { StackEnd::StackNotRising }, 2, 2 },
        { "fp-down", { StackEnd::StackNotRising }, 2, 2 },
        // The loop without call frame information: libdwfl's frame-pointer walk refuses a frame pointer that does
        // not rise, or we do.
        { "fp-loop-no-cfi", { StackEnd::StackNotRising, StackEnd::UnwindFailed }, 2, 2 },
        // A canonical frame address whose expression loops: the unwinder gives up, and the trace says it was cut.
        { "looping-cfa", { StackEnd::UnwindFailed }, 1, 1 },
        // Words from a seed: any end will do, as long as it comes.
        { "noise", { StackEnd::Outermost, StackEnd::FrameLimit, StackEnd::StackNotRising, StackEnd::UnwindFailed }, 1,
            256 },
    };
    for (const Damage& damage : table) {
        const ThreadStack* stack = stackOf(damage.thread);
        ASSERT_TRUE(stack) << damage.thread;
        EXPECT_TRUE(damage.ends.count(stack->end)) << damage.thread << ": " << describeFrames(*stack);
        EXPECT_GE(stack->frames.size(), damage.minimumFrames) << damage.thread;
        EXPECT_LE(stack->frames.size(), damage.maximumFrames) << damage.thread;
        EXPECT_EQ(stack->endReason().empty(), stack->isComplete()) << damage.thread;
        // The innermost frame is always the one the registers give, in the stub.
        ASSERT_FALSE(stack->frames.empty());
        EXPECT_EQ(stack->frames.front().function.rfind("hostileBlock", 0), 0u) << damage.thread;
    }

    const ThreadStack* healthy = stackOf("read-chain");
    ASSERT_TRUE(healthy);
    EXPECT_TRUE(healthy->isComplete()) << healthy->endReason();
    std::vector<NamedFrame> frames = namedFrames(*healthy);
    bool hasChain = false;
    for (size_t i = 0; i + 2 < frames.size(); ++i)
        hasChain = hasChain
            || (frames[i].function == "readC" && frames[i + 1].function == "readB" && frames[i + 2].function == "readA");
    EXPECT_TRUE(hasChain);
}

TEST(HostileStacksTest, EveryDamagedStackEndsWithAReasonAndSparesTheOthers)
{
    StackTargetProcess target({ "--hostile" });
    ASSERT_TRUE(target.isReady());
    RefPtr<Zor::Corpse::Process> process = Zor::Corpse::Process::create(target.pid());
    ASSERT_TRUE(process->attach()) << "snapshotting the target needs the right to trace it";
    std::vector<ThreadStack> fromSnapshot;
    {
        Zor::Corpse::Snapshot snapshot(process);
        ASSERT_TRUE(snapshot.isValid());
        fromSnapshot = Unwinder(snapshot).unwindAll();
    }
    std::string error;
    std::unique_ptr<Zor::Corpse::ThreadCapture> capture = Zor::Corpse::ThreadCapture::take(*process, error);
    ASSERT_TRUE(capture) << error;
    std::vector<ThreadStack> fromCapture = Unwinder(*capture).unwindAll();
    {
        SCOPED_TRACE("from a snapshot");
        expectEachEndsWithItsReason(target, fromSnapshot);
    }
    {
        SCOPED_TRACE("from a capture of threads");
        expectEachEndsWithItsReason(target, fromCapture);
    }
    // Every frame the snapshot gives, the capture gives too: the threads are blocked where they were.
    for (const auto& [name, threadId] : target.threads()) {
        const ThreadStack* full = stackOf(fromSnapshot, threadId);
        const ThreadStack* captured = stackOf(fromCapture, threadId);
        ASSERT_TRUE(full && captured) << name;
        ASSERT_GE(captured->frames.size(), full->frames.size()) << name << ": " << describeFrames(*captured);
        for (size_t index = 0; index < full->frames.size(); ++index) {
            EXPECT_EQ(captured->frames[index].pc, full->frames[index].pc) << name << " frame " << index;
            EXPECT_EQ(captured->frames[index].sp, full->frames[index].sp) << name << " frame " << index;
        }
    }
}

} // namespace

} // namespace ZorStacksTest
