// The walk over the dynamic linker's image list: this process's own, through a snapshot, and chains laid out in
// this process's pages, damaged as a clobbered target might hold them.

#include "DlsymAnswer.h"
#include "FakeElfImage.h"
#include "HostileElfImage.h"
#include "OwnSnapshot.h"
#include "ScratchPages.h"

#include "corpse/ElfImageList.h"
#include "corpse/SymbolLimits.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <string>
#include <vector>

// In this binary but exported to no one.
extern "C" {
__attribute__((visibility("hidden"))) int symbolTestsHiddenGlobal = 7;
}

namespace {

using Zor::Corpse::Address;
using Zor::Corpse::Memory;
using Zor::Corpse::ReadBudget;
using Zor::Corpse::SymbolAnswer;
using ElfImageList = Zor::Corpse::ElfImageList<Memory>;
using Zor::Corpse::SymbolLimits::maximumImageCount;
using Zor::Corpse::SymbolLimits::readBudgetPages;

Address addressOf(const void* pointer)
{
    return Address(reinterpret_cast<uintptr_t>(pointer));
}

Address lookUp(OwnSnapshot& own, Address rDebug, std::string_view name, uint64_t pages = readBudgetPages)
{
    ReadBudget budget { pages };
    return ElfImageList(own.memory(), budget).lookUp(rDebug, name);
}

SymbolAnswer::Kind answerKind(OwnSnapshot& own, Address rDebug, std::string_view name)
{
    ReadBudget budget { readBudgetPages };
    return ElfImageList(own.memory(), budget).answer(rDebug, name).kind;
}

struct Image {
    Address loadBias;
    Address dynamicSection;
    // As the dynamic linker lists it; none for the program.
    std::string name {};
};

// The C library's image as the dynamic linker lists it.
Image cLibrary()
{
    Image image {};
    void* handle = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    link_map* map = nullptr;
    if (!handle || dlinfo(handle, RTLD_DI_LINKMAP, &map) || !map) {
        ADD_FAILURE() << "the C library is not loaded";
        return image;
    }
    image = { Address(map->l_addr), addressOf(map->l_ld) };
    dlclose(handle);
    return image;
}

// An r_debug record and a link_map chain over the given images, in order, then their names, with a hole after.
class LaidOutChain {
public:
    explicit LaidOutChain(const std::vector<Image>& images)
        : m_pages(pagesFor(images))
    {
        m_pages.unmapPage(pagesFor(images) - 1);
        r_debug record {};
        record.r_version = 1;
        record.r_map = images.empty() ? nullptr : reinterpret_cast<link_map*>(entry(0).value());
        m_pages.put(0, record);
        size_t nameOffset = entryOffset(images.size());
        for (size_t i = 0; i < images.size(); ++i) {
            link_map map {};
            map.l_addr = images[i].loadBias.value();
            map.l_ld = reinterpret_cast<ElfW(Dyn)*>(images[i].dynamicSection.value());
            map.l_next = i + 1 < images.size() ? reinterpret_cast<link_map*>(entry(i + 1).value()) : nullptr;
            map.l_name = reinterpret_cast<char*>(m_pages.at(nameOffset));
            std::memcpy(m_pages.at(nameOffset), images[i].name.c_str(), images[i].name.size() + 1);
            nameOffset += images[i].name.size() + 1;
            m_pages.put(entryOffset(i), map);
        }
    }

    Address rDebug() const { return m_pages.address(0); }
    Address entry(size_t index) const { return m_pages.address(entryOffset(index)); }
    Address hole() const { return m_pages.address(m_holeOffset); }

    void link(size_t index, Address next)
    {
        link_map map;
        std::memcpy(&map, m_pages.at(entryOffset(index)), sizeof(map));
        map.l_next = reinterpret_cast<link_map*>(next.value());
        m_pages.put(entryOffset(index), map);
    }

private:
    static size_t entryOffset(size_t index) { return sizeof(r_debug) + index * sizeof(link_map); }
    size_t pagesFor(const std::vector<Image>& images)
    {
        size_t used = entryOffset(images.size());
        for (const Image& image : images)
            used += image.name.size() + 1;
        m_holeOffset = (used + ScratchPages::pageSize() - 1) / ScratchPages::pageSize() * ScratchPages::pageSize();
        return m_holeOffset / ScratchPages::pageSize() + 1;
    }

