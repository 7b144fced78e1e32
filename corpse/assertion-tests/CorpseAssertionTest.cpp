// Programming errors that the library stops on at once: a pid that names no process, memory asked of an invalid
// snapshot, an element outside a span, an invalid Ptr read, a handle that outlives its Memory.
#include "corpse/CorpseMemory.h"
#include "corpse/CorpseProcess.h"
#include "corpse/CorpseSnapshot.h"

#include <gtest/gtest.h>
#include <mach/port.h>

#include <cstdint>
#include <memory>
#include <unistd.h>

using Zor::Corpse::Address;
using Zor::Corpse::Memory;
using Zor::Corpse::Process;
using Zor::Corpse::Snapshot;

namespace {

// A refused request maps nothing, so these need no corpse.
constexpr Address nearNull(8);

TEST(CorpseAssertionDeathTest, PidOfZeroOrBelowStops)
{
    EXPECT_DEATH(Process::create(0), "ASSERTION FAILED: pid > 0");
    EXPECT_DEATH(Process::create(-1), "ASSERTION FAILED: pid > 0");
}

TEST(CorpseAssertionDeathTest, InvalidSnapshotHasNoMemory)
{
    EXPECT_DEATH(
        {
            Snapshot snapshot(nullptr);
            snapshot.memory();
        },
        "ASSERTION FAILED: isValid\\(\\)");
}

TEST(CorpseAssertionDeathTest, EmptySpanHasNoElements)
{
    Memory memory(MACH_PORT_NULL);
    auto span = memory.span<uint8_t>(nearNull, 8);
    ASSERT_TRUE(span.empty());
    EXPECT_DEATH(span.front(), "ASSERTION FAILED: index < m_size");
    EXPECT_DEATH(span.back(), "ASSERTION FAILED: m_size");
    EXPECT_DEATH(span[0], "ASSERTION FAILED: index < m_size");
}

TEST(CorpseAssertionDeathTest, InvalidPtrIsNotRead)
{
    Memory memory(MACH_PORT_NULL);
    auto word = memory.ptr<uint64_t>(nearNull);
    ASSERT_FALSE(word);
    EXPECT_DEATH(*word, "ASSERTION FAILED: isValid\\(\\)");
}

// A snapshot of this process, so that handles map real pages.
class MappedCorpseDeathTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_process = Process::create(getpid());
        ASSERT_TRUE(m_process->attach()) << "taking this process's task port needs root";
        m_snapshot = std::make_unique<Snapshot>(m_process);
        ASSERT_TRUE(m_snapshot->isValid());
    }

    Address addressOf(const void* pointer) const { return Address(reinterpret_cast<uintptr_t>(pointer)); }

    RefPtr<Process> m_process;
    std::unique_ptr<Snapshot> m_snapshot;
    const uint64_t m_words[2] { 0x1111, 0x2222 };
};

TEST_F(MappedCorpseDeathTest, IndexPastTheEndStops)
{
    auto span = m_snapshot->memory().span<uint64_t>(addressOf(m_words), 1);
    ASSERT_TRUE(span.isValid());
    EXPECT_EQ(span[0], 0x1111u);
    // The next word is mapped in the same page, but it is not the span's.
    EXPECT_DEATH(span[1], "ASSERTION FAILED: index < m_size");
}

TEST_F(MappedCorpseDeathTest, HandleOutlivingItsMemoryStops)
{
    auto memory = std::make_unique<Memory>(m_snapshot->corpsePort());
    auto word = memory->ptr<uint64_t>(addressOf(m_words));
    ASSERT_TRUE(word);
    EXPECT_DEATH(memory = nullptr, "ASSERTION FAILED: region->m_refCount == 1");
}

} // namespace
