// The pagemap reader over a range as a reader of memory asks it, each walk forced: the pages it finds across a hole
// and a boundary between mappings are those mincore() says are in memory, and a swapped-out page is held though
// not present. The counts a snapshot takes from the same reader are tested with the page counter.
#include "ProcessPagemap.h"

#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <set>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace Zor::Linux {
namespace {

uint64_t pageSize()
{
    return uint64_t(::sysconf(_SC_PAGESIZE));
}

// Private anonymous pages never made huge, unmapped when they go.
class Pages {
public:
    explicit Pages(size_t count)
        : m_size(count * pageSize())
    {
        void* pages = ::mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED || ::madvise(pages, m_size, MADV_NOHUGEPAGE) != 0)
            std::abort();
        m_pages = static_cast<uint8_t*>(pages);
    }
    ~Pages() { ::munmap(m_pages, m_size); }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;

    uint8_t* page(size_t index) const { return m_pages + index * pageSize(); }
    uint64_t address(size_t index) const { return uint64_t(uintptr_t(page(index))); }

private:
    uint8_t* m_pages { nullptr };
    size_t m_size { 0 };
};

// Whether the kernel says through mincore() that the page at address is in memory; false for a page not mapped.
bool inMemory(const void* address)
{
    unsigned char resident = 0;
    return ::mincore(const_cast<void*>(address), pageSize(), &resident) == 0 && (resident & 1);
}

std::set<uint64_t> pagesOf(const std::vector<PageRun>& runs)
{
    std::set<uint64_t> pages;
    for (const PageRun& run : runs) {
        for (uint64_t page = run.start; page < run.end; page += pageSize())
            pages.insert(page);
    }
    return pages;
}

class ProcessPagemapWalk : public testing::TestWithParam<PagemapWalk> {
protected:
    void SetUp() override
    {
        m_pagemap.reset(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(m_pagemap.valid());
        uint64_t page = uint64_t(uintptr_t(&m_pagemap)) & ~(pageSize() - 1);
        if (GetParam() == PagemapWalk::Scan
            && !ProcessPagemap::runs(m_pagemap.get(), page, page + pageSize(), PagemapWalk::Scan)
            && ProcessPagemap::scanMissing(errno))
            GTEST_SKIP() << "this kernel has no PAGEMAP_SCAN (Linux 6.7); the walk of every entry stands in for it";
    }

    std::set<uint64_t> held(uint64_t start, uint64_t end, PagesHeld which) const
    {
        std::optional<std::vector<PageRun>> runs = ProcessPagemap::runs(m_pagemap.get(), start, end, GetParam(), which);
        EXPECT_TRUE(runs) << "errno " << errno;
        return runs ? pagesOf(*runs) : std::set<uint64_t> {};
    }

    UniqueFd m_pagemap;
};

TEST_P(ProcessPagemapWalk, ARangeAcrossAHoleAndTwoMappingsHoldsThePagesMincoreSaysAreInMemory)
{
    constexpr size_t count = 8;
    Pages pages(count);
    pages.page(0)[0] = 1;                                   // written
    volatile uint8_t read = pages.page(1)[0];               // only read: the zero page, where there is one
    (void)read;                                             // 2 untouched
    pages.page(3)[0] = 1;                                   // written
    ASSERT_EQ(::munmap(pages.page(4), pageSize()), 0);      // a hole
    pages.page(5)[0] = 1;                                   // written, then given back: zeros again
    ASSERT_EQ(::madvise(pages.page(5), pageSize(), MADV_DONTNEED), 0);
    pages.page(6)[0] = 1;                                   // written, in a mapping of its own from here on
    ASSERT_EQ(::mprotect(pages.page(6), 2 * pageSize(), PROT_READ), 0);

    std::set<uint64_t> kernel;
    for (size_t index = 0; index < count; ++index) {
        if (inMemory(pages.page(index)))
            kernel.insert(pages.address(index));
    }
    EXPECT_EQ(kernel, (std::set<uint64_t> { pages.address(0), pages.address(1), pages.address(3), pages.address(6) }))
        << "mincore() sees these pages otherwise than they were touched";
    const uint64_t end = pages.address(count - 1) + pageSize();
    EXPECT_EQ(held(pages.address(0), end, PagesHeld::Present), kernel);
    EXPECT_EQ(held(pages.address(0), end, PagesHeld::PresentOrSwapped), kernel) << "nothing here is swapped out";
    EXPECT_EQ(held(pages.address(2), pages.address(6), PagesHeld::Present), (std::set<uint64_t> { pages.address(3) }))
        << "a range that starts and ends in the middle";
}

TEST_P(ProcessPagemapWalk, ASwappedOutPageHoldsMemoryThoughItIsNotPresent)
{
    std::optional<std::string> swaps;
    {
        UniqueFd file(::open("/proc/swaps", O_RDONLY | O_CLOEXEC));
        char text[512] {};
        if (file.valid() && ::read(file.get(), text, sizeof text - 1) > 0)
            swaps = text;
    }
    ASSERT_TRUE(swaps) << "/proc/swaps cannot be read";
    if (std::count(swaps->begin(), swaps->end(), '\n') < 2)
        GTEST_SKIP() << "no swap space is active here: a page cannot be swapped out";
    Pages pages(1);
    pages.page(0)[0] = 7;
    if (::madvise(pages.page(0), pageSize(), MADV_PAGEOUT) != 0)
        GTEST_SKIP() << "MADV_PAGEOUT (Linux 5.4) is refused: errno " << errno;
    if (inMemory(pages.page(0)))
        GTEST_SKIP() << "the kernel kept the page in memory (or in the swap cache) after MADV_PAGEOUT";

    EXPECT_TRUE(held(pages.address(0), pages.address(0) + pageSize(), PagesHeld::Present).empty());
    EXPECT_EQ(held(pages.address(0), pages.address(0) + pageSize(), PagesHeld::PresentOrSwapped),
        (std::set<uint64_t> { pages.address(0) }));
    EXPECT_EQ(pages.page(0)[0], 7) << "the page was swapped out, not lost";
}

INSTANTIATE_TEST_SUITE_P(Forced, ProcessPagemapWalk, testing::Values(PagemapWalk::Scan, PagemapWalk::EveryEntry),
    [](const testing::TestParamInfo<PagemapWalk>& walk) {
        return walk.param == PagemapWalk::Scan ? "Scan" : "EveryEntry";
    });

} // namespace
} // namespace Zor::Linux