    size_t m_holeOffset { 0 };
    ScratchPages m_pages;
};

TEST(ElfImageList, ThisProcessResolvesAsDlsymDoes)
{
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    // Plain functions and data, names with several versions whose default is not the oldest, names the vDSO
    // defines too, and the C library's indirect functions, which its own relocations resolved.
    for (const char* name : { "tolower", "qsort", "environ", "realpath", "pthread_cond_wait", "timer_create", "fmemopen",
             "clock_gettime", "gettimeofday", "time", "getcpu", "getrandom", "memcpy", "strlen", "strcmp", "memset", "strchr" }) {
        SCOPED_TRACE(name);
        ASSERT_NE(dlsym(RTLD_DEFAULT, name), nullptr);
        EXPECT_EQ(lookUp(own, addressOf(&_r_debug), name), dlsymAnswer(name));
        EXPECT_EQ(own.snapshot().symbol(name), dlsymAnswer(name)) << "through the dynamic linker's information";
    }
    EXPECT_EQ(own.memory().regionCount(), 0u) << "the walk leaves no mapping behind";
}

TEST(ElfImageList, IndirectFunctionsResolveAsTheCLibraryChose)
{
    // The C library alone: a sanitizer's run-time library loaded before it would define these names plainly.
    LaidOutChain chain({ cLibrary() });
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    void* handle = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    // On x86-64 the C library's default memcpy and strlen are indirect functions: what callers reach is chosen
    // by a resolver at load time, and the C library's own calls to them went through slots it filled then.
    // memcpy's older version is a plain function, but hidden: it must not be taken.
    for (const char* name : { "memcpy", "strlen", "strcmp", "memset" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(lookUp(own, chain.rDebug(), name), addressOf(dlsym(handle, name)));
    }

    // The default of several versions, as dlsym takes it from the C library itself.
    void* newest = dlsym(handle, "realpath");
    void* oldest = dlvsym(handle, "realpath", "GLIBC_2.2.5");
    dlclose(handle);
    ASSERT_NE(newest, oldest);
    EXPECT_EQ(lookUp(own, chain.rDebug(), "realpath"), addressOf(newest));
}

TEST(ElfImageList, NamesNotExportedAreNotFound)
{
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    ASSERT_EQ(symbolTestsHiddenGlobal, 7);
    // Near misses of exported names too: the tables are searched for the exact name.
    for (const char* name : { "symbolTestsHiddenGlobal", "zorSymbolTestsNoSuchName", "tolowe", "tolowerr", "_malloc" }) {
        SCOPED_TRACE(name);
        ASSERT_EQ(dlsym(RTLD_DEFAULT, name), nullptr);
        EXPECT_EQ(lookUp(own, addressOf(&_r_debug), name), Address());
    }
}

TEST(ElfImageList, FirstImageThatDefinesTheNameDecides)
{
    // The first image holds names that are no definitions, or definitions without an address; the second
    // defines every name plainly.
    FakeElfImage first({ { .name = "local", .binding = STB_LOCAL, .value = 0x10 },
        { .name = "undefined", .section = SHN_UNDEF },
        { .name = "oldVersion", .value = 0x20, .version = 2 | 0x8000 },
        { .name = "indirect", .type = STT_GNU_IFUNC, .value = 0x30 },
        { .name = "threadLocal", .type = STT_TLS, .value = 0x40 },
        { .name = "both", .value = 0x50 } });
    FakeElfImage second({ { .name = "local", .value = 0x500 }, { .name = "undefined", .value = 0x500 },
        { .name = "oldVersion", .value = 0x500 }, { .name = "indirect", .value = 0x500 },
        { .name = "threadLocal", .value = 0x500 }, { .name = "both", .value = 0x500 }, { .name = "secondOnly", .value = 0x600 } });
    LaidOutChain chain({ { first.loadBias(), first.dynamicSection() }, { second.loadBias(), second.dynamicSection() } });
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    for (const char* name : { "local", "undefined", "oldVersion" })
        EXPECT_EQ(lookUp(own, chain.rDebug(), name), second.loadBias() + 0x500) << name;
    EXPECT_EQ(lookUp(own, chain.rDebug(), "indirect"), Address());
    EXPECT_EQ(answerKind(own, chain.rDebug(), "indirect"), SymbolAnswer::Kind::IndirectFunction) << "defined, with no address known";
    EXPECT_EQ(lookUp(own, chain.rDebug(), "threadLocal"), Address());
    EXPECT_EQ(answerKind(own, chain.rDebug(), "threadLocal"), SymbolAnswer::Kind::ThreadLocal);
    EXPECT_EQ(lookUp(own, chain.rDebug(), "both"), first.loadBias() + 0x50);
    EXPECT_EQ(lookUp(own, chain.rDebug(), "secondOnly"), second.loadBias() + 0x600);
}

TEST(ElfImageList, IndirectFunctionsTakeWhatTheRelocationsBound)
{
    constexpr uint64_t chosen = 0x7f0000001000;
    constexpr uint64_t elsewhere = 0x7f0000002000;
    // The library defines indirect functions; only some of them have a relocation of their own.
    FakeElfImage library({ { .name = "resolvedHere", .type = STT_GNU_IFUNC, .value = 0x190 },
        { .name = "notYetRelocated", .type = STT_GNU_IFUNC, .value = 0x1a0 },
        { .name = "boundElsewhere", .type = STT_GNU_IFUNC, .value = 0x1b0 },
        { .name = "jumpSlotElsewhere", .type = STT_GNU_IFUNC, .value = 0x1c0 },
        { .name = "lazyStub", .type = STT_GNU_IFUNC, .value = 0x1d0 },
        { .name = "lazyStubWithEndBranch", .type = STT_GNU_IFUNC, .value = 0x1e0 },
        { .name = "emptySlot", .type = STT_GNU_IFUNC, .value = 0x1f0 },
        { .name = "definedByTheProgram", .type = STT_GNU_IFUNC, .value = 0x200 },
        { .name = "versionedReference", .type = STT_GNU_IFUNC, .value = 0x210 },
        { .name = "unreferenced", .type = STT_GNU_IFUNC, .value = 0x220 },
        { .name = "unreadableTarget", .type = STT_GNU_IFUNC, .value = 0x230 },
        { .name = "threadLocal", .type = STT_TLS, .value = 0x10 } });
    library.setRelocations({ { .type = R_X86_64_IRELATIVE, .addend = 0x190, .slotValue = chosen },
                               { .type = R_X86_64_IRELATIVE, .addend = 0x1a0, .slotValue = library.loadBias().value() + 0x1a0 } },
        {});
    // The program takes the names from the library; its lazy stubs lie in its spare space.
    FakeElfImage program({ { .name = "boundElsewhere", .section = SHN_UNDEF },
        { .name = "jumpSlotElsewhere", .section = SHN_UNDEF },
        { .name = "lazyStub", .section = SHN_UNDEF },
        { .name = "lazyStubWithEndBranch", .section = SHN_UNDEF },
        { .name = "emptySlot", .section = SHN_UNDEF },
        { .name = "definedByTheProgram", .value = 0x300, .version = 2 | 0x8000 },
        { .name = "versionedReference", .section = SHN_UNDEF, .version = 2 },
        { .name = "notYetRelocated", .section = SHN_UNDEF, .version = 0 },
        { .name = "unreadableTarget", .section = SHN_UNDEF } });
    constexpr size_t code = FakeElfImage::spareOffset + 0x180;
    const uint8_t push[] { 0x68, 1, 0, 0, 0, 0xe9, 0, 0, 0, 0 };
    const uint8_t endBranchPush[] { 0xf3, 0x0f, 0x1e, 0xfa, 0x68, 2, 0, 0, 0, 0xf2, 0xe9 };
    const uint8_t function[] { 0x55, 0x48, 0x89, 0xe5, 0x5d, 0xc3, 0x90, 0x90, 0x90, 0x90 };
    std::memcpy(program.pages().at(code), push, sizeof(push));
    std::memcpy(program.pages().at(code + 0x10), endBranchPush, sizeof(endBranchPush));
    std::memcpy(program.pages().at(code + 0x20), function, sizeof(function));
    program.setRelocations({ { .type = R_X86_64_GLOB_DAT, .symbol = "boundElsewhere", .slotValue = elsewhere },
                               { .type = R_X86_64_GLOB_DAT, .symbol = "emptySlot", .slotValue = 0 },
                               { .type = R_X86_64_GLOB_DAT, .symbol = "definedByTheProgram", .slotValue = elsewhere },
                               { .type = R_X86_64_GLOB_DAT, .symbol = "versionedReference", .slotValue = elsewhere },
                               { .type = R_X86_64_GLOB_DAT, .symbol = "notYetRelocated", .slotValue = elsewhere + 0x10 } },
        { { .type = R_X86_64_JUMP_SLOT, .symbol = "jumpSlotElsewhere", .slotValue = program.pages().address(code + 0x20).value() },
            { .type = R_X86_64_JUMP_SLOT, .symbol = "lazyStub", .slotValue = program.pages().address(code).value() },
            { .type = R_X86_64_JUMP_SLOT, .symbol = "lazyStubWithEndBranch", .slotValue = program.pages().address(code + 0x10).value() },
            { .type = R_X86_64_JUMP_SLOT, .symbol = "unreadableTarget", .slotValue = program.pages().address(FakeElfImage::holeOffset).value() } });
    LaidOutChain chain({ { program.loadBias(), program.dynamicSection() }, { library.loadBias(), library.dynamicSection() } });
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());

    struct Case {
        const char* name;
        Address expected;
        // Without an address, why the answer has none.
        SymbolAnswer::Kind withoutAddress = SymbolAnswer::Kind::IndirectFunction;
    } cases[] {
        { "resolvedHere", Address(chosen) },
        // A slot that still holds the resolver's own address says nothing; the program's slot does.
        { "notYetRelocated", Address(elsewhere + 0x10) },
        { "boundElsewhere", Address(elsewhere) },
        { "jumpSlotElsewhere", program.pages().address(code + 0x20) },
        // Slots aimed back at the stub that pushes their own index have not been bound yet.
        { "lazyStub", Address() },
        { "lazyStubWithEndBranch", Address() },
        // Nor is one whose target cannot be read to tell.
        { "unreadableTarget", Address() },
        { "emptySlot", Address() },
        // The program's slot for its own (old, hidden) definition, and its reference naming a version the
        // library's definition lacks, were not bound to the library's.
        { "definedByTheProgram", Address() },
        { "versionedReference", Address() },
        { "unreferenced", Address() },
        { "threadLocal", Address(), SymbolAnswer::Kind::ThreadLocal },
    };
    for (const Case& row : cases) {
        EXPECT_EQ(lookUp(own, chain.rDebug(), row.name), row.expected) << row.name;
        EXPECT_EQ(answerKind(own, chain.rDebug(), row.name), row.expected ? SymbolAnswer::Kind::Found : row.withoutAddress) << row.name;
    }
    EXPECT_EQ(own.memory().regionCount(), 0u);
}

TEST(ElfImageList, VirtualDynamicSharedObjectIsSearchedLast)
{
    // As the dynamic linker lists them: the program, the vDSO, the C library.
    FakeElfImage program({ { .name = "programOnly", .value = 0x10 } });
    FakeElfImage vdso({ { .name = "clock_gettime", .value = 0x500 }, { .name = "vdsoOnly", .value = 0x510 } },
        { .relocated = false, .soname = "linux-vdso.so.1" });
    FakeElfImage library({ { .name = "clock_gettime", .value = 0x600 } }, { .soname = "libc.so.6" });
    LaidOutChain chain({ { program.loadBias(), program.dynamicSection() }, { vdso.loadBias(), vdso.dynamicSection() },
        { library.loadBias(), library.dynamicSection() } });
    // Only the vDSO's own name sets it apart.
    FakeElfImage lookalike({ { .name = "clock_gettime", .value = 0x700 } }, { .soname = "linux-vdso.so" });
    LaidOutChain notTheVdso({ { lookalike.loadBias(), lookalike.dynamicSection() }, { library.loadBias(), library.dynamicSection() } });
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());

