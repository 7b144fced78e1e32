// ElfImage against images laid out in this process's own pages and read back through a snapshot of it.

#include "FakeElfImage.h"
#include "HostileElfImage.h"
#include "OwnSnapshot.h"

#include "corpse/BudgetedMemory.h"
#include "corpse/ElfImage.h"
#include "corpse/SymbolLimits.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using Zor::Corpse::Address;
using Zor::Corpse::Memory;
using Zor::Corpse::ReadBudget;
using BudgetedMemory = Zor::Corpse::BudgetedMemory<Memory>;
using ElfImage = Zor::Corpse::ElfImage<Memory>;
using Zor::Corpse::SymbolLimits::readBudgetPagesPerImage;

// Set by or-ing it onto a version index: 2 | hiddenVersion is 0x8002, version 2 as a definition
// that a look-up without a version must not take.
constexpr uint16_t hiddenVersion = 0x8000;

// The symbols that the tests with a FakeElfImage lay out. Fields left out take FakeSymbol's
// defaults: a global function of default visibility in section 1, with version entry 1. Names and
// values must stay in step with the expectations table below, and several tests count on
// "function" lying at 0x100.
std::vector<FakeSymbol> everyKind()
{
    // The values differ from one defined symbol to the next, so an answer taken from the wrong
    // entry shows up as a wrong address. The two "versioned" entries are told apart by this alone:
    // 0x200 for the hidden one, 0x300 for the default.
    return {
        { .name = "first", .value = 0x10 },
        { .name = "function", .value = 0x100 },
        { .name = "weakData", .type = STT_OBJECT, .binding = STB_WEAK, .value = 0x110 },
        { .name = "protectedNoType", .type = STT_NOTYPE, .visibility = STV_PROTECTED, .value = 0x120 },
        { .name = "common", .type = STT_COMMON, .value = 0x130 },
        { .name = "local", .binding = STB_LOCAL, .value = 0x140 },
        { .name = "unique", .type = STT_OBJECT, .binding = STB_GNU_UNIQUE, .value = 0x144 },
        { .name = "processorBinding", .binding = STB_LOPROC, .value = 0x148 },
        { .name = "hidden", .type = STT_OBJECT, .visibility = STV_HIDDEN, .value = 0x150 },
        { .name = "internal", .visibility = STV_INTERNAL, .value = 0x160 },
        { .name = "undefined", .section = SHN_UNDEF },
        { .name = "valueZero", .value = 0 },
        { .name = "section", .type = STT_SECTION, .value = 0x180 },
        { .name = "threadLocal", .type = STT_TLS, .value = 0x20 },
        { .name = "indirect", .type = STT_GNU_IFUNC, .value = 0x190 },
        { .name = "absolute", .type = STT_OBJECT, .section = SHN_ABS, .value = 0x1234 },
        // The hidden old version comes first: an unversioned look-up must pass it for the default.
        { .name = "versioned", .value = 0x200, .version = 2 | hiddenVersion },
        { .name = "versioned", .value = 0x300, .version = 3 },
        { .name = "onlyOldVersion", .value = 0x400, .version = 2 | hiddenVersion },
        { .name = "unversionedEntry", .value = 0x410, .version = 0 },
        // The hidden bit means nothing on an unversioned definition.
        { .name = "globalMarkedHidden", .value = 0x420, .version = 1 | hiddenVersion },
        // Undefined here, but with a canonical address in this image, as a program that is not
        // position-independent gives a function whose address it takes.
        { .name = "canonical", .section = SHN_UNDEF, .value = 0x430 },
    };
}

// What the image says about a name: defined at an offset from the load bias or at an absolute address, defined
// with no usable address, or not defined here.
struct Expectation {
    const char* name;
    // NoAddress and NotDefined stand for different results of a look-up: an optional that holds a
    // null Address, and an empty optional. A thread-local or indirect symbol ends a search by name
    // though it has no address to give, while a local or hidden one counts as not there.
    enum { Offset, Absolute, NoAddress, NotDefined } outcome;
    // Read for Offset and Absolute only. The rows of the other two outcomes leave it at 0.
    uint64_t value = 0;
};

