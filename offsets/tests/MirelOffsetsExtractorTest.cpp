/*
 * Checks the built extractor executable and the table-reading executable, both as they lie on disk
 * and as they behave when run. The extractor's bytes are loaded once and shared; the reader
 * locates the table in them, and the file tests compare its values with the compiled catalogue and
 * its position with the ELF sections and segments. For refusals, a damaged copy is written to a
 * scratch directory and handed to the reading program, so the shared bytes stay intact.
 */
#include "ElfImage.h"
#include "OffsetsCatalog.h"
#include "OffsetsTableFormat.h"
#include "OffsetsTableReader.h"
#include "ProgramFile.h"
#include "ProgramRun.h"
#include "ScratchDirectory.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

namespace ZorOffsetsTest {
namespace {

using Zor::Testing::ProgramRun;
using Zor::Testing::ScratchDirectory;

using namespace Zor::OffsetsTableFormat;

const std::string extractorPath = ZOR_EXTRACTOR_PATH;
const std::string readerPath = ZOR_READER_PATH;

// The file is read on the first call and then kept. A failed load gives an empty vector rather
// than an error, so a test has to assert on the bytes, or on the table read from them, before it
// uses either.
const std::vector<std::byte>& extractorBytes()
{
    static const std::vector<std::byte> bytes = [] {
        const auto file = Zor::ProgramFile::load(extractorPath.c_str());
        return file ? *file : std::vector<std::byte>{};
    }();
    return bytes;
}

std::size_t expectedTableBytes()
{
    return tableBytes(Zor::OffsetsCatalog::entries().size());
}

TEST(MirelOffsetsExtractorFile, TableHoldsTheCompiledList)
{
    ASSERT_FALSE(extractorBytes().empty()) << "cannot read " << extractorPath;
    const auto table = Zor::OffsetsTableReader::read(extractorBytes());
    ASSERT_TRUE(table) << table.error().describe();

    const auto catalog = Zor::OffsetsCatalog::entries();
    ASSERT_EQ(table->values.size(), catalog.size());
    for (std::size_t i = 0; i < catalog.size(); ++i)
        EXPECT_EQ(table->values[i], catalog[i].value) << "entry " << i << ", " << catalog[i].name;
}

// Counted here at every byte offset, apart from the reader's own search.
TEST(MirelOffsetsExtractorFile, HeaderPairOccursOnce)
{
    const auto& bytes = extractorBytes();
    ASSERT_FALSE(bytes.empty());
    std::byte pattern[headerBytes];
    // The words are laid down lowest byte first, so the search does not depend on the host's byte
    // order: shifting by 8 * i and narrowing to a byte keeps byte i of the marker.
    for (std::size_t i = 0; i < wordSize; ++i) {
        pattern[i] = static_cast<std::byte>(headerMarker0 >> (8 * i));
        pattern[wordSize + i] = static_cast<std::byte>(headerMarker1 >> (8 * i));
    }
    std::size_t occurrences = 0;
    // Adding to the offset instead of subtracting from the size keeps the bound right for a file
    // shorter than a header, where an unsigned subtraction would wrap.
    for (std::size_t offset = 0; offset + headerBytes <= bytes.size(); ++offset)
        occurrences += std::memcmp(bytes.data() + offset, pattern, headerBytes) == 0;
    EXPECT_EQ(occurrences, 1u);
}

TEST(MirelOffsetsExtractorFile, TableLiesAlignedInReadOnlyData)
{
    const auto table = Zor::OffsetsTableReader::read(extractorBytes());
    ASSERT_TRUE(table);
    const auto image = ElfImage::parse(extractorBytes());
    ASSERT_TRUE(image);

    const auto section = image->sectionHoldingOffset(table->fileOffset);
    ASSERT_TRUE(section);
    EXPECT_EQ(section->name, ".rodata");
    const Elf64_Shdr& header = section->header;
    // The section was found by the table's first byte, which says nothing about its last one, so
    // the end is checked against the section's size too.
    EXPECT_LE(table->fileOffset - header.sh_offset + expectedTableBytes(), header.sh_size) << "runs past the section";
    EXPECT_EQ(header.sh_flags & (SHF_ALLOC | SHF_WRITE | SHF_EXECINSTR), std::uint64_t{SHF_ALLOC});

    // A byte keeps its distance from the section's start when loaded: with a section at file
    // offset 0x2000 and address 0x3000, a table at offset 0x2040 gets address 0x3040.
    const std::uint64_t address = header.sh_addr + (table->fileOffset - header.sh_offset);
    EXPECT_EQ(address % tableAlignment, 0u);
    EXPECT_EQ(table->fileOffset % tableAlignment, 0u);
    // Memory protection at run time comes from the load segment, not from the section flags, so it
    // needs its own check.
    const auto segment = image->loadSegmentHolding(address);
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->p_flags, std::uint32_t{PF_R}) << "the segment is writable or executable";
}

TEST(MirelOffsetsExtractorFile, PositionIndependentAndNeedsOnlyTheCLibrary)
{
    const auto image = ElfImage::parse(extractorBytes());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->type(), ET_DYN);
    // Shared libraries are ET_DYN too; the PIE flag tells an executable apart. Without a
    // DT_FLAGS_1 entry the value falls back to 0 and the check fails.
    EXPECT_NE(image->dynamicValue(DT_FLAGS_1).value_or(0) & DF_1_PIE, 0u);
    ASSERT_EQ(image->neededLibraries().size(), 1u) << "first: " << image->neededLibraries().front();
    EXPECT_EQ(image->neededLibraries().front().rfind("libc.so", 0), 0u) << image->neededLibraries().front();
}