    EXPECT_EQ(lookUp(own, chain.rDebug(), "clock_gettime"), library.loadBias() + 0x600);
    EXPECT_EQ(lookUp(own, chain.rDebug(), "vdsoOnly"), vdso.loadBias() + 0x510) << "found when no other image defines it";
    EXPECT_EQ(lookUp(own, chain.rDebug(), "programOnly"), program.loadBias() + 0x10);
    EXPECT_EQ(lookUp(own, notTheVdso.rDebug(), "clock_gettime"), lookalike.loadBias() + 0x700);
}

TEST(ElfImageList, ImagesWithoutUsableTablesAreSkipped)
{
    Image libc = cLibrary();
    FakeElfImage damaged({ { .name = "tolower", .value = 0x10 } });
    damaged.setDynamicEntry(DT_SYMENT, 32);
    LaidOutChain chain({ { Address(), Address() }, { Address(0x1000), Address(0x1004) }, { damaged.loadBias(), damaged.dynamicSection() },
        { damaged.loadBias(), damaged.pages().address(FakeElfImage::holeOffset) }, libc });
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    EXPECT_EQ(lookUp(own, chain.rDebug(), "tolower"), addressOf(dlsym(RTLD_DEFAULT, "tolower")));
}

TEST(ElfImageList, DamagedChainsEnd)
{
    Image libc = cLibrary();
    Image empty {};
    Address tolower = addressOf(dlsym(RTLD_DEFAULT, "tolower"));

    LaidOutChain loop({ empty, libc, empty });
    loop.link(2, loop.entry(0));
    LaidOutChain selfLoop({ empty });
    selfLoop.link(0, selfLoop.entry(0));
    LaidOutChain intoHole({ empty, libc });
    intoHole.link(0, intoHole.hole());
    LaidOutChain misaligned({ empty, libc });
    misaligned.link(0, misaligned.entry(1) + 4);
    LaidOutChain noImages({});
    ScratchPages hole(1);
    hole.unmapPage(0);
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());

    EXPECT_EQ(lookUp(own, loop.rDebug(), "tolower"), tolower) << "found before the chain loops back";
    EXPECT_EQ(lookUp(own, loop.rDebug(), "zorSymbolTestsNoSuchName"), Address());
    EXPECT_EQ(lookUp(own, selfLoop.rDebug(), "tolower"), Address());
    EXPECT_EQ(lookUp(own, intoHole.rDebug(), "tolower"), Address());
    EXPECT_EQ(lookUp(own, misaligned.rDebug(), "tolower"), Address());
    EXPECT_EQ(lookUp(own, noImages.rDebug(), "tolower"), Address());
    EXPECT_EQ(lookUp(own, hole.address(0), "tolower"), Address()) << "no r_debug";
    EXPECT_EQ(lookUp(own, loop.rDebug() + 4, "tolower"), Address()) << "a misaligned r_debug";
    EXPECT_EQ(own.memory().regionCount(), 0u);
}

