// The helper's report survives its trip, and damaged bytes are refused rather than half read.
#include "CorpseReport.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>

namespace Zor::Linux {
namespace {

// Fills every part of a report with values that later tests compare or locate by byte offset.
// Changing the name, the path, a count or the first thread's extended state moves the offsets that
// DamagedBytesAreRefused computes by hand.
CorpseReport sampleReport()
{
    CorpseReport report;
    report.pauseNanoseconds = 1234567;
    report.cloneNanoseconds = 765432;
    report.freezeNanoseconds = 23456;
    report.corpsePid = 4321;
    CorpseThread thread;
    thread.tid = 77;
    thread.name = "worker";
    thread.state = 'S';
    thread.userTimeMicroseconds = 10000;
    thread.systemTimeMicroseconds = 20000;
    thread.registers.rsp = 0x7ffd00001000;
    thread.registers.rip = 0x401000;
    thread.extendedState = std::vector<uint8_t>(832, 0x5a);
    report.threads = { thread, thread };
    // The threads differ only in tid and extended state, so one report covers a filled state block
    // and an empty one, and a misread length in the first thread would spoil the second.
    report.threads[1].tid = 78;
    report.threads[1].extendedState.clear();
    Vma vma;
    vma.start = 0x400000;
    vma.end = 0x401000;
    // writable and shared stay false, so a decoder that mixed up two flag bits would show. These
    // three encode as 1 + 4 + 16 = 21, which the damage test looks for.
    vma.readable = vma.executable = vma.dontDump = true;
    vma.fileOffset = 0x2000;
    vma.inode = 99;
    vma.deviceMajor = 8;
    vma.deviceMinor = 1;
    vma.path = "/bin/x";
    vma.residentPages = 1;
    vma.dirtyPages = 1;
    report.vmas = { vma };
    // Two type and value pairs, the second being the zero pair that ends an auxiliary vector: four
    // words of eight bytes, which the damage test skips when it counts back from the end.
    report.auxv = { 3, 0x400040, 0, 0 };
    return report;
}

TEST(CorpseReport, ComesBackAsItWent)
{
    CorpseReport report = sampleReport();
    std::vector<uint8_t> bytes = report.encode();
    std::optional<CorpseReport> decoded = CorpseReport::decode(bytes.data(), bytes.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->pauseNanoseconds, report.pauseNanoseconds);
    EXPECT_EQ(decoded->cloneNanoseconds, report.cloneNanoseconds);
    EXPECT_EQ(decoded->freezeNanoseconds, report.freezeNanoseconds);
    EXPECT_EQ(decoded->corpsePid, report.corpsePid);
    // The sizes are asserted rather than expected, since the indexing below would run out of
    // bounds on a shorter vector.
    ASSERT_EQ(decoded->threads.size(), 2u);
    EXPECT_EQ(decoded->threads[1].tid, 78);
    EXPECT_EQ(decoded->threads[0].name, "worker");
    EXPECT_EQ(decoded->threads[0].state, 'S');
    EXPECT_EQ(decoded->threads[0].systemTimeMicroseconds, 20000u);
    EXPECT_EQ(decoded->threads[0].registers.rsp, 0x7ffd00001000u);
    EXPECT_EQ(decoded->threads[0].extendedState, report.threads[0].extendedState);
    EXPECT_TRUE(decoded->threads[1].extendedState.empty());
    ASSERT_EQ(decoded->vmas.size(), 1u);
    const Vma& vma = decoded->vmas[0];
    EXPECT_TRUE(vma.readable && vma.executable && vma.dontDump && !vma.writable && !vma.shared);
    EXPECT_EQ(vma.path, "/bin/x");
    EXPECT_EQ(vma.deviceMinor, 1u);
    EXPECT_EQ(decoded->auxv, report.auxv);

    // A capture of threads: its stack segments, and how long their copy held the threads.
    CorpseReport capture = sampleReport();
    capture.corpsePid = 0;
    capture.captureNanoseconds = 12345;
    // The first segment starts 0x80 below the sample rsp (0x7ffd00001000 - 0x80 = 0x7ffd00000f80)
    // and is whole, its length equal to what was wanted. The second is cut to 0x100000 of
    // 0x800000, and its offset 0x1080 is where the first one's bytes end.
    capture.stackSegments = { { 77, 0x7ffd00000f80, 0x1080, 0x1080, 0, StackSegment::Cut::None },
        { 78, 0x7f0000000000, 0x100000, 0x800000, 0x1080, StackSegment::Cut::ThreadBound } };
    bytes = capture.encode();
    decoded = CorpseReport::decode(bytes.data(), bytes.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->captureNanoseconds, 12345u);
    ASSERT_EQ(decoded->stackSegments.size(), 2u);
    const StackSegment& cut = decoded->stackSegments[1];
    EXPECT_EQ(cut.tid, 78);
    EXPECT_EQ(cut.address, 0x7f0000000000u);
    EXPECT_EQ(cut.length, 0x100000u);
    EXPECT_EQ(cut.wanted, 0x800000u);
    EXPECT_EQ(cut.offset, 0x1080u);
    EXPECT_EQ(cut.cut, StackSegment::Cut::ThreadBound);
    // A segment that holds more than its mapping had, or an unknown cut, is damage.
    for (size_t field : { size_t(4 + 8 + 7), size_t(4 + 8 + 8 + 8 + 8) }) {
        std::vector<uint8_t> damaged = bytes;
        // The last segment's record is the final 37 bytes of the encoding, so field counts from
        // its start. Field 19 is the top byte of the little-endian length, which becomes far
        // larger than wanted; field 36 is the cut itself.
        damaged[damaged.size() - (4 + 8 + 8 + 8 + 8 + 1) + field] = 0xff;
        EXPECT_FALSE(CorpseReport::decode(damaged.data(), damaged.size())) << "at " << field;
    }

    // A report that carries only an error, with no threads or VMAs, must decode too.
    CorpseReport failure;
    failure.error = { CorpseFailure::Timeout, 110, "thread 5 did not stop in time" };
    bytes = failure.encode();
    decoded = CorpseReport::decode(bytes.data(), bytes.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->error.failure, CorpseFailure::Timeout);
    EXPECT_EQ(decoded->error.errnoValue, 110);
    EXPECT_EQ(decoded->error.detail, "thread 5 did not stop in time");
}

TEST(CorpseReport, DamagedBytesAreRefused)
{
    std::vector<uint8_t> bytes = sampleReport().encode();
    // Every proper prefix is tried, the empty one included, so a cut inside any field or between
    // two records has to be noticed.
    for (size_t length = 0; length < bytes.size(); ++length)
        EXPECT_FALSE(CorpseReport::decode(bytes.data(), length)) << "cut to " << length;
    std::vector<uint8_t> longer = bytes;
    // One byte too many is refused as well: decoding has to end exactly at the last byte.
    longer.push_back(0);
    EXPECT_FALSE(CorpseReport::decode(longer.data(), longer.size()));
    std::vector<uint8_t> wrongMagic = bytes;
    wrongMagic[0] ^= 1;
    EXPECT_FALSE(CorpseReport::decode(wrongMagic.data(), wrongMagic.size()));
    // A length of extended state beyond the bytes left is refused before anything is reserved for it.
    std::vector<uint8_t> longState = bytes;
    // In order: magic, failure, errno, detail length (the detail is empty), four durations, corpse
    // pid, thread count, tid, name length, the six letters of "worker", state, two times and the
    // registers. With 216 bytes of registers that makes 303, an unaligned offset, hence the
    // memcpy.
    const size_t stateLengthAt = 4 + 4 + 4 + 4 + 8 + 8 + 8 + 8 + 4 + 4 + 4 + 4 + 6 + 1 + 8 + 8 + sizeof(user_regs_struct);
    uint32_t stateLength = 0;
    std::memcpy(&stateLength, longState.data() + stateLengthAt, sizeof stateLength);
    ASSERT_EQ(stateLength, 832u) << "the first thread's extended state is where this test looks";
    // The first value is the largest the field can hold; the second looks plausible, but the whole
    // report's size always exceeds what is left after this field.
    for (uint32_t length : { 0xffffffffu, uint32_t(bytes.size()) }) {
        std::memcpy(longState.data() + stateLengthAt, &length, sizeof length);
        EXPECT_FALSE(CorpseReport::decode(longState.data(), longState.size())) << length << " bytes of state";
    }
    std::vector<uint8_t> unknownFailure = bytes;
    // Byte 4 follows the four bytes of magic and is the low byte of the failure code.
    unknownFailure[4] = 0x7f;
    EXPECT_FALSE(CorpseReport::decode(unknownFailure.data(), unknownFailure.size()));
    // A flag of the last VMA that no helper writes: the bytes are not a report this build made.
    std::vector<uint8_t> unknownFlag = bytes;
    const size_t afterVmas = 4 + 4 * 8 + 4; // the auxiliary vector, and no stack segments
    // What follows the flags in a VMA's record: file offset, inode, device major and minor, path
    // length, path, resident and dirty pages, 50 bytes here. With the 40 of afterVmas, the flags
    // sit 91 bytes from the end.
    const size_t afterFlags = 8 + 8 + 4 + 4 + 4 + std::string("/bin/x").size() + 8 + 8;
    uint8_t& flags = unknownFlag[bytes.size() - afterVmas - afterFlags - 1];
    ASSERT_EQ(flags, 1 | 4 | 16) << "the VMA's flags are where this test looks";
    flags |= 0x40;
    EXPECT_FALSE(CorpseReport::decode(unknownFlag.data(), unknownFlag.size()));
}

// A high-water mark in kilobytes that never falls, so memory freed again before the second reading
// still counts.
long peakResidentKilobytes()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(CorpseReport, CountsTheBytesCannotHoldAreRefusedBeforeAnythingIsReserved)
{
    // A report of no threads and no VMAs, whose counts are then raised to their caps: were the records reserved
    // before they were read, 2^24 VMAs alone would take more than a gigabyte.
    CorpseReport empty;
    std::vector<uint8_t> bytes = empty.encode();
    // With no records between them, the four counts are the last 16 bytes: threads, VMAs,
    // auxiliary vector, stack segments.
    size_t threadCount = bytes.size() - 4 * sizeof(uint32_t);
    size_t vmaCount = bytes.size() - 3 * sizeof(uint32_t);
    size_t auxvCount = bytes.size() - 2 * sizeof(uint32_t);
    size_t segmentCount = bytes.size() - sizeof(uint32_t);
    // The untouched bytes decode, so each refusal below comes from the raised count alone.
    ASSERT_TRUE(CorpseReport::decode(bytes.data(), bytes.size()));

    struct Claim {
        size_t offset;
        uint32_t count;
    };
    long before = peakResidentKilobytes();
    // The last claim is a single VMA: a modest count must also be refused when no bytes follow to
    // hold its record.
    for (Claim claim : { Claim { threadCount, 1u << 22 }, Claim { vmaCount, 1u << 24 }, Claim { auxvCount, 1u << 12 },
             Claim { segmentCount, 1u << 24 }, Claim { vmaCount, 1 } }) {
        std::vector<uint8_t> claimed = bytes;
        std::memcpy(claimed.data() + claim.offset, &claim.count, sizeof(claim.count));
        EXPECT_FALSE(CorpseReport::decode(claimed.data(), claimed.size())) << claim.count << " at " << claim.offset;
    }
    EXPECT_LT(peakResidentKilobytes() - before, 64 * 1024) << "records were reserved before they were read";
}

} // namespace
} // namespace Zor::Linux
