// Page counts from the pagemap's runs, split among the VMAs they fall in; what each walk of the kernel's pagemap says
// of each kind of page; counts taken from a fork()ed copy after the original ran on, as a snapshot takes them; and
// the two walks side by side on one stopped copy. What a read maps (the zero page, or on some kernels a page of the
// process's own) is asked of the kernel's own accounts first, and each expectation follows from it.
#include "PageCounter.h"

#include "IsolatedPages.h"
#include "KernelPages.h"
#include "ProcFiles.h"
#include "ProcessMaps.h"
#include "UniqueFd.h"
#include "UserMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Zor::Linux {

// For gtest's names and messages.
void PrintTo(PagemapWalk walk, std::ostream* out)
{
    *out << (walk == PagemapWalk::Scan ? "Scan" : walk == PagemapWalk::EveryEntry ? "EveryEntry" : "Fastest");
}

namespace {

using KernelPages::Page;

uint64_t pageSize()
{
    return uint64_t(::sysconf(_SC_PAGESIZE));
}

uint64_t addressOf(const void* pointer)
{
    return uint64_t(uintptr_t(pointer));
}

TEST(PageCounter, RunsAreCountedInTheVmasTheyOverlap)
{
    uint64_t page = pageSize();
    std::vector<Vma> vmas(3);
    vmas[0].start = 10 * page;
    vmas[0].end = 14 * page;
    vmas[1].start = 14 * page;
    vmas[1].end = 20 * page;
    vmas[2].start = 30 * page;
    vmas[2].end = 31 * page;
    // One run across the first two VMAs, one inside the second, one in a hole, one in the third.
    std::vector<PageRun> runs { { 12 * page, 16 * page, true }, { 18 * page, 19 * page, false },
        { 22 * page, 25 * page, true }, { 30 * page, 31 * page, false } };
    PageCounter::attribute(vmas, runs);
    EXPECT_EQ(vmas[0].residentPages, 2u);
    EXPECT_EQ(vmas[0].dirtyPages, 2u);
    EXPECT_EQ(vmas[1].residentPages, 3u);
    EXPECT_EQ(vmas[1].dirtyPages, 2u);
    EXPECT_EQ(vmas[2].residentPages, 1u);
    EXPECT_EQ(vmas[2].dirtyPages, 0u);
}

// Mappings of each kind, each with one page touched the way its name says, in this process.
struct Touched {
    IsolatedPages anonymous { 3 };                                    // private anonymous:
    uint8_t* written = anonymous.page(0);                             //   written
    uint8_t* readOnly = anonymous.page(1);                            //   only read: the zero page, where there is one
    uint8_t* untouched = anonymous.page(2);                           //   never touched
    IsolatedPages readAlone { 1 };                                    // private anonymous, its one page only read
    IsolatedPages given { 1, IsolatedPages::Start::GivenByKernel };   // a page of its own from the kernel, only read
    uint8_t* fileRead = nullptr;      // private file mapping, only read: the page cache's page
    uint8_t* sharedWritten = nullptr; // shared anonymous, written