TEST(ElfImageList, ChainIsCutAtTheImageCap)
{
    Image libc = cLibrary();
    std::vector<Image> withinCap(maximumImageCount - 1, Image {});
    withinCap.push_back(libc);
    std::vector<Image> pastCap(maximumImageCount, Image {});
    pastCap.push_back(libc);
    LaidOutChain reachable(withinCap);
    LaidOutChain unreachable(pastCap);
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    // Enough budget for every entry: the cap, not the budget, ends the walk.
    uint64_t pages = 2 * maximumImageCount + Zor::Corpse::SymbolLimits::readBudgetPagesPerImage;
    EXPECT_EQ(lookUp(own, reachable.rDebug(), "tolower", pages), addressOf(dlsym(RTLD_DEFAULT, "tolower")));
    EXPECT_EQ(lookUp(own, unreachable.rDebug(), "tolower", pages), Address());
}

TEST(ElfImageList, WalkTheBudgetCannotPayForFindsNothing)
{
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    // The r_debug record and one link_map, and no more.
    EXPECT_EQ(lookUp(own, addressOf(&_r_debug), "tolower", 2), Address());

    ReadBudget budget { readBudgetPages };
    EXPECT_EQ(ElfImageList(own.memory(), budget).lookUp(addressOf(&_r_debug), "zorSymbolTestsNoSuchName"), Address());
    EXPECT_LT(budget.pages, readBudgetPages) << "every read is paid for";
    EXPECT_FALSE(budget.ranOut);
}