// One row for each distinct name in everyKind(), then three names the image lacks. "functio" and
// "functionX" are one letter shorter and one longer than "function", so a comparison that stops at
// the end of either string would wrongly match them.
const Expectation expectations[] {
    { "first", Expectation::Offset, 0x10 },
    { "function", Expectation::Offset, 0x100 },
    { "weakData", Expectation::Offset, 0x110 },
    { "protectedNoType", Expectation::Offset, 0x120 },
    { "common", Expectation::Offset, 0x130 },
    { "local", Expectation::NotDefined },
    { "unique", Expectation::Offset, 0x144 },
    { "processorBinding", Expectation::NotDefined },
    { "hidden", Expectation::NotDefined },
    { "internal", Expectation::NotDefined },
    { "undefined", Expectation::NotDefined },
    { "valueZero", Expectation::NotDefined },
    { "section", Expectation::NotDefined },
    { "threadLocal", Expectation::NoAddress },
    { "indirect", Expectation::NoAddress },
    { "absolute", Expectation::Absolute, 0x1234 },
    { "versioned", Expectation::Offset, 0x300 },
    { "onlyOldVersion", Expectation::NotDefined },
    { "unversionedEntry", Expectation::Offset, 0x410 },
    { "globalMarkedHidden", Expectation::Offset, 0x420 },
    { "canonical", Expectation::Offset, 0x430 },
    { "nowhere", Expectation::NotDefined },
    { "functio", Expectation::NotDefined },
    { "functionX", Expectation::NotDefined },
};

// Runs one look-up with a budget and an ElfImage of its own, so that no call is paid for, or
// helped, by what an earlier one read. The result keeps three cases apart: an address, a null
// address for a symbol that has none to give, and nullopt for a name the image does not define.
std::optional<Address> lookUp(OwnSnapshot& own, Address loadBias, Address dynamicSection, const std::string& name,
    uint64_t pages = readBudgetPagesPerImage)
{
    // The budget is declared before the memory that draws on it, and so outlives it.
    ReadBudget budget { pages };
    BudgetedMemory memory(own.memory(), budget);
    return ElfImage(memory, loadBias, dynamicSection).lookUp(name);
}

class ElfImageLayouts : public testing::TestWithParam<FakeElfLayout> { };

// One image and one snapshot serve all the rows. The image is laid out before the snapshot is
// taken, since the look-ups read it through the snapshot.
TEST_P(ElfImageLayouts, EachKindOfSymbolAsDlsymTakesIt)
{
    FakeElfImage image(everyKind(), GetParam());
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    for (const Expectation& expected : expectations) {
        SCOPED_TRACE(expected.name);
        auto found = lookUp(own, image.loadBias(), image.dynamicSection(), expected.name);
        switch (expected.outcome) {
        case Expectation::Offset:
            // The comparison holds only if the optional has a value, so a name not found fails
            // here too. For "versioned" the address must be the load bias plus 0x300; plus 0x200
            // would mean that the hidden version was taken.
            EXPECT_EQ(found, image.loadBias() + expected.value);
            break;
        case Expectation::Absolute:
            // The load bias is not added to a symbol in SHN_ABS: "absolute" stays 0x1234 wherever
            // the image lies.
            EXPECT_EQ(found, Address(expected.value));
            break;
        case Expectation::NoAddress:
            // A null address inside the optional, which is not equal to the nullopt expected
            // below.
            EXPECT_EQ(found, Address());
            break;
        case Expectation::NotDefined:
            EXPECT_EQ(found, std::nullopt);
            break;
        }
    }
    EXPECT_EQ(own.memory().regionCount(), 0u) << "the look-up leaves no mapping behind";
}

