// The maps and smaps reader, on text as the kernel writes it, and on our own address space.
#include "ProcFiles.h"
#include "ProcessMaps.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

namespace Zor::Linux {
namespace {

// Checks the parser on fixed text first, then the two look-ups, by path and by address, that work
// on the same text without a parsed list. The fixed samples hold the awkward forms: blanks in a
// path, a deleted file, no path, and lines that only resemble a mapping. The last test makes a
// real mapping and finds it again in the text the kernel gives.
TEST(ProcessMaps, SmapsGivesEveryMappingWithItsBackingAndItsDumpFlag)
{
    const char* smaps = "55d0c0a00000-55d0c0a02000 r-xp 00001000 fd:01 1234567                    /usr/bin/a b\n"
                        "Size:                  8 kB\n"
                        "VmFlags: rd ex mr mw me sd\n"
                        "7f0000000000-7f0000003000 rw-s 00000000 00:05 99   /dev/shm/x (deleted)\n"
                        "Rss:                   4 kB\n"
                        "VmFlags: rd wr sh mr mw me ms dd sd\n"
                        "7f0000004000-7f0000005000 ---p 00000000 00:00 0 \n"
                        "VmFlags: mr mw me dd\n"
                        "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0                          [stack]\n"
                        "VmFlags: rd wr mr mw me gd ac\n";
    // Ten lines give four mappings: the Size, Rss and VmFlags lines open none, and a VmFlags line
    // belongs to the mapping above it.
    std::vector<Vma> vmas = ProcessMaps::parse(smaps);
    ASSERT_EQ(vmas.size(), 4u);
    EXPECT_EQ(vmas[0].start, 0x55d0c0a00000u);
    EXPECT_EQ(vmas[0].end, 0x55d0c0a02000u);
    EXPECT_TRUE(vmas[0].readable && vmas[0].executable && !vmas[0].writable && !vmas[0].shared);
    EXPECT_EQ(vmas[0].fileOffset, 0x1000u);
    // Device numbers are hexadecimal, so fd is 253, while the inode after them is decimal.
    EXPECT_EQ(vmas[0].deviceMajor, 0xfdu);
    EXPECT_EQ(vmas[0].deviceMinor, 1u);
    EXPECT_EQ(vmas[0].inode, 1234567u);
    EXPECT_EQ(vmas[0].path, "/usr/bin/a b");
    EXPECT_FALSE(vmas[0].dontDump);
    EXPECT_TRUE(vmas[1].shared && vmas[1].writable);
    // The suffix stays in the path, for the text alone cannot tell a deleted file from one whose
    // name ends that way.
    EXPECT_EQ(vmas[1].path, "/dev/shm/x (deleted)");
    // The flag comes from "dd" in VmFlags, which the kernel shows after MADV_DONTDUMP.
    EXPECT_TRUE(vmas[1].dontDump);
    EXPECT_FALSE(vmas[2].readable || vmas[2].writable || vmas[2].executable);
    EXPECT_EQ(vmas[2].path, "");
    EXPECT_TRUE(vmas[2].dontDump);
    EXPECT_EQ(vmas[3].path, "[stack]");
    EXPECT_FALSE(vmas[3].dontDump);
}

TEST(ProcessMaps, LinesThatAreNotAMappingAreNotOne)
{
    // In order: an empty line, a range alone, an end below its start, an empty range, five
    // permission letters, an offset that is not hexadecimal, a device without its colon, an inode
    // that is no number, and an attribute line of smaps.
    for (const char* line : { "", "7f00-7f10", "7f10-7f00 r--p 00000000 00:00 0", "7f00-7f00 r--p 00000000 00:00 0",
             "7f00-7f10 r--pp 00000000 00:00 0", "7f00-7f10 r--p 0000000g 00:00 0", "7f00-7f10 r--p 00000000 0000 0",
             "7f00-7f10 r--p 00000000 00:00 x", "Size:                  8 kB" })
        EXPECT_FALSE(ProcessMaps::parseMapping(line)) << line;
}

TEST(ProcessMaps, FindsANamedMappingAndTheOneAtOrAboveAnAddress)
{
    const char* maps = "7f0000000000-7f0000002000 r--p 00000000 00:00 0 [vvar]\n"
                       "7f0000002000-7f0000004000 r-xp 00000000 00:00 0 [vdso]\n"
                       "7f0000008000-7f0000009000 rw-p 00000000 00:00 0\n";
    std::optional<Vma> vdso = ProcessMaps::find(maps, "[vdso]");
    ASSERT_TRUE(vdso);
    EXPECT_EQ(vdso->start, 0x7f0000002000u);
    EXPECT_EQ(vdso->end, 0x7f0000004000u);
    EXPECT_FALSE(ProcessMaps::find(maps, "[stack]"));

    // A mapping's end is exclusive: 0x7f0000001fff is the last byte of [vvar], and 0x7f0000002000
    // already belongs to [vdso]. At 0x7f0000009000, the end of the last mapping, nothing is left.
    // No mapping in the sample starts at 0, so 0 can stand for none.
    struct Case {
        uint64_t address;
        uint64_t expectedStart; // 0: none
    } cases[] = {
        { 0, 0x7f0000000000 },
        { 0x7f0000001fff, 0x7f0000000000 },
        { 0x7f0000002000, 0x7f0000002000 },
        { 0x7f0000005000, 0x7f0000008000 }, // in a hole: the next one up
        { 0x7f0000009000, 0 },
    };
    for (const Case& row : cases) {
        std::optional<Vma> found = ProcessMaps::firstEndingAbove(maps, row.address);
        EXPECT_EQ(found ? found->start : 0, row.expectedStart) << std::hex << row.address;
    }
}

TEST(ProcessMaps, OfThisProcessShowsAMappingWeMade)
{
    void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    // The text is a snapshot taken while the page is mapped, so the page can be unmapped before
    // the assertions, and a failed one does not leak it.
    std::optional<std::string> maps = ProcFiles::read("/proc/self/maps");
    ASSERT_TRUE(maps);
    std::optional<Vma> vma = ProcessMaps::firstEndingAbove(*maps, reinterpret_cast<uintptr_t>(page));
    ::munmap(page, 4096);
    ASSERT_TRUE(vma);
    // Not an equality: the kernel may merge the page with a neighbouring anonymous mapping of the
    // same permissions, which then starts lower.
    EXPECT_LE(vma->start, reinterpret_cast<uintptr_t>(page));
    EXPECT_TRUE(vma->readable && !vma->writable && !vma->executable && !vma->shared);
}

} // namespace
} // namespace Zor::Linux