TEST(ElfImageList, HostileImagesCostNoMoreThanTheirShares)
{
    // Images whose chains never end, before the C library: each spends at most its share, and the walk goes on.
    HostileElfImage looping(HostileElfImage::Kind::LoopingSysv, "tolower", 2 * 4096);
    HostileElfImage endless(HostileElfImage::Kind::EndlessGnu, "tolower", 1u << 16);
    LaidOutChain chain({ { looping.loadBias(), looping.dynamicSection() }, { endless.loadBias(), endless.dynamicSection() }, cLibrary() });
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());

    ReadBudget budget { readBudgetPages };
    EXPECT_EQ(ElfImageList(own.memory(), budget).lookUp(chain.rDebug(), "tolower"), addressOf(dlsym(RTLD_DEFAULT, "tolower")));
    EXPECT_FALSE(budget.ranOut);
    EXPECT_LE(readBudgetPages - budget.pages, 2 * Zor::Corpse::SymbolLimits::readBudgetPagesPerImage + 64);

    // What the walk has left, not the image's share, cuts the walk short: that is no answer.
    ReadBudget little { 100 };
    EXPECT_EQ(ElfImageList(own.memory(), little).lookUp(chain.rDebug(), "tolower"), Address());
    EXPECT_TRUE(little.ranOut);
}