// Both kinds of hash table, each with the dynamic section's pointers already moved by the load
// bias and with them as linked. The same expectations must hold for all four.
INSTANTIATE_TEST_SUITE_P(Layouts, ElfImageLayouts,
    testing::Values(FakeElfLayout { FakeElfLayout::Hash::Gnu, true }, FakeElfLayout { FakeElfLayout::Hash::Gnu, false },
        FakeElfLayout { FakeElfLayout::Hash::Sysv, true }, FakeElfLayout { FakeElfLayout::Hash::Sysv, false }),
    [](const testing::TestParamInfo<FakeElfLayout>& row) {
        // Gives names such as GnuRelocated and SysvAsLinked. GoogleTest needs them to be unique
        // and free of spaces and punctuation.
        return std::string(row.param.hash == FakeElfLayout::Hash::Gnu ? "Gnu" : "Sysv") + (row.param.relocated ? "Relocated" : "AsLinked");
    });

// One way to spoil an otherwise good image. The name becomes the test's name, hash picks the table
// to lay out, and apply changes the finished image before the snapshot is taken.
struct Damage {
    const char* name;
    FakeElfLayout::Hash hash;
    std::function<void(FakeElfImage&)> apply;
};

class ElfImageDamage : public testing::TestWithParam<Damage> { };

// "function" resolves in the undamaged image, so nullopt for it is the work of the damage.
// "nowhere" is asked as well because a name with no match keeps the walk going to whatever ends
// it; a walk that never ended would hang the test.
TEST_P(ElfImageDamage, ImageDefinesNothingAndTheLookUpEnds)
{
    FakeElfImage image(everyKind(), { GetParam().hash, true });
    GetParam().apply(image);
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    EXPECT_EQ(lookUp(own, image.loadBias(), image.dynamicSection(), "function"), std::nullopt);
    EXPECT_EQ(lookUp(own, image.loadBias(), image.dynamicSection(), "nowhere"), std::nullopt);
}

// The offset counts bytes from the image's first page, and the word is 32 bits wide, as the header
// fields, buckets and chain slots of both hash tables are.
void putWord(FakeElfImage& image, size_t offset, uint32_t word)
{
    image.pages().put(offset, word);
}

// Four 32-bit header words come before the Bloom filter: bucket count, symbol offset, Bloom word
// count and shift, at hashOffset + 0, 4, 8 and 12. With two 8-byte Bloom words and three buckets,
// the filter is at 0x210, the buckets at 0x220 and the chain at 0x22c.
constexpr size_t gnuBloom = FakeElfImage::hashOffset + 16;
constexpr size_t gnuBuckets = gnuBloom + FakeElfImage::bloomWords * 8;
constexpr size_t gnuChain = gnuBuckets + FakeElfImage::bucketCount * 4;
// The SysV header is two words, the bucket count and the chain count. The buckets are thus at
// 0x208 and the chain slots, after three buckets, at 0x214.
constexpr size_t sysvBuckets = FakeElfImage::hashOffset + 8;
constexpr size_t sysvChain = sysvBuckets + FakeElfImage::bucketCount * 4;
constexpr auto gnu = FakeElfLayout::Hash::Gnu;
constexpr auto sysv = FakeElfLayout::Hash::Sysv;

