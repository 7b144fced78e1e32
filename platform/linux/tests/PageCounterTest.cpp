// Page counts from the pagemap's runs, split among the VMAs they fall in.
#include "PageCounter.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace Zor::Linux {
namespace {

TEST(PageCounter, RunsAreCountedInTheVmasTheyOverlap)
{
    uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    std::vector<Vma> vmas(3);
    vmas[0].start = 10 * page;
    vmas[0].end = 14 * page;
    vmas[1].start = 14 * page;
    vmas[1].end = 20 * page;
    vmas[2].start = 30 * page;
    vmas[2].end = 31 * page;
    // One run across the first two VMAs, one inside the second, one in a hole, one in the third.
    std::vector<PresentRun> runs { { 12 * page, 16 * page, true }, { 18 * page, 19 * page, false },
        { 22 * page, 25 * page, true }, { 30 * page, 31 * page, false } };
    PageCounter::attribute(vmas, runs);
    EXPECT_EQ(vmas[0].residentPages, 2u);
    EXPECT_EQ(vmas[0].dirtyPages, 2u);
    EXPECT_EQ(vmas[1].residentPages, 3u);
    EXPECT_EQ(vmas[1].dirtyPages, 2u);
    EXPECT_EQ(vmas[2].residentPages, 1u);
    EXPECT_EQ(vmas[2].dirtyPages, 0u);
}

} // namespace
} // namespace Zor::Linux