    Touched()
    {
        uint64_t page = pageSize();
        written[0] = 1;
        volatile uint8_t read = readOnly[0];
        read = readAlone.page(0)[0];
        read = given.page(0)[0];
        UniqueFd file(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
        fileRead = static_cast<uint8_t*>(::mmap(nullptr, page, PROT_READ, MAP_PRIVATE, file.get(), 0));
        read = fileRead[0];
        (void)read;
        sharedWritten = static_cast<uint8_t*>(
            ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        sharedWritten[0] = 1;
    }
    ~Touched()
    {
        ::munmap(fileRead, pageSize());
        ::munmap(sharedWritten, pageSize());
    }
};

// A fork()ed copy of this process, stopped at once and killed when it goes: its pages stay as they were at the fork.
// The kernel is told to leave its memory alone too: collapsing into a huge page would make pages present.
class StoppedCopy {
public:
    StoppedCopy()
    {
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
            ::raise(SIGSTOP);
            ::_exit(0);
        }
        int status = 0;
        m_stopped = m_pid > 0 && ::waitpid(m_pid, &status, WUNTRACED) == m_pid && WIFSTOPPED(status);
    }
    ~StoppedCopy()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    StoppedCopy(const StoppedCopy&) = delete;
    StoppedCopy& operator=(const StoppedCopy&) = delete;

    bool stopped() const { return m_stopped; }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid { -1 };
    bool m_stopped { false };
};

bool kernelHasScan()
{
    UniqueFd pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
    uint64_t page = addressOf(&pagemap) & ~(pageSize() - 1);
    return ProcessPagemap::runsInMaps(pagemap.get(), "/proc/self/maps", page, page + pageSize(), PagemapWalk::Scan)
        || !ProcessPagemap::scanMissing(errno);
}

// The runs present in each of vmas, in order, by one walk.
std::optional<std::vector<PageRun>> runsOf(
    const std::vector<Vma>& vmas, int pagemap, const std::string& mapsPath, PagemapWalk walk)
{
    std::vector<PageRun> runs;
    for (const Vma& vma : vmas) {
        if (vma.end > UserMemory::end)
            continue;
        std::optional<std::vector<PageRun>> more
            = ProcessPagemap::runsInMaps(pagemap, mapsPath, vma.start, vma.end, walk);
        if (!more)
            return std::nullopt;
        runs.insert(runs.end(), more->begin(), more->end());
    }
    return runs;
}

// Each walk forced, on any kernel: a kernel without PAGEMAP_SCAN skips that walk's cases.
class PageCounterWalk : public testing::TestWithParam<PagemapWalk> {
protected:
    void SetUp() override
    {
        std::string failure;
        std::optional<KernelPages::FirstTouch> read = KernelPages::firstTouch(KernelPages::Touch::Read, failure);
        ASSERT_TRUE(read) << failure;
        m_readMapsZeroPage = read->page == Page::SharedZeroPage;
        if (GetParam() == PagemapWalk::Scan && !kernelHasScan())
            GTEST_SKIP() << "this kernel has no PAGEMAP_SCAN (Linux 6.7); the walk of every entry stands in for it";
    }

    // A page only read counts as dirty where the kernel gave the process a page of its own, and wherever the walk
    // cannot tell the zero page from such a page.
    uint64_t dirtyIfOnlyRead() const { return !m_readMapsZeroPage || GetParam() == PagemapWalk::EveryEntry; }