INSTANTIATE_TEST_SUITE_P(Damages, ElfImageDamage,
    testing::Values(
        Damage { "noDynamicSection", gnu, [](FakeElfImage& image) { image.moveDynamicSection(FakeElfImage::holeOffset); } },
        Damage { "misalignedDynamicSection", gnu, [](FakeElfImage& image) { image.moveDynamicSection(4); } },
        Damage { "dynamicSectionRunsIntoAHole", gnu,
            [](FakeElfImage& image) {
                // Fills 0x1c00 up to the hole at 0x2000 with 64 entries of 16 bytes, none of them
                // DT_NULL. A reader looking for the terminator therefore meets the hole first.
                for (size_t offset = FakeElfImage::spareOffset; offset < FakeElfImage::holeOffset; offset += sizeof(Elf64_Dyn))
                    image.pages().put(offset, Elf64_Dyn { DT_NEEDED, { 1 } });
                image.moveDynamicSection(FakeElfImage::spareOffset);
            } },
        Damage { "symbolEntrySize", gnu, [](FakeElfImage& image) { image.setDynamicEntry(DT_SYMENT, 16); } },
        Damage { "noSymbolTable", gnu, [](FakeElfImage& image) { image.removeDynamicEntry(DT_SYMTAB); } },
        Damage { "noStringTable", gnu, [](FakeElfImage& image) { image.removeDynamicEntry(DT_STRTAB); } },
        Damage { "noStringTableSize", gnu, [](FakeElfImage& image) { image.removeDynamicEntry(DT_STRSZ); } },
        Damage { "noHashTable", gnu, [](FakeElfImage& image) { image.removeDynamicEntry(DT_GNU_HASH); } },
        Damage { "stringsOutsideTheirTable", gnu, [](FakeElfImage& image) { image.setDynamicEntry(DT_STRSZ, 4); } },
        Damage { "symbolTableInAHole", gnu,
            [](FakeElfImage& image) { image.setDynamicEntry(DT_SYMTAB, image.pointerTo(FakeElfImage::holeOffset)); } },
        Damage { "misalignedSymbolTable", gnu,
            [](FakeElfImage& image) { image.setDynamicEntry(DT_SYMTAB, image.pointerTo(FakeElfImage::symbolsOffset + 4)); } },
        Damage { "tablePointerWraps", gnu, [](FakeElfImage& image) { image.setDynamicEntry(DT_GNU_HASH, ~0ull - 7); } },
        Damage { "gnuNoBuckets", gnu, [](FakeElfImage& image) { putWord(image, FakeElfImage::hashOffset, 0); } },
        Damage { "gnuTooManyBuckets", gnu, [](FakeElfImage& image) { putWord(image, FakeElfImage::hashOffset, ElfImage::maximumBucketCount + 1); } },
        Damage { "gnuSymbolOffsetOverLimit", gnu, [](FakeElfImage& image) { putWord(image, FakeElfImage::hashOffset + 4, ElfImage::maximumSymbolCount + 1); } },
        Damage { "gnuNoBloom", gnu, [](FakeElfImage& image) { putWord(image, FakeElfImage::hashOffset + 8, 0); } },
        Damage { "gnuBloomOverLimit", gnu, [](FakeElfImage& image) { putWord(image, FakeElfImage::hashOffset + 8, ElfImage::maximumBloomWords + 1); } },
        Damage { "gnuBloomShiftOfAWord", gnu, [](FakeElfImage& image) { putWord(image, FakeElfImage::hashOffset + 12, 64); } },
        Damage { "gnuBloomShiftOfTheHash", gnu, [](FakeElfImage& image) { putWord(image, FakeElfImage::hashOffset + 12, 32); } },
        Damage { "gnuBucketsBelowSymbolOffset", gnu, [](FakeElfImage& image) { putWord(image, FakeElfImage::hashOffset + 4, 40); } },
        Damage { "gnuChainsWithoutEnd", gnu,
            [](FakeElfImage& image) {
                // Every word even and matching no name: the walk reads on through the tables behind the chain.
                for (size_t offset = gnuChain; offset < FakeElfImage::symbolsOffset; offset += 4)
                    putWord(image, offset, 2);
            } },
        Damage { "sysvNoBuckets", sysv, [](FakeElfImage& image) { putWord(image, FakeElfImage::hashOffset, 0); } },
        Damage { "sysvTooManySymbols", sysv, [](FakeElfImage& image) { putWord(image, FakeElfImage::hashOffset + 4, ElfImage::maximumSymbolCount + 1); } },
        Damage { "sysvChainsThatLoop", sysv,
            [](FakeElfImage& image) {
                // Every bucket leads to symbol 1, whose chain leads back to itself.
                for (uint32_t bucket = 0; bucket < FakeElfImage::bucketCount; ++bucket)
                    putWord(image, sysvBuckets + bucket * 4, 1);
                // Slot 0 gets 0 and slot 1 gets 1, so the walk that each bucket starts at symbol 1
                // never reaches index 0, which ends a SysV chain.
                for (uint32_t index = 0; index < image.symbolCount(); ++index)
                    putWord(image, sysvChain + index * 4, index);
            } },
        Damage { "sysvChainPastTheSymbols", sysv,
            [](FakeElfImage& image) {
                // Valid indices run from 0 to symbolCount() - 1, so each bucket points just past
                // the last symbol.
                for (uint32_t bucket = 0; bucket < FakeElfImage::bucketCount; ++bucket)
                    putWord(image, sysvBuckets + bucket * 4, static_cast<uint32_t>(image.symbolCount()));
            } }),
    [](const testing::TestParamInfo<Damage>& row) { return std::string(row.param.name); });