TEST(ElfImageList, HostileImageGivesUpTheNamesNoLaterImageDefines)
{
    HostileElfImage endless(HostileElfImage::Kind::EndlessGnu, "zorSymbolTestsNoSuchName", 1u << 16);
    LaidOutChain chain({ {}, { endless.loadBias(), endless.dynamicSection(), "/zor/hostile.so" }, cLibrary() });
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());

    // The hostile image cannot tell whether it defines the name: that is no absence.
    ReadBudget budget { readBudgetPages };
    ElfImageList list(own.memory(), budget);
    Zor::Corpse::SymbolAnswer answer = list.answer(chain.rDebug(), "zorSymbolTestsNoSuchName");
    EXPECT_EQ(answer.kind, Zor::Corpse::SymbolAnswer::Kind::GaveUp);
    EXPECT_EQ(answer.image, "/zor/hostile.so");
    EXPECT_EQ(answer.pages, Zor::Corpse::SymbolLimits::readBudgetPagesPerImage) << "its whole share";
    EXPECT_FALSE(budget.ranOut);
    EXPECT_EQ(answer.address, Address());
    // A name a later image defines is found there, as when the hostile image defines nothing.
    EXPECT_EQ(list.answer(chain.rDebug(), "tolower").address, addressOf(dlsym(RTLD_DEFAULT, "tolower")));
    EXPECT_EQ(own.memory().regionCount(), 0u);
}

TEST(ElfImageList, EachNameOfASnapshotHasItsOwnBudget)
{
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    Zor::Corpse::Snapshot& snapshot = own.snapshot();
    EXPECT_EQ(snapshot.symbolReadBudget(), readBudgetPages);

    Address qsort = addressOf(dlsym(RTLD_DEFAULT, "qsort"));
    EXPECT_EQ(snapshot.symbol("qsort"), qsort);
    EXPECT_EQ(snapshot.symbolReadBudget(), readBudgetPages) << "what one name reads takes nothing from the next";
    EXPECT_EQ(snapshot.symbolAnswer("zorSymbolTestsNoSuchName").kind, Zor::Corpse::SymbolAnswer::Kind::Absent);

    // A name the budget cannot pay for is not known, and not kept: with more budget it is found. Three pages
    // read the r_debug record, the program's link_map and its dynamic section.
    snapshot.setSymbolReadBudget(3);
    Zor::Corpse::SymbolAnswer unpaid = snapshot.symbolAnswer("tolower");
    EXPECT_EQ(unpaid.kind, Zor::Corpse::SymbolAnswer::Kind::GaveUp);
    EXPECT_EQ(unpaid.image, "the program");
    EXPECT_EQ(unpaid.pages, 1u);
    EXPECT_EQ(snapshot.symbol("tolower"), Address());
    snapshot.setSymbolReadBudget(readBudgetPages);
    EXPECT_EQ(snapshot.symbol("tolower"), addressOf(dlsym(RTLD_DEFAULT, "tolower")));
    EXPECT_EQ(snapshot.symbolAnswer("tolower").kind, Zor::Corpse::SymbolAnswer::Kind::Found);
}

} // namespace