    bool m_readMapsZeroPage { false };
};

TEST_P(PageCounterWalk, OnlyAnonymousPagesOfTheProcessItselfAreDirty)
{
    Touched touched;
    UniqueFd pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(pagemap.valid());
    struct Expected {
        const char* what;
        const uint8_t* page;
        uint64_t resident;
        uint64_t dirty;
    } cases[] = {
        { "written", touched.written, 1, 1 },
        { "only read", touched.readOnly, 1, dirtyIfOnlyRead() },
        { "untouched", touched.untouched, 0, 0 },
        { "given by the kernel, only read", touched.given.page(0), 1, 1 },
        { "file page read", touched.fileRead, 1, 0 },
        { "shared page written", touched.sharedWritten, 1, 0 },
    };
    for (const Expected& expected : cases) {
        std::optional<std::vector<PageRun>> runs = ProcessPagemap::runsInMaps(pagemap.get(), "/proc/self/maps",
            addressOf(expected.page), addressOf(expected.page) + pageSize(), GetParam());
        ASSERT_TRUE(runs) << expected.what;
        std::vector<Vma> vmas(1);
        vmas[0].start = addressOf(expected.page);
        vmas[0].end = vmas[0].start + pageSize();
        PageCounter::attribute(vmas, *runs);
        EXPECT_EQ(vmas[0].residentPages, expected.resident) << expected.what;
        EXPECT_EQ(vmas[0].dirtyPages, expected.dirty) << expected.what;
    }
}

TEST_P(PageCounterWalk, CountsFromAForkedCopyHoldTheInstantOfTheFork)
{
    Touched touched;
    IsolatedPages later(4);
    later.page(0)[0] = 1; // present at the fork; the others are written after it
    StoppedCopy copy;
    ASSERT_TRUE(copy.stopped());
    for (uint64_t index = 1; index < 4; ++index)
        later.page(index)[0] = 1;

    std::string copyMaps = ProcFiles::processPath(copy.pid(), "maps");
    std::optional<std::string> maps = ProcFiles::read(copyMaps);
    ASSERT_TRUE(maps);
    // The VMAs of the pages looked at, counted as a snapshot counts all of them.
    const uint8_t* const lookedAt[] = { later.page(0), touched.written, touched.readAlone.page(0),
        touched.given.page(0), touched.fileRead, touched.sharedWritten };
    std::vector<Vma> vmas;
    for (const Vma& vma : ProcessMaps::parse(*maps)) {
        for (const uint8_t* page : lookedAt) {
            if (vma.start <= addressOf(page) && addressOf(page) < vma.end) {
                vmas.push_back(vma);
                break;
            }
        }
    }
    UniqueFd copyPagemap(::open(ProcFiles::processPath(copy.pid(), "pagemap").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd ownPagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
    std::optional<std::vector<PageRun>> present = runsOf(vmas, copyPagemap.get(), copyMaps, GetParam());
    ASSERT_TRUE(present);
    ASSERT_TRUE(PageCounter::count(vmas, *present, ownPagemap.get(), "/proc/self/maps", GetParam()));

    auto vmaAt = [&](const uint8_t* address) -> const Vma* {
        for (const Vma& vma : vmas) {
            if (vma.start <= addressOf(address) && addressOf(address) < vma.end)
                return &vma;
        }
        return nullptr;
    };
    const Vma* laterVma = vmaAt(later.page(0));
    ASSERT_NE(laterVma, nullptr);
    EXPECT_EQ(laterVma->residentPages, 1u) << "pages written after the fork are not the copy's";
    EXPECT_EQ(laterVma->dirtyPages, 1u);
    // fork() leaves a file mapping never written to fault in afresh: its page is counted in the original.
    const Vma* fileVma = vmaAt(touched.fileRead);
    ASSERT_NE(fileVma, nullptr);
    EXPECT_EQ(fileVma->residentPages, 1u);
    EXPECT_EQ(fileVma->dirtyPages, 0u);
    const Vma* sharedVma = vmaAt(touched.sharedWritten);
    ASSERT_NE(sharedVma, nullptr);
    EXPECT_EQ(sharedVma->residentPages, 1u);
    EXPECT_EQ(sharedVma->dirtyPages, 0u);
    const Vma* anonymousVma = vmaAt(touched.written);
    ASSERT_NE(anonymousVma, nullptr);
    EXPECT_EQ(anonymousVma->residentPages, 2u);
    EXPECT_EQ(anonymousVma->dirtyPages, 1u + dirtyIfOnlyRead());
    const Vma* givenVma = vmaAt(touched.given.page(0));
    ASSERT_NE(givenVma, nullptr);
    EXPECT_EQ(givenVma->residentPages, 1u);
    EXPECT_EQ(givenVma->dirtyPages, 1u);
    // A VMA that only the zero page was ever mapped into has nothing for fork() to copy: it is counted in the
    // original, where the walk of every entry takes the zero page for a page of the original's own, newer than the
    // fork. A page of its own from the read is copied like any other.
    const Vma* readAloneVma = vmaAt(touched.readAlone.page(0));
    ASSERT_NE(readAloneVma, nullptr);
    EXPECT_EQ(readAloneVma->residentPages, m_readMapsZeroPage && GetParam() == PagemapWalk::EveryEntry ? 0u : 1u);
    EXPECT_EQ(readAloneVma->dirtyPages, m_readMapsZeroPage ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Forced, PageCounterWalk, testing::Values(PagemapWalk::Scan, PagemapWalk::EveryEntry),
    [](const testing::TestParamInfo<PagemapWalk>& walk) { return testing::PrintToString(walk.param); });

// Each present page once, with whether it counts as dirty.
std::map<uint64_t, bool> pagesOf(const std::vector<PageRun>& runs)
{
    std::map<uint64_t, bool> pages;
    for (const PageRun& run : runs) {
        for (uint64_t page = run.start; page < run.end; page += pageSize())
            pages.emplace(page, run.dirty);
    }
    return pages;
}

TEST(PageCounter, BothWalksFindTheSamePagesOfAStoppedCopyAndDifferOnlyOnTheZeroPage)
{
    Touched touched;
    std::string failure;
    std::optional<KernelPages::FirstTouch> read = KernelPages::firstTouch(KernelPages::Touch::Read, failure);
    ASSERT_TRUE(read) << failure;
    StoppedCopy copy;
    ASSERT_TRUE(copy.stopped());
    std::string maps = ProcFiles::processPath(copy.pid(), "maps");
    UniqueFd pagemap(::open(ProcFiles::processPath(copy.pid(), "pagemap").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(pagemap.valid());
    std::optional<std::string> mapsText = ProcFiles::read(maps);
    ASSERT_TRUE(mapsText);
    // Every VMA but the terabytes a sanitizer reserves for its shadow, whose entries alone would keep a sanitized
    // walk of every entry busy for half a minute; this process's own pages of every kind lie elsewhere.
    constexpr uint64_t largestWalked = 1ull << 36;
    std::vector<Vma> vmas = ProcessMaps::parse(*mapsText);
    std::erase_if(vmas, [](const Vma& vma) { return vma.end - vma.start > largestWalked; });

    std::optional<std::vector<PageRun>> everyEntry = runsOf(vmas, pagemap.get(), maps, PagemapWalk::EveryEntry);
    ASSERT_TRUE(everyEntry);
    std::optional<std::vector<PageRun>> scan = runsOf(vmas, pagemap.get(), maps, PagemapWalk::Scan);
    const bool scanMissing = !scan && ProcessPagemap::scanMissing(errno);
    ASSERT_TRUE(scan || scanMissing);
    std::optional<std::vector<PageRun>> fastest = runsOf(vmas, pagemap.get(), maps, PagemapWalk::Fastest);
    ASSERT_TRUE(fastest);
    std::map<uint64_t, bool> byEntry = pagesOf(*everyEntry);
    EXPECT_TRUE(pagesOf(*fastest) == (scanMissing ? byEntry : pagesOf(*scan)))
        << "the fastest walk is the scan where there is one, else the walk of every entry";
    if (scanMissing)
        GTEST_SKIP() << "this kernel has no PAGEMAP_SCAN (Linux 6.7): there is only the walk of every entry";

    // Where they differ the scan saw the zero page, and the walk of every entry a page it cannot tell from the
    // process's own; the frame numbers, as root, say which page that is.
    std::map<uint64_t, bool> byScan = pagesOf(*scan);
    std::vector<uint64_t> toldApart;
    for (const auto& [page, dirty] : byScan) {
        auto other = byEntry.find(page);
        if (other == byEntry.end()) {
            ADD_FAILURE() << "only the scan finds 0x" << std::hex << page;
            continue;
        }
        if (other->second == dirty)
            continue;
        EXPECT_TRUE(other->second && !dirty) << "0x" << std::hex << page << " is dirty to the scan alone";
        toldApart.push_back(page);
    }
    for (const auto& [page, dirty] : byEntry)
        EXPECT_TRUE(byScan.contains(page)) << "only the walk of every entry finds 0x" << std::hex << page;
    EXPECT_TRUE(byScan.contains(addressOf(touched.readOnly))) << "the page only read";
    if (read->page == Page::OwnPage) {
        EXPECT_TRUE(toldApart.empty()) << "without the zero page there is nothing to tell apart";
        return;
    }
    EXPECT_NE(std::find(toldApart.begin(), toldApart.end(), addressOf(touched.readOnly)), toldApart.end())
        << "the page only read is the zero page";
    if (!read->frame)
        GTEST_SKIP() << "frame numbers are hidden without CAP_SYS_ADMIN: which pages were the zero page is unchecked";
    for (uint64_t page : toldApart) {
        std::optional<KernelPages::PagemapEntry> entry = KernelPages::entry(pagemap.get(), page);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->frame, read->frame) << "0x" << std::hex << page << " is not the zero page";
    }
}

} // namespace
} // namespace Zor::Linux