TEST(ElfImage, SymbolOneLinkOnInALoopingChainIsStillFound)
{
    // A loop the walk must leave by its step bound, after it has passed the symbol.
    FakeElfImage image(everyKind(), { FakeElfLayout::Hash::Sysv, true });
    // Asked of the image, so that the links below do not depend on the order of everyKind().
    uint32_t function = image.symbolIndex("function");
    for (uint32_t bucket = 0; bucket < FakeElfImage::bucketCount; ++bucket)
        putWord(image, sysvBuckets + bucket * 4, 1);
    // Together with the next line this makes the walk go 1, function, 1, function and so on.
    // "function" is met at the second step. "weakData" is still in the symbol table but on no
    // chain any more, so its look-up goes round until the bound stops it.
    putWord(image, sysvChain + 1 * 4, function);
    putWord(image, sysvChain + function * 4, 1);
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    EXPECT_EQ(lookUp(own, image.loadBias(), image.dynamicSection(), "function"), image.loadBias() + 0x100);
    EXPECT_EQ(lookUp(own, image.loadBias(), image.dynamicSection(), "weakData"), std::nullopt);
}

// A look-up that runs out of budget must answer nullopt, not a wrong address. The first look-up
// shows that the image itself is good, so the failure with one page comes from the budget alone.
TEST(ElfImage, LookUpTheBudgetCannotPayForFindsNothing)
{
    FakeElfImage image(everyKind());
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    ASSERT_EQ(lookUp(own, image.loadBias(), image.dynamicSection(), "function"), image.loadBias() + 0x100);
    EXPECT_EQ(lookUp(own, image.loadBias(), image.dynamicSection(), "function", 1), std::nullopt);

    // Spelled out instead of calling lookUp(), because the budget has to be read afterwards: its
    // pages count down as reads are made.
    ReadBudget budget { readBudgetPagesPerImage };
    BudgetedMemory memory(own.memory(), budget);
    ElfImage(memory, image.loadBias(), image.dynamicSection()).lookUp("function");
    // The charge is per read, not per distinct page. The tables fill only two pages, yet the eight
    // reads cost eight.
    uint64_t spent = readBudgetPagesPerImage - budget.pages;
    EXPECT_FALSE(budget.ranOut);
    // The dynamic section, the hash table's header, a Bloom word, a bucket, a chain, and the symbol's entry,
    // name and version: a page each.
    EXPECT_EQ(spent, 8u) << "a page per page each read spans, for a name found at once";
}

// For LoopingSysv, chainLength is the number of entries before the chain links back to its start;
// for EndlessGnu it is the number of chain words written.
struct HostileChain {
    const char* name;
    HostileElfImage::Kind kind;
    uint32_t chainLength;
};

class ElfImageHostileChains : public testing::TestWithParam<HostileChain> { };

