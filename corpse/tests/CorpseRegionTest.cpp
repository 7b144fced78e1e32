/*
 * Checks how a region of a corpse is found and measured, using memory whose layout the test
 * controls. testRegion maps an area, cuts holes into it, touches three pages of the five-page
 * stretch that begins at page 12 and then takes a snapshot. checkRegionsOfCorpse gets the corpse
 * port and the start of the area, and works out each expected address and page count from these.
 * The holes and the touches have to come before the snapshot, because the corpse shows the memory
 * as it was when it was made.
 */
#include "LibZorToolsSuites.h"
#include "LibZorToolsTestUtilities.h"

#include "corpse/CorpseMemory.h"
#include "corpse/Region.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

namespace ZorToolsTest {

using Zor::Corpse::Address;
using Zor::Corpse::Memory;
using Zor::Corpse::Region;

// The mapping is five user pages; its first two were written and its third only read before the snapshot.
static void checkRegionsOfCorpse(mach_port_t task, char* testArea, size_t userPageSize)
{
    const uint64_t kernelPageSize = Memory::pageSize();
    // Regions count kernel pages while the test maps user pages, so the counts are converted. With
    // 16384-byte user pages and 4096-byte kernel pages, two written pages become 2 * 16384 / 4096
    // = 8 and three accessed ones become 12; with equal sizes they stay 2 and 3.
    const uint64_t writtenKernelPages = 2 * userPageSize / kernelPageSize;
    const uint64_t accessedKernelPages = 3 * userPageSize / kernelPageSize;
    const auto pageAddress = [&](size_t page) { return Address(reinterpret_cast<uintptr_t>(testArea + page * userPageSize)); };
    const Address mapping = pageAddress(12);

    std::optional<Region> region = Region::findContaining(task, mapping);
    if (check("the region holding a known mapping is found", region)) {
        checkEqualHex("the region starts where the mapping does", region->base(), mapping);
        checkEqual("the region is as large as the mapping", region->size(), 5 * userPageSize);
        checkEqualHex("the region ends where the mapping does", region->end(), mapping + 5 * userPageSize);
        checkEqual("the region holds as many pages as were mapped", region->pageCount(), 5 * userPageSize / kernelPageSize);
        check("a region contains its first byte", region->contains(region->base()));
        // end() is exclusive: the last byte inside is end() - 1, and end() itself already belongs
        // to the hole at page 17.
        check("a region contains its last byte", region->contains(region->end() - 1));
        check("a region does not contain the byte after its end", !region->contains(region->end()));
        check("a region does not contain the byte before its base", !region->contains(region->base() - 1));
        checkEqual("the pages that were accessed are the resident ones", region->residentPageCount(), accessedKernelPages);
        // A range, because the third page was only read and may or may not be counted as dirty.
        check("every page that was written is dirty and no page that was never accessed is",
            region->dirtyPageCount() >= writtenKernelPages && region->dirtyPageCount() <= accessedKernelPages);
    }

    region = Region::findContaining(task, mapping + userPageSize + 16);
    if (check("an address inside the mapping finds the region", region))
        checkEqualHex("any address in a region finds its base", region->base(), mapping);

    // The mapping begins right after this hole, so a look-up that settled for the next region
    // above the address would wrongly succeed here.
    region = Region::findContaining(task, pageAddress(11));
    check("an address in an unmapped hole finds no region", !region);
    region = Region::findContaining(task, pageAddress(17));
    check("an address in the hole above a region finds no region", !region);

    // The C library's text, where memcpy lives, is this platform's counterpart of the shared cache.
    region = Region::findContaining(task, Address(reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, "memcpy"))));
    if (check("an address in the shared cache finds a region", region))
        check("a shared cache region has a size", region->size());
}

void testRegion()
{
    SuiteTracer tracer("Region");
    if (!tracer.shouldRun())
        return;

    // Nineteen pages, of which 10, 12 to 16 and 18 stay: the holes at 11 and 17 keep the kernel from merging the
    // five-page mapping with its neighbours.
    const size_t userPageSize = getpagesize();
    // One mmap call makes the pages contiguous, so the holes cut below lie exactly beside the
    // five-page stretch.
    void* area = mmap(nullptr, 19 * userPageSize, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0);
    if (area == MAP_FAILED) {
        check("the required test VA should be mappable", false);
        return;
    }
    char* testArea = static_cast<char*>(area);
    char* mapping = testArea + 12 * userPageSize;
    munmap(testArea, 10 * userPageSize);
    munmap(testArea + 11 * userPageSize, userPageSize);
    munmap(testArea + 17 * userPageSize, userPageSize);

    // One byte is enough to touch a whole page. The read goes through a volatile pointer so that
    // the compiler can't drop it, and the last two pages stay untouched.
    mapping[0] = 1;
    mapping[userPageSize] = 1;
    (void)*static_cast<volatile char*>(mapping + 2 * userPageSize);

    // Made after the touches, so that its corpse holds them.
    SelfSnapshot snapshot;
    // An invalid fixture has already recorded its own failure, so nothing is reported here.
    if (snapshot.isValid())
        checkRegionsOfCorpse(snapshot.snapshot()->corpsePort(), testArea, userPageSize);

    // The three remaining pieces are released one by one: something else may have been mapped into
    // the holes since, and a single munmap over the whole area would remove that too.
    munmap(testArea + 10 * userPageSize, userPageSize);
    munmap(mapping, 5 * userPageSize);
    munmap(testArea + 18 * userPageSize, userPageSize);
}

} // namespace ZorToolsTest
