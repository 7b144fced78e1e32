// Page counts from the pagemap's runs, split among the VMAs they fall in; what the kernel's pagemap says of each
// kind of page; and counts taken from a fork()ed copy after the original ran on, as a snapshot takes them.
#include "PageCounter.h"

#include "ProcFiles.h"
#include "ProcessMaps.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Zor::Linux {
namespace {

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

// Private anonymous pages in a VMA of their own: a page without access on each side keeps the kernel from merging
// it with its neighbours.
uint8_t* isolatedPages(uint64_t pages)
{
    auto* reserved = static_cast<uint8_t*>(
        ::mmap(nullptr, (pages + 2) * pageSize(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (reserved == MAP_FAILED || ::mprotect(reserved + pageSize(), pages * pageSize(), PROT_READ | PROT_WRITE) != 0)
        std::abort();
    return reserved + pageSize();
}

void unmapIsolated(uint8_t* pages, uint64_t count)
{
    ::munmap(pages - pageSize(), (count + 2) * pageSize());
}

// Mappings of each kind, each with one page touched the way its name says, in this process.
struct Touched {
    uint8_t* written = nullptr;       // private anonymous, written
    uint8_t* readOnly = nullptr;      // private anonymous, only read: the zero page
    uint8_t* untouched = nullptr;     // private anonymous, never touched
    uint8_t* fileRead = nullptr;      // private file mapping, only read: the page cache's page
    uint8_t* sharedWritten = nullptr; // shared anonymous, written

    Touched()
    {
        uint64_t page = pageSize();
        uint8_t* anonymous = isolatedPages(3);
        written = anonymous;
        readOnly = anonymous + page;
        untouched = anonymous + 2 * page;
        written[0] = 1;
        volatile uint8_t read = readOnly[0];
        (void)read;
        UniqueFd file(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
        fileRead = static_cast<uint8_t*>(::mmap(nullptr, page, PROT_READ, MAP_PRIVATE, file.get(), 0));
        read = fileRead[0];
        sharedWritten = static_cast<uint8_t*>(
            ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        sharedWritten[0] = 1;
    }
    ~Touched()
    {
        unmapIsolated(written, 3);
        ::munmap(fileRead, pageSize());
        ::munmap(sharedWritten, pageSize());
    }
};

TEST(PageCounter, OnlyAnonymousPagesOfTheProcessItselfAreDirty)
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
        { "only read", touched.readOnly, 1, 0 },
        { "untouched", touched.untouched, 0, 0 },
        { "file page read", touched.fileRead, 1, 0 },
        { "shared page written", touched.sharedWritten, 1, 0 },
    };
    for (const Expected& expected : cases) {
        std::optional<std::vector<PresentRun>> runs = PageCounter::presentRuns(
            pagemap.get(), "/proc/self/maps", addressOf(expected.page), addressOf(expected.page) + pageSize());
        ASSERT_TRUE(runs) << expected.what;
        std::vector<Vma> vmas(1);
        vmas[0].start = addressOf(expected.page);
        vmas[0].end = vmas[0].start + pageSize();
        PageCounter::attribute(vmas, *runs);
        EXPECT_EQ(vmas[0].residentPages, expected.resident) << expected.what;
        EXPECT_EQ(vmas[0].dirtyPages, expected.dirty) << expected.what;
    }
}

TEST(PageCounter, CountsFromAForkedCopyHoldTheInstantOfTheFork)
{
    Touched touched;
    uint64_t page = pageSize();
    uint8_t* later = isolatedPages(4);
    later[0] = 1; // present at the fork; the others are written after it
    pid_t copy = ::fork();
    ASSERT_GE(copy, 0);
    if (copy == 0) {
        ::raise(SIGSTOP);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(copy, &status, WUNTRACED), copy);
    for (uint64_t index = 1; index < 4; ++index)
        later[index * page] = 1;

    std::string copyMaps = ProcFiles::processPath(copy, "maps");
    std::optional<std::string> maps = ProcFiles::read(copyMaps);
    ASSERT_TRUE(maps);
    std::vector<Vma> vmas = ProcessMaps::parse(*maps);
    UniqueFd copyPagemap(::open(ProcFiles::processPath(copy, "pagemap").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd ownPagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
    std::optional<std::vector<PresentRun>> present = PageCounter::allPresentRuns(copyPagemap.get(), copyMaps);
    bool counted = present && PageCounter::count(vmas, *present, ownPagemap.get(), "/proc/self/maps");
    ::kill(copy, SIGKILL);
    ::waitpid(copy, &status, 0);
    ASSERT_TRUE(counted);

    auto vmaAt = [&](const uint8_t* address) -> const Vma* {
        for (const Vma& vma : vmas) {
            if (vma.start <= addressOf(address) && addressOf(address) < vma.end)
                return &vma;
        }
        return nullptr;
    };
    const Vma* laterVma = vmaAt(later);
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
    EXPECT_EQ(anonymousVma->dirtyPages, 1u);
    unmapIsolated(later, 4);
}

} // namespace
} // namespace Zor::Linux