TEST(MirelOffsetsExtractorProgram, PrintsTheTableAddressOnOneLine)
{
    const auto table = Zor::OffsetsTableReader::read(extractorBytes());
    ASSERT_TRUE(table);
    const auto image = ElfImage::parse(extractorBytes());
    ASSERT_TRUE(image);
    const auto rodata = image->sectionHoldingOffset(table->fileOffset);
    ASSERT_TRUE(rodata);
    const std::uint64_t fileAddress = rodata->header.sh_addr + (table->fileOffset - rodata->header.sh_offset);
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));

    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"ignored", "--help"}}) {
        const ProgramRun run = ProgramRun::of(extractorPath, arguments);
        ASSERT_TRUE(run.started);
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        // One line: "0x", lower-case hexadecimal digits, the newline.
        const bool oneAddressLine = run.out.size() > 3 && run.out.starts_with("0x") && run.out.back() == '\n'
            && run.out.find_first_not_of("0123456789abcdef", 2) == run.out.size() - 1;
        // Stops before std::stoull, which would throw on text without digits. For 0x5a40 and a
        // newline, the first character after the prefix that is no digit is at index 6, the last
        // of 7.
        ASSERT_TRUE(oneAddressLine) << run.out;
        // Loaded anywhere, but only ever moved by whole pages: the printed address is the table's.
        const std::uint64_t address = std::stoull(run.out, nullptr, 16);
        EXPECT_EQ(address % tableAlignment, 0u);
        // With 4096-byte pages, a file address of 0x3040 printed as 0x555555557040 leaves
        // 0x555555554000, a whole number of pages, and passes; an address off by 8 would leave a
        // remainder.
        EXPECT_EQ((address - fileAddress) % page, 0u) << std::hex << address << " vs " << fileAddress;
    }
}

TEST(ReadOffsetsTableProgram, NamesEveryQuantity)
{
    std::string expected;
    for (const auto& entry : Zor::OffsetsCatalog::entries())
        expected += std::string(entry.name) + " " + std::to_string(entry.value) + "\n";

    const ProgramRun run = ProgramRun::of(readerPath, {extractorPath});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, expected);
}

// A table whose file ends right after an entry is whole by its framing, only shorter than the list: values, no names.
TEST(ReadOffsetsTableProgram, TableEndingAtAnEntryIsReadWithoutNames)
{
    const auto table = Zor::OffsetsTableReader::read(extractorBytes());
    ASSERT_TRUE(table);
    const ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    const std::size_t kept = 3;
    // Keeping three entries leaves 88 bytes from the table's start, 16 for the header and 24 for
    // each entry, so the cut falls between entries and nothing looks truncated.
    ASSERT_TRUE(scratch.write("shorter", std::span(extractorBytes()).first(table->fileOffset + tableBytes(kept))));

    const ProgramRun run = ProgramRun::of(readerPath, {(scratch.path() / "shorter").string()});
    EXPECT_EQ(run.status, 0);
    std::string expected;
    for (std::size_t i = 0; i < kept; ++i)
        expected += std::to_string(table->values[i]) + "\n";
    EXPECT_EQ(run.out, expected);
}

// Makes a damaged copy of the program file from its bytes and where its table lies.
using Doctoring = std::function<std::vector<std::byte>(std::vector<std::byte> bytes, std::size_t table, std::size_t size)>;

struct RefusalCase {
    const char* name;
    Doctoring doctor;
    const char* reason; // part of the one error line
};

// Names the case, not its bytes, in test listings.
void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