// Every entry carries the name asked for but is hidden by its version, so none can be accepted and
// none lets the walk stop early. The right answer is nullopt, reached within a bounded number of
// reads.
TEST_P(ElfImageHostileChains, WalkEndsByItsOwnLimits)
{
    HostileElfImage image(GetParam().kind, "target", GetParam().chainLength);
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());

    // Budget for far more than any chain may take: the walk's own limits must end it.
    constexpr uint64_t plenty = uint64_t { 1 } << 30;
    ReadBudget budget { plenty };
    BudgetedMemory memory(own.memory(), budget);
    EXPECT_EQ(ElfImage(memory, image.loadBias(), image.dynamicSection()).lookUp("target"), std::nullopt);
    // This shows that the budget did not end the walk, but not that the walk was short. Following
    // all 2^24 claimed slots at five pages each would cost about 84 million pages, still within
    // 2^30, so the bound checked next is what catches that.
    EXPECT_FALSE(budget.ranOut);
    // Each entry walked costs four reads at most (its symbol, name, version and chain slot), of a page each, or
    // two for a symbol that straddles pages.
    EXPECT_LE(plenty - budget.pages, 5u * ElfImage::maximumChainLength);

    // Within one image's share, it ends the same way, or by running out of it.
    EXPECT_EQ(lookUp(own, image.loadBias(), image.dynamicSection(), "target"), std::nullopt);
    EXPECT_EQ(own.memory().regionCount(), 0u);
}

// The loop of twice maximumChainLength does not get back to its start before the limit is reached.
// A walk that only watched for an entry seen before would go too far on it.
INSTANTIATE_TEST_SUITE_P(Chains, ElfImageHostileChains,
    testing::Values(HostileChain { "sysvLoopOnOneEntry", HostileElfImage::Kind::LoopingSysv, 1 },
        HostileChain { "sysvLoopOfTwo", HostileElfImage::Kind::LoopingSysv, 2 },
        HostileChain { "sysvLoopPastTheChainLimit", HostileElfImage::Kind::LoopingSysv, 2 * ElfImage::maximumChainLength },
        HostileChain { "gnuChainWithoutEnd", HostileElfImage::Kind::EndlessGnu, 1u << 16 },
        HostileChain { "gnuChainWithoutEndBelowTheLimit", HostileElfImage::Kind::EndlessGnu, 100 }),
    [](const testing::TestParamInfo<HostileChain>& row) { return std::string(row.param.name); });

// A chain cut at the walk's own limit leaves what the image defines unknown; one that is damaged, or ends, does not.
TEST(ElfImage, AChainCutAtItsLimitIsNoted)
{
    // All four images are laid out before the one snapshot that every row reads.
    HostileElfImage loop(HostileElfImage::Kind::LoopingSysv, "target", 2);
    HostileElfImage selfLoop(HostileElfImage::Kind::LoopingSysv, "target", 1);
    HostileElfImage endless(HostileElfImage::Kind::EndlessGnu, "target", 1u << 16);
    FakeElfImage honest(everyKind());
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    struct Case {
        const char* name;
        Address loadBias;
        Address dynamicSection;
        // What limitReached() must say after the look-up. It tells "not defined" from "not known"
        // where the look-up's own result is nullopt for both.
        bool limitReached;
    } cases[] {
        { "a loop of two, under a count of millions", loop.loadBias(), loop.dynamicSection(), true },
        { "a chain without end", endless.loadBias(), endless.dynamicSection(), true },
        { "a link back to itself", selfLoop.loadBias(), selfLoop.dynamicSection(), false },
        { "an honest table", honest.loadBias(), honest.dynamicSection(), false },
    };
    // The large budget is made anew for each row, so that only the walk's limit can cut a chain
    // and no row uses up another's pages.
    for (const Case& row : cases) {
        ReadBudget budget { uint64_t { 1 } << 30 };
        BudgetedMemory memory(own.memory(), budget);
        // Kept in a variable, unlike in lookUp(), since limitReached() is asked of the same object
        // after its look-up.
        ElfImage image(memory, row.loadBias, row.dynamicSection);
        EXPECT_EQ(image.lookUp("target"), std::nullopt) << row.name;
        // The loop of two goes on until the limit, so it is noted. A link from an entry to itself
        // is taken as damage and ends the walk before that.
        EXPECT_EQ(image.limitReached(), row.limitReached) << row.name;
        EXPECT_FALSE(budget.ranOut) << row.name;
    }
}

} // namespace
