/*
 * Maps pages from a snapshot of this very process and checks what the resulting handles read,
 * share and release. testMemory builds a TestArena of patterned pages, attaches a Process to its
 * own pid, takes a Snapshot and passes that snapshot's one Memory through the test functions in
 * turn. They compare the words read through Ptr and Span with the patterns, and check how many
 * regions are live. Those counts are absolute and the Memory is shared, so each function has to
 * let its handles die before the next one starts. A setup step that fails ends the suite early
 * with a failed check.
 */
#include "LibZorToolsSuites.h"
#include "LibZorToolsTestUtilities.h"

#include "corpse/CorpseMemory.h"
#include "corpse/CorpseProcess.h"
#include "corpse/CorpseSnapshot.h"

#include <kiv/Assertions.h>
#include <kiv/CryptographicallyRandomNumber.h>
#include <mach-o/dyld_images.h>
#include <mach/mach.h>
#include <mach/mach_vm.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <unistd.h>
#include <utility>

using Zor::Corpse::Address;
using Zor::Corpse::Memory;
using Zor::Corpse::Process;
using Zor::Corpse::Snapshot;

namespace ZorToolsTest {

namespace {

// Both patterns end in zero bytes, so adding a page number cannot carry into the rest: page 2
// starts with 0xC03B5E0000000002 and ends with 0x7A11E00000000002. A word read back thus tells
// which page it came from and which end of that page.
constexpr uint64_t firstWordPattern = 0xC03B5E0000000000;
constexpr uint64_t lastWordPattern = 0x7A11E00000000000;
constexpr unsigned arenaPageCount = 8;
constexpr unsigned holePage = 3;
// testSpanAccess reads from this page on into page 5, so the page after it has to stay readable.
// The two differ in protection, which makes them separate regions to the kernel.
constexpr unsigned readOnlyPage = 4;
constexpr unsigned inaccessiblePage = 6;
// The pages that a handle may always map.
constexpr uint32_t arenaPages[] = { 0, 1, 2, 7 };
constexpr unsigned leakTestRounds = 100;

// Eight pages of this process with a known pattern, a hole, a read-only and an inaccessible page, built before the
// snapshot so that the corpse holds them as they are here.
class TestArena {
public:
    // Leaves m_isBuilt false if any step fails, and the caller has to ask isBuilt() before using
    // the address. A failed allocation also resets m_address to 0, so that the destructor has
    // nothing to free.
    TestArena()
    {
        const size_t pageSize = Memory::pageSize();
        if (mach_vm_allocate(mach_task_self(), &m_address, arenaPageCount * pageSize, VM_FLAGS_ANYWHERE) != KERN_SUCCESS) {
            m_address = 0;
            return;
        }
        // The patterns go in while the whole range is still writable. After the next step, a write
        // to page 3, 4 or 6 would crash the test.
        for (unsigned page = 0; page < arenaPageCount; ++page) {
            auto* words = reinterpret_cast<uint64_t*>(m_address + page * pageSize);
            words[0] = firstWordPattern + page;
            words[pageSize / sizeof(uint64_t) - 1] = lastWordPattern + page;
        }
        // The steps stop at the first failure. Passing false to mach_vm_protect changes the
        // current protection and leaves the maximum protection alone.
        m_isBuilt = mach_vm_deallocate(mach_task_self(), m_address + holePage * pageSize, pageSize) == KERN_SUCCESS
            && mach_vm_protect(mach_task_self(), m_address + readOnlyPage * pageSize, pageSize, false, VM_PROT_READ) == KERN_SUCCESS
            && mach_vm_protect(mach_task_self(), m_address + inaccessiblePage * pageSize, pageSize, false, VM_PROT_NONE) == KERN_SUCCESS;
    }
    // Tests the address and not m_isBuilt, so an arena that was allocated but could not get its
    // hole or its protections is given back too.
    ~TestArena()
    {
        if (m_address)
            mach_vm_deallocate(mach_task_self(), m_address, arenaPageCount * Memory::pageSize());
    }
    // A copy would hold the same address, and both destructors would deallocate it.
    TestArena(const TestArena&) = delete;
    TestArena& operator=(const TestArena&) = delete;