std::vector<std::byte> cutAt(std::vector<std::byte> bytes, std::size_t length)
{
    bytes.resize(length);
    return bytes;
}

// Puts the padding, as zero bytes, and then a second copy of the table after the end, so the first
// table keeps its offset.
std::vector<std::byte> appended(std::vector<std::byte> bytes, std::size_t padding, std::size_t table, std::size_t size)
{
    bytes.resize(bytes.size() + padding);
    // The copy needs storage of its own, as inserting a vector's own elements into it through
    // iterators is undefined.
    const std::vector<std::byte> copy(bytes.begin() + static_cast<std::ptrdiff_t>(table),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(table + size));
    bytes.insert(bytes.end(), copy.begin(), copy.end());
    return bytes;
}

class ReadOffsetsTableRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(ReadOffsetsTableRefusal, SaysWhyOnOneLine)
{
    const auto table = Zor::OffsetsTableReader::read(extractorBytes());
    ASSERT_TRUE(table);
    const ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    const std::vector<std::byte> damaged = GetParam().doctor(extractorBytes(), table->fileOffset, expectedTableBytes());
    ASSERT_TRUE(scratch.write("damaged", damaged));
    const std::string path = (scratch.path() / "damaged").string();

    const ProgramRun run = ProgramRun::of(readerPath, {path});
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(run.exited) << "ended by a signal";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("readOffsetsTable: " + path + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(GetParam().reason), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
}

// The late cuts count back from the table's end: 12 bytes short leaves half of the last entry's
// second marker, 3 short leaves five bytes of its value. For the copies, a file of 1000 bytes gets
// 8 bytes of padding, so the copy starts at 1008, a multiple of 16, or 9 bytes, so it starts at
// 1009, which a search stepping by words would miss.
INSTANTIATE_TEST_SUITE_P(DamagedTables, ReadOffsetsTableRefusal, testing::Values(
    RefusalCase{"CutInsideHeader", [](auto bytes, auto table, auto) { return cutAt(bytes, table + 8); },
                "occurs nowhere"},
    RefusalCase{"CutInsideFirstEntry",
                [](auto bytes, auto table, auto) { return cutAt(bytes, table + headerBytes + 5); }, "cut short"},
    RefusalCase{"CutInsideLastSecondMarker",
                [](auto bytes, auto table, auto size) { return cutAt(bytes, table + size - 12); }, "cut short"},
    RefusalCase{"CutInsideLastValue", [](auto bytes, auto table, auto size) { return cutAt(bytes, table + size - 3); },
                "cut short"},
    RefusalCase{"TableCopiedAligned",
                [](auto bytes, auto table, auto size) { return appended(bytes, (16 - bytes.size() % 16) % 16, table, size); },
                "more than once"},
    RefusalCase{"TableCopiedUnaligned",
                [](auto bytes, auto table, auto size) { return appended(bytes, 16 - bytes.size() % 16 + 1, table, size); },
                "more than once"},
    RefusalCase{"SecondMarkerOverwritten",
                [](auto bytes, auto table, auto) {
                    // Skipping the header, five entries and one word lands on the second marker of
                    // the sixth entry, 144 bytes into the table, so the list must have at least
                    // six entries.
                    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(table + headerBytes + 5 * entryBytes + wordSize),
                                wordSize, std::byte{0});
                    return bytes;
                },
                "lacks its second marker"},
    RefusalCase{"HeaderErased",
                [](auto bytes, auto table, auto) {
                    // Changing one byte is enough, because a header has to match whole; the case
                    // needs that byte to be nonzero at first.
                    bytes[table] = std::byte{0};
                    return bytes;
                },
                "occurs nowhere"}),
    [](const testing::TestParamInfo<RefusalCase>& param) { return std::string(param.param.name); });

TEST(ReadOffsetsTableProgram, RefusesWhatIsNoFile)
{
    const ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string error;
    };
    // A wrong argument count gives status 2 and the usage line; a path that cannot be read gives 1
    // and is named in the message. The scratch directory exists, so it is refused for its kind,
    // not for being absent.
    const Case cases[] = {
        {{}, 2, "usage: readOffsetsTable FILE\n"},
        {{"a", "b"}, 2, "usage: readOffsetsTable FILE\n"},
        {{(scratch.path() / "absent").string()},
         1, "readOffsetsTable: " + (scratch.path() / "absent").string() + ": cannot open: No such file or directory\n"},
        {{scratch.path().string()}, 1, "readOffsetsTable: " + scratch.path().string() + ": not a regular file\n"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = ProgramRun::of(readerPath, c.arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.error);
    }
}

} // namespace
} // namespace ZorOffsetsTest
