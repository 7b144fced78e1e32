// The readers of the kernel's /proc text, on text as the kernel writes it, awkward names included.
#include "ProcFiles.h"

#include <gtest/gtest.h>

#include <sys/auxv.h>

namespace Zor::Linux {
namespace {

// Feeds fixed text in the formats of stat, status, smaps, maps and auxv to the ProcFiles parsers
// and checks the fields they return, so no result depends on a live process. Parsers of a single
// record return an empty optional when the text is incomplete, while those for mappings and the
// auxiliary vector return a list. The samples hold the cases that break simple splitting: names
// with spaces and parentheses, mappings without a path, and input that ends too early.
TEST(ProcFiles, StatTakesTheNameUpToTheLastParenthesis)
{
    // Stopping at the first parenthesis would give the name "a" and the state 'b'. The ticks are
    // fields 14 and 15 of the whole line, counted after the name is set aside.
    std::optional<TaskStat> stat
        = ProcFiles::parseStat("4242 (a) b (c)) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 17 0 0 20 0 1 0 99\n");
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->name, "a) b (c)");
    EXPECT_EQ(stat->state, 'S');
    EXPECT_EQ(stat->userTicks, 250u);
    EXPECT_EQ(stat->systemTicks, 17u);
}

TEST(ProcFiles, StatThatIsCutShortIsRejected)
{
    // In turn: no text, a name never closed, too few fields, and a state of two letters. The last
    // has enough numbers to reach the system ticks, so only its state is wrong.
    for (const char* text : { "", "4242 (name", "4242 (name) S 1 2 3", "4242 (name) SS 1 2 3 4 5 6 7 8 9 10 11 12" })
        EXPECT_FALSE(ProcFiles::parseStat(text)) << text;
}

TEST(ProcFiles, StatusGivesTheFieldsTheFreezeNeeds)
{
    // Tgid and Pid differ, as for a thread that is not the main one. The signal masks are
    // hexadecimal without a prefix, and signal n is bit n - 1, so 0x100 pending is signal 9.
    std::optional<TaskStatus> status = ProcFiles::parseStatus("Name:\tx\nTgid:\t10\nPid:\t11\nTracerPid:\t7\n"
                                                              "SigPnd:\t0000000000000100\nShdPnd:\t0000000000000002\n"
                                                              "SigBlk:\tfffffffe7ffbfeff\nSigCgt:\t0000000180004002\n"
                                                              "Seccomp:\t2\n");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->tgid, 10);
    EXPECT_EQ(status->tracerPid, 7);
    EXPECT_EQ(status->seccompMode, 2);
    EXPECT_EQ(status->pendingSignals, 0x100u);
    EXPECT_EQ(status->sharedPendingSignals, 0x2u);
    EXPECT_EQ(status->blockedSignals, 0xfffffffe7ffbfeffu);
    EXPECT_EQ(status->caughtSignals, 0x180004002u);
    // A text without the needed fields is rejected, not filled with defaults.
    EXPECT_FALSE(ProcFiles::parseStatus("Name:\tx\n"));
}

TEST(ProcFiles, SmapsGivesEveryMappingWithItsBackingAndItsDumpFlag)
{
    // A VmFlags line belongs to the mapping header above it, and the flag "dd" in it marks memory
    // left out of dumps.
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
    std::vector<CorpseVma> vmas = ProcFiles::parseSmaps(smaps);
    ASSERT_EQ(vmas.size(), 4u);
    EXPECT_EQ(vmas[0].start, 0x55d0c0a00000u);
    EXPECT_EQ(vmas[0].end, 0x55d0c0a02000u);
    EXPECT_TRUE(vmas[0].readable && vmas[0].executable && !vmas[0].writable && !vmas[0].shared);
    EXPECT_EQ(vmas[0].fileOffset, 0x1000u);
    // Device numbers are hexadecimal, like the addresses and the offset, but the inode is decimal.
    EXPECT_EQ(vmas[0].deviceMajor, 0xfdu);
    EXPECT_EQ(vmas[0].deviceMinor, 1u);
    EXPECT_EQ(vmas[0].inode, 1234567u);
    // The path runs to the end of the line, inner spaces included, and only the padding before it
    // is dropped.
    EXPECT_EQ(vmas[0].path, "/usr/bin/a b");
    EXPECT_FALSE(vmas[0].dontDump);
    EXPECT_TRUE(vmas[1].shared && vmas[1].writable);
    EXPECT_EQ(vmas[1].path, "/dev/shm/x (deleted)");
    EXPECT_TRUE(vmas[1].dontDump);
    EXPECT_FALSE(vmas[2].readable || vmas[2].writable || vmas[2].executable);
    // This header ends in a space after the inode, which must yield an empty path.
    EXPECT_EQ(vmas[2].path, "");
    EXPECT_TRUE(vmas[2].dontDump);
    EXPECT_EQ(vmas[3].path, "[stack]");
    EXPECT_FALSE(vmas[3].dontDump);
}

TEST(ProcFiles, FindsANamedMapping)
{
    const char* maps = "7f0000000000-7f0000002000 r--p 00000000 00:00 0 [vvar]\n"
                       "7f0000002000-7f0000004000 r-xp 00000000 00:00 0 [vdso]\n";
    std::optional<AddressRange> vdso = ProcFiles::findMapping(maps, "[vdso]");
    ASSERT_TRUE(vdso);
    // The range comes from the second line, so the name is matched and the first mapping is not
    // simply taken.
    EXPECT_EQ(vdso->start, 0x7f0000002000u);
    EXPECT_EQ(vdso->end, 0x7f0000004000u);
    EXPECT_FALSE(ProcFiles::findMapping(maps, "[stack]"));
}

TEST(ProcFiles, AuxvEndsAtItsNullEntryOrWhereTheBytesDo)
{
    uint64_t words[] = { AT_PHDR, 0x1000, AT_NULL, 0, AT_ENTRY, 0x2000 };
    std::string_view bytes(reinterpret_cast<const char*>(words), sizeof words);
    // The pair after AT_NULL is dropped, while the AT_NULL pair itself is kept.
    EXPECT_EQ(ProcFiles::parseAuxv(bytes), (std::vector<uint64_t> { AT_PHDR, 0x1000, AT_NULL, 0 }));
    // 24 bytes are three words: one full pair and an AT_NULL key without its value. The half pair
    // is dropped, so the result has no closing entry.
    EXPECT_EQ(ProcFiles::parseAuxv(bytes.substr(0, 24)), (std::vector<uint64_t> { AT_PHDR, 0x1000 }));
}

} // namespace
} // namespace Zor::Linux