    bool isBuilt() const { return m_isBuilt; }
    Address address() const { return Address(m_address); }

private:
    mach_vm_address_t m_address { 0 };
    bool m_isBuilt { false };
};

// xorshift128+, so that a printed seed replays the leak test's sequence of pages.
class LeakTestGenerator {
public:
    // A zero seed is replaced by 1 because xorshift never leaves an all-zero state: each output
    // would be 0 and each round would pick the same page. The first output is dropped here, so the
    // first value a caller gets comes from the second step.
    explicit LeakTestGenerator(uint32_t seed)
        : m_low(seed ? seed : 1)
        , m_high(m_low)
    {
        advance();
    }

    // The shifts mix the older half of the state into the newer one, and the sum wraps modulo
    // 2^64. With seed 1 the constructor's step leaves the halves at 1 and 0x800040; the next call
    // returns 0x800041, whose two low bits are 1, so the leak test starts with arenaPages[1].
    uint64_t advance()
    {
        uint64_t x = m_low;
        uint64_t y = m_high;
        m_low = y;
        x ^= x << 23;
        x ^= x >> 17;
        x ^= y ^ (y >> 26);
        m_high = x;
        return x + y;
    }

private:
    // Has to stay declared before m_high, which is initialized from it; members are initialized in
    // declaration order.
    uint64_t m_low;
    uint64_t m_high;
};

// Asks the kernel about this process's own address space: the call reports the first region at or above the
// address, hence the containment test.
bool isMappedLocally(const void* address)
{
    auto wanted = reinterpret_cast<mach_vm_address_t>(address);
    mach_vm_address_t regionAddress = wanted;
    mach_vm_size_t size = 0;
    vm_region_basic_info_data_64_t info;
    // An in-out argument: it tells the kernel how much room info has, so it must be set before the
    // call.
    mach_msg_type_number_t count = VM_REGION_BASIC_INFO_COUNT_64;
    mach_port_t objectName = MACH_PORT_NULL;
    if (mach_vm_region(mach_task_self(), &regionAddress, &size, VM_REGION_BASIC_INFO_64, reinterpret_cast<vm_region_info_t>(&info), &count, &objectName) != KERN_SUCCESS)
        return false;
    // For an address in a gap the kernel reports the next region up, whose start is above the
    // wanted address, so the first comparison fails. A true result says that something is mapped
    // there, not that it can be read or who mapped it.
    return regionAddress <= wanted && wanted < regionAddress + size;
}

// Copies the bytes out because a subspan may start where a uint64_t is not aligned. Fewer than
// eight bytes, as from a handle that failed to map, stop the program at the assertion.
uint64_t firstWordOf(std::span<const uint8_t> bytes)
{
    RELEASE_ASSERT(bytes.size() >= sizeof(uint64_t));
    uint64_t word;
    std::memcpy(&word, bytes.data(), sizeof(word));
    return word;
}

void testReading(Memory& memory, Address arena, size_t pageSize)
{
    checkEqual("a new Memory has nothing mapped", memory.regionCount(), 0u);
    {
        // The braces matter throughout these tests: a handle releases its share of a region when
        // its scope closes, and the count after the brace checks just that.
        auto word = memory.ptr<uint64_t>(arena);
        check("a readable page maps", word.isValid());
        check("a valid Ptr is true", static_cast<bool>(word));
        checkEqual("a mapped range reports no error", word.error(), Memory::Error::None);
        if (word.isValid())
            checkEqualHex("it reads back the page's pattern", *word, firstWordPattern);
        checkEqual("a valid Ptr is as large as its type", word.sizeInBytes(), sizeof(uint64_t));
        checkEqual("one region is live", memory.regionCount(), 1u);
        checkEqual("covering one page", memory.mappedPageCount(), 1u);
    }
    checkEqual("the region is released as soon as the last handle on it dies", memory.regionCount(), 0u);
    {
        // Ptr and Span are two kinds of handle over the same bookkeeping, so a page mapped through
        // one is reused by the other.
        auto first = memory.ptr<uint64_t>(arena);
        auto second = memory.span<uint64_t>(arena, 1);
        check("both requests for one page are valid", first.isValid() && second.isValid());
        check("they land at the same local address", first.get() == second.data());
        checkEqual("and share one region", memory.regionCount(), 1u);
    }
    {
        // The region starts at the page boundary below the requested address. Asking for page 1 at
        // offset 64 first and at offset 0 second shows that the lookup uses the page's base and
        // not the raw address.
        auto atOffset = memory.span<uint8_t>(arena + pageSize + 64, 8);
        check("an address partway into a page maps", atOffset.isValid());
        auto wholePage = memory.span<uint8_t>(arena + pageSize, 8);
        check("so does the page it is in", wholePage.isValid());
        checkEqual("both come from the same region, keyed on the page they share", memory.regionCount(), 1u);
        check("the offset within the page is preserved", atOffset.data() == wholePage.data() + 64);
    }
    {
        // Starts eight bytes before page 2, so the 16 bytes are the last word of page 1 and the
        // first word of page 2. That small range still needs two whole pages.
        auto words = memory.span<uint64_t>(arena + 2 * pageSize - 8, 2);
        check("a range crossing a page boundary maps", words.isValid());
        checkEqual("as two pages", memory.mappedPageCount(), 2u);
        checkEqual("it is sized in elements", words.size(), 2u);
        checkEqual("and in bytes", words.sizeInBytes(), 16u);
        if (words.isValid()) {
            checkEqualHex("its first word is the last word of the first page", words[0], lastWordPattern + 1);
            checkEqualHex("and the word after it is the next page's first, so the two pages are contiguous", words[1], firstWordPattern + 2);
        }
    }
}

void testRegionChoice(Memory& memory, Address arena, size_t pageSize)
{
    {
        // The longer range comes first here and the shorter one in the next block, since the order
        // decides whether a second region is needed.
        auto threePages = memory.span<uint8_t>(arena, 3 * pageSize);
        check("a three-page range maps", threePages.isValid());
        auto onePage = memory.span<uint8_t>(arena, 8);
        check("a one-page range at the same base maps", onePage.isValid());
        checkEqual("out of the region already there", memory.regionCount(), 1u);
        check("at the same local address", onePage.data() == threePages.data());
    }
    {
        auto onePage = memory.span<uint8_t>(arena, 8);
        checkEqual("a one-page region to start with", memory.regionCount(), 1u);
        // The one-page region is too short and is in use, so it can be neither reused nor
        // replaced: onePage's pointer has to stay good. Two regions then exist for one base
        // address.
        auto threePages = memory.span<uint8_t>(arena, 3 * pageSize);
        check("a three-page range at the same base maps", threePages.isValid());
        checkEqual("as a second region", memory.regionCount(), 2u);
        check("at a local address of its own", threePages.data() != onePage.data());
        auto onePageAgain = memory.span<uint8_t>(arena, 8);
        checkEqual("another one-page request adds no region", memory.regionCount(), 2u);
        check("and takes the one-page region, not the longer one", onePageAgain.data() == onePage.data());
        // One page plus 8 bytes rounds up to two pages. Of the regions with one and three pages
        // only the longer is enough, so the request is served from it without a third mapping.
        auto twoPages = memory.span<uint8_t>(arena, pageSize + 8);
        checkEqual("nor does a two-page request", memory.regionCount(), 2u);
        check("which the one-page region cannot hold, so it takes the three-page one", twoPages.data() == threePages.data());
    }
    checkEqual("all of those are released", memory.regionCount(), 0u);
    checkEqual("and no page stays mapped", memory.mappedPageCount(), 0u);

    // One element more than fits in 64 bits of bytes.
    constexpr size_t tooManyImages = SIZE_MAX / sizeof(dyld_image_info) + 1;
    // With 24 bytes per dyld_image_info, this count comes to 2^64 + 8 bytes, which wraps to 8. A
    // size multiplied without an overflow check would look like a small, mappable request, and the
    // Span would then claim elements far beyond its pages.
    static_assert(tooManyImages == 0xAAAAAAAAAAAAAAB);
    auto images = memory.span<dyld_image_info>(arena, tooManyImages);
    checkEqual("a Span too large for the address space is refused as a bad request", images.error(), Memory::Error::InvalidRequest);
    checkEqualHex("and keeps the address it was asked for", images.address(), arena);
}

void testMoves(Memory& memory, Address arena, size_t pageSize)
{
    {
        auto span = memory.span<uint64_t>(arena + 7 * pageSize, 1);
        auto moved = std::move(span);
        // Reading the moved-from handle is intended: it has to be empty, or both destructors would
        // release the one region.
        check("a moved-from Span no longer maps", !span.isValid());
        check("and holds nothing", span.empty());
        check("the moved-to Span still maps", moved.isValid());
        if (moved.isValid())
            checkEqualHex("and still reads", moved[0], firstWordPattern + 7);
        checkEqual("holding the one region", memory.regionCount(), 1u);
    }
    checkEqual("which the move did not release twice", memory.regionCount(), 0u);
    {
        // A zero-length request is a simple way to get a handle that carries an error and owns no
        // region.
        auto refused = memory.span<uint8_t>(arena, 0);
        auto carried = std::move(refused);
        check("moving a refused Span leaves it invalid", !carried.isValid());
        checkEqual("and carries the reason along", carried.error(), Memory::Error::InvalidRequest);
    }
    {
        auto word = memory.ptr<uint64_t>(arena + 7 * pageSize);
        auto moved = std::move(word);
        check("a moved-from Ptr no longer maps", !word);
        if (moved.isValid())
            checkEqualHex("the moved-to one still reads", *moved, firstWordPattern + 7);
        checkEqual("holding the one region", memory.regionCount(), 1u);
    }
    checkEqual("which that move did not release twice", memory.regionCount(), 0u);
}

void testSpanAccess(Memory& memory, Address arena, size_t pageSize)
{
    {
        auto bytes = memory.span<uint8_t>(arena + readOnlyPage * pageSize, pageSize + 8);
        check("a range spanning two regions maps", bytes.isValid());
        checkEqual("as large as was asked for", bytes.size(), pageSize + 8);
        if (bytes.isValid()) {
            checkEqualHex("a Span passes for a std::span, and the read-only page reads back", firstWordOf(bytes), firstWordPattern + 4);
            checkEqualHex("so does its neighbour, through a subspan", firstWordOf(std::span<const uint8_t>(bytes).subspan(pageSize)), firstWordPattern + 5);
            // The first word of page 4 is 0xC03B5E0000000004. Stored little-endian, it has 0x04 as
            // its lowest byte, and the last of the range's pageSize + 8 bytes is the top byte of
            // page 5's first word, 0xC0.
            checkEqualHex("front() is the first byte of the range", bytes.front(), 4u);
            checkEqualHex("back() is the last byte of the range", bytes.back(), firstWordPattern >> 56);
            checkEqualHex("indexing reaches the end of the read-only page", firstWordOf(std::span<const uint8_t>(bytes).subspan(pageSize - 8)), lastWordPattern + 4);
        }
    }
    {
        auto words = memory.span<uint64_t>(arena, 2);
        check("a two-element range maps", words.isValid());
        size_t count = 0;
        uint64_t firstSeen = 0;
        for (uint64_t word : words) {
            if (!count)
                firstSeen = word;
            ++count;
        }
        checkEqual("a range-for visits every element", count, 2u);
        checkEqualHex("starting at the first", firstSeen, firstWordPattern);
        if (words.isValid())
            checkEqualHex("back() is the last element", words.back(), words[1]);
    }
}

void testFailures(Memory& memory, Address arena, size_t pageSize)
{
    {
        auto span = memory.span<uint8_t>(arena + holePage * pageSize, 8);
        check("an unmapped page does not map", !span.isValid());
        checkEqual("and says the range is not mapped", span.error(), Memory::Error::UnmappedHole);
        check("and reads as a null pointer", !span.data());
        check("and holds nothing", span.empty());
        check("so the std::span it stands in for is empty too", std::span<const uint8_t>(span).empty());
    }
    {
        // Page 2 is readable and page 3 is the hole. The request fails as a whole; no shorter Span
        // over the readable part is handed out.
        auto span = memory.span<uint8_t>(arena + 2 * pageSize, 2 * pageSize);
        check("a range running into a hole does not map", !span.isValid());
        checkEqual("for the same reason", span.error(), Memory::Error::UnmappedHole);
    }
    {
        auto span = memory.span<uint8_t>(arena + inaccessiblePage * pageSize, 8);
        check("an inaccessible page does not map", !span.isValid());
        checkEqual("and says it denies read access", span.error(), Memory::Error::NotReadable);
    }
    {
        auto span = memory.span<uint8_t>(arena, 0);
        check("a zero-length range does not map", !span.isValid());
        checkEqual("and is rejected as a bad request", span.error(), Memory::Error::InvalidRequest);
    }
    {
        auto span = memory.span<uint8_t>(Address(8), 8);
        check("a near-null address does not map", !span.isValid());
        checkEqual("and is rejected as a bad request", span.error(), Memory::Error::InvalidRequest);
    }
    {
        // The end of this range, arena + SIZE_MAX, wraps around to arena - 1. It is refused as a
        // bad request, not reported as unmapped.
        auto span = memory.span<uint8_t>(arena, SIZE_MAX);
        check("a range that runs off the address space does not map", !span.isValid());
        checkEqual("and is rejected as a bad request", span.error(), Memory::Error::InvalidRequest);
    }
    {
        // The last page of the address space can never be mapped: a range may end right before it, not in it.
        const Address lastPage(0 - static_cast<uint64_t>(pageSize));
        // UnmappedHole here means that the range passed the bounds check and was looked up. The
        // eight bytes end exactly at lastPage; starting at lastPage - 7 they would end at lastPage
        // + 1.
        auto beforeLastPage = memory.span<uint8_t>(lastPage - 8, 8);
        checkEqual("a range ending where the last page begins goes to the kernel", beforeLastPage.error(), Memory::Error::UnmappedHole);
        auto intoLastPage = memory.span<uint8_t>(lastPage - 7, 8);
        checkEqual("one ending a byte later is refused", intoLastPage.error(), Memory::Error::InvalidRequest);
    }
    {
        auto word = memory.ptr<uint64_t>(arena + holePage * pageSize);
        check("ptr<T> on an unmapped page does not map", !word);
        check("and reads as a null pointer", !word.get());
        checkEqual("and reports why", word.error(), Memory::Error::UnmappedHole);
        checkEqual("and holds nothing", word.sizeInBytes(), 0u);
    }
    // A refused request must not leave a region behind in the bookkeeping either.
    checkEqual("nothing is left mapped", memory.regionCount(), 0u);
}

// Expects the caller to hold a handle on the same page. That handle keeps the region alive between
// rounds; without it each round would map afresh, perhaps at another local address, and the
// comparison with lastLocalBase could fail.
void mapRepeatedly(Memory& memory, Address arena, const uint64_t* lastLocalBase)
{
    for (unsigned round = 0; round < 50; ++round) {
        auto word = memory.ptr<uint64_t>(arena);
        check("every round maps", word.isValid());
        checkEqual("should map to the same page", lastLocalBase, word.get());
        check("and its pages are present while the handle lives", isMappedLocally(lastLocalBase));
        checkEqual("repeated mapping of same address should not add additional mapping", memory.regionCount(), 1u);
    }
}

void testLocalMappings(Memory& memory, Address arena, size_t pageSize)
{
    const void* localBase = nullptr;
    {
        auto span = memory.span<uint8_t>(arena, pageSize);
        // Kept past the handle's life only as an address to ask the kernel about; it must not be
        // dereferenced after the scope ends.
        localBase = span.data();
        check("the page maps", span.isValid());
        check("and its pages are present while the handle lives", isMappedLocally(localBase));
    }
    checkEqual("the region leaves the bookkeeping", memory.regionCount(), 0u);
    // An empty count alone would not prove this, as a region could be forgotten without being
    // unmapped.
    check("and its pages are actually unmapped", !isMappedLocally(localBase));

    const uint64_t* lastLocalBase = nullptr;
    {
        auto word = memory.ptr<uint64_t>(arena);
        lastLocalBase = word.get();
        check("mapping should succeed", word.isValid());
        checkEqual("first mapping", memory.regionCount(), 1u);
        mapRepeatedly(memory, arena, lastLocalBase);
        checkEqual("repeated mapping and release leaves no additional mapping behind", memory.regionCount(), 1u);
    }
    checkEqual("last mapping should have been released", memory.regionCount(), 0u);
    check("and the last round's pages are unmapped, not leaked", !isMappedLocally(lastLocalBase));
}

void testLeaks(Memory& memory, Address arena, size_t pageSize)
{
    const void* localBases[leakTestRounds] = { };
    uint32_t seed = cryptographicallyRandomNumber<uint32_t>();
    dataLogLn("    leak test seed ", RawHex(seed));
    LeakTestGenerator generator(seed);
    for (unsigned round = 0; round < leakTestRounds; ++round) {
        // The mask gives an index from 0 to 3, which fits the four entries of arenaPages. Changing
        // the number of entries means changing the mask.
        uint32_t page = arenaPages[generator.advance() & 3];
        auto word = memory.ptr<uint64_t>(arena + page * pageSize);
        check("every round maps", word.isValid());
        localBases[round] = word.get();
        check("the page should be mapped", isMappedLocally(localBases[round]));
    }
    checkEqual("all mappings should have been released", memory.regionCount(), 0u);
    // Waits until the last round is over because a later round may reuse a local address that an
    // earlier one gave back.
    for (const void* localBase : localBases)
        check("all mapped pages should be unmapped, not leaked", !isMappedLocally(localBase));
}

} // namespace

void testMemory()
{
    SuiteTracer tracer("Memory");
    if (!tracer.shouldRun())
        return;

    // Declared before the Process and the Snapshot, so it is destroyed after both.
    TestArena arena;
    if (!arena.isBuilt()) {
        check("the test arena could be built", false);
        return;
    }
    RefPtr<Process> process = Process::create(getpid());
    if (!process->attach()) {
        check("attaching to this process succeeds", false);
        return;
    }
    Snapshot snapshot(process);
    if (!snapshot.isValid()) {
        check("a snapshot of this process is valid", false);
        return;
    }

    Memory& memory = snapshot.memory();
    const size_t pageSize = Memory::pageSize();
    testReading(memory, arena.address(), pageSize);
    testRegionChoice(memory, arena.address(), pageSize);
    testMoves(memory, arena.address(), pageSize);
    testSpanAccess(memory, arena.address(), pageSize);
    testFailures(memory, arena.address(), pageSize);
    testLocalMappings(memory, arena.address(), pageSize);
    testLeaks(memory, arena.address(), pageSize);
}

} // namespace ZorToolsTest
