// Moving one mapped handle onto another, as the walks do to keep one page mapped at a time.

#include "OwnSnapshot.h"
#include "ScratchPages.h"

#include "corpse/CorpseMemory.h"

#include <gtest/gtest.h>

namespace {

using Zor::Corpse::Memory;

// A default handle can be asked about its state and iterated without ever having been given
// memory.
TEST(MemoryHandles, DefaultHandlesHoldNothing)
{
    Memory::Span<uint32_t> span;
    Memory::Ptr<uint32_t> pointer;
    EXPECT_FALSE(span.isValid());
    EXPECT_TRUE(span.empty());
    EXPECT_EQ(span.begin(), span.end());
    EXPECT_FALSE(pointer);
}

TEST(MemoryHandles, MoveAssignmentLetsGoOfTheRegionHeldBefore)
{
    ScratchPages pages(2);
    pages.put<uint32_t>(0, 0x1111);
    pages.put<uint32_t>(ScratchPages::pageSize(), 0x2222);
    // The values have to be written before this line, as the snapshot is taken here.
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    Memory& memory = own.memory();

    Memory::Ptr<uint32_t> pointer = memory.ptr<uint32_t>(pages.address(0));
    Memory::Span<uint32_t> span = memory.span<uint32_t>(pages.address(0), 2);
    // Pointer and span lie in the same page and share one region, so the count is of regions and
    // not of handles.
    ASSERT_EQ(memory.regionCount(), 1u);

    pointer = memory.ptr<uint32_t>(pages.address(ScratchPages::pageSize()));
    EXPECT_EQ(*pointer, 0x2222u);
    EXPECT_EQ(memory.regionCount(), 2u) << "the first page is still held by the span";
    span = memory.span<uint32_t>(pages.address(ScratchPages::pageSize()), 1);
    EXPECT_EQ(span.size(), 1u);
    EXPECT_EQ(span[0], 0x2222u);
    EXPECT_EQ(memory.regionCount(), 1u) << "the first page's last handle went";

    auto& sameSpan = span;
    // An assignment that let go of its own region before taking over the source's would lose the
    // bytes here. The reference gives the same object a second name for the move.
    span = std::move(sameSpan);
    auto& samePointer = pointer;
    pointer = std::move(samePointer);
    EXPECT_EQ(span[0], 0x2222u) << "a handle moved onto itself keeps its bytes";
    EXPECT_EQ(*pointer, 0x2222u);

    // Assigning an empty handle is how a holder gives up its region early; the count reaches zero
    // only after both handles have done so.
    span = Memory::Span<uint32_t>();
    pointer = Memory::Ptr<uint32_t>();
    EXPECT_FALSE(span.isValid());
    EXPECT_FALSE(pointer);
    EXPECT_EQ(memory.regionCount(), 0u);
}

} // namespace
