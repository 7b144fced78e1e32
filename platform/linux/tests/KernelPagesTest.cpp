// The kernel's own accounts of a page, which the page-count tests hold the counter against: a write always gets the
// process a page of its own; a read gets the same kind of page every time, by both witnesses; and a kernel set to
// forbid the zero page gives a read a page of the process's own.
#include "KernelPages.h"

#include "ProcFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace Zor::Linux {
namespace {

using KernelPages::Page;
using KernelPages::Touch;

TEST(KernelPages, AWriteGetsAPageOfTheProcesssOwn)
{
    std::string failure;
    std::optional<KernelPages::FirstTouch> written = KernelPages::firstTouch(Touch::Write, failure);
    ASSERT_TRUE(written) << failure;
    EXPECT_EQ(written->page, Page::OwnPage);
}

TEST(KernelPages, AReadGetsTheSameKindOfPageEveryTime)
{
    std::string failure;
    std::optional<KernelPages::FirstTouch> first = KernelPages::firstTouch(Touch::Read, failure);
    ASSERT_TRUE(first) << failure;
    std::optional<KernelPages::FirstTouch> second = KernelPages::firstTouch(Touch::Read, failure);
    ASSERT_TRUE(second) << failure;
    EXPECT_EQ(first->page, second->page);
    if (first->page == Page::SharedZeroPage && first->frame) {
        EXPECT_EQ(first->frame, second->frame) << "the zero page is one frame for every process";
    }
    RecordProperty("read_fault_maps", first->page == Page::SharedZeroPage ? "the zero page" : "a page of its own");
}

TEST(KernelPages, AKernelSetToForbidTheZeroPageGivesAReadAPageOfItsOwn)
{
    // Kernel command-line settings known to leave the zero page unused.
    const std::vector<std::string> forbidding { "pvm_no_zero_page=1" };
    std::optional<std::string> commandLine = ProcFiles::read("/proc/cmdline");
    ASSERT_TRUE(commandLine);
    std::istringstream words(*commandLine);
    std::string found;
    for (std::string word; words >> word && found.empty();) {
        if (std::find(forbidding.begin(), forbidding.end(), word) != forbidding.end())
            found = word;
    }
    if (found.empty())
        GTEST_SKIP() << "this kernel's command line has none of the settings known to forbid the zero page";
    std::string failure;
    std::optional<KernelPages::FirstTouch> read = KernelPages::firstTouch(Touch::Read, failure);
    ASSERT_TRUE(read) << failure;
    EXPECT_EQ(read->page, Page::OwnPage) << found;
}

} // namespace
} // namespace Zor::Linux
