/*
 * Tests corpses, the frozen images of a task that task_generate_corpse makes, by comparing what
 * the Mach calls say about them with known contents, the live process or /proc. The usual path is
 * to prepare memory or threads, freeze them, and then read the image through remap(), region
 * queries or thread calls. CorpseOfSelf prepares an arena for the memory tests, NamedThreads parks
 * threads for the thread tests, and CorpseRight gives a port back at the end of its scope. Several
 * tests count names before and after, so whatever a test takes in between must be returned before
 * the second count.
 */
#include "ChildProcess.h"

#include <mach/mach.h>
#include <mach/corpse_linux.h>
#include <mach/mach_vm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <link.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace Zor::Mach::Testing;

// This program's own dynamic section, a symbol the linker defines. The task_info test walks it to
// learn the dynamic linker's record independently of the call under test.
extern ElfW(Dyn) _DYNAMIC[];

namespace {

// As a 64-bit value it keeps products such as 8 * page in the type that the mach_vm calls take.
// DyingRightsLeaveNothingBehind also uses the address of this constant as memory to copy.
const mach_vm_size_t page = vm_kernel_page_size;

// Counts the port names this task holds, the measure for leaked rights. A failed call gives 0,
// which a comparison with an earlier count would show as a difference.
size_t nameCount()
{
    mach_port_name_array_t names = nullptr;
    mach_port_type_array_t types = nullptr;
    mach_msg_type_number_t count = 0, typeCount = 0;
    if (mach_port_names(mach_task_self(), &names, &count, &types, &typeCount) != KERN_SUCCESS)
        return 0;
    // Both arrays are memory allocated for the caller and must go back, or each count would itself
    // leak. The size is in bytes, four per entry: three names free 12 bytes.
    mach_vm_deallocate(mach_task_self(), reinterpret_cast<mach_vm_address_t>(names), count * 4);
    mach_vm_deallocate(mach_task_self(), reinterpret_cast<mach_vm_address_t>(types), typeCount * 4);
    return count;
}

// The descriptor that opendir holds is counted too. As it is open during every count, it cancels
// out when two counts are compared.
size_t openDescriptorCount()
{
    size_t count = 0;
    if (DIR* directory = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(directory))
            count += entry->d_name[0] != '.';
        closedir(directory);
    }
    return count;
}

// Processes whose parent is this one, zombies included.
size_t childProcessCount()
{
    size_t count = 0;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            // Process directories start with a digit from 1 to 9; entries such as "self" or
            // "meminfo" are skipped.
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
                continue;
            std::string path = std::string("/proc/") + entry->d_name + "/stat";
            // A process may end between the listing and this open. It is then simply not counted.
            if (FILE* stat = std::fopen(path.c_str(), "r")) {
                int parent = 0;
                // The starred conversions are read but not stored, so a full match returns 1, for
                // the parent alone: "42 (cat) S 7" gives parent 7.
                if (std::fscanf(stat, "%*d (%*[^)]) %*c %d", &parent) == 1 && parent == getpid())
                    ++count;
                std::fclose(stat);
            }
        }
        closedir(proc);
    }
    return count;
}

// Asks the Mach view of this task's memory, which leaves out copies that were given back but are
// kept for reuse. listedByTheKernel() is the counterpart that still shows those.
bool isMappedLocally(mach_vm_address_t address)
{
    mach_vm_address_t regionAddress = address;
    mach_vm_size_t size = 0;
    vm_region_basic_info_data_64_t info {};
    mach_msg_type_number_t count = VM_REGION_BASIC_INFO_COUNT_64;
    mach_port_t objectName;
    // Success alone proves nothing, because a query inside a hole answers with the next region
    // above. Asked for 0x5000 and given a region at 0x8000, the bounds test says false.
    return mach_vm_region(mach_task_self(), &regionAddress, &size, VM_REGION_BASIC_INFO_64,
               reinterpret_cast<vm_region_info_t>(&info), &count, &objectName)
        == KERN_SUCCESS
        && regionAddress <= address && address < regionAddress + size;
}

// Whether the kernel's own list of a process's mappings holds address, whatever the Mach calls say.
bool listedByTheKernel(mach_vm_address_t address, const std::string& process = "self")
{
    FILE* maps = std::fopen(("/proc/" + process + "/maps").c_str(), "r");
    if (!maps)
        return false;
    bool listed = false;
    unsigned long long start = 0, end = 0;
    char line[4096];
    // The end of a mapping is exclusive: a line that starts with "1000-3000" holds 0x2fff but not
    // 0x3000. The sscanf count is tested first, so start and end are compared only when both came
    // from this line.
    while (!listed && std::fgets(line, sizeof line, maps))
        listed = std::sscanf(line, "%llx-%llx", &start, &end) == 2 && start <= address && address < end;
    std::fclose(maps);
    return listed;
}

// A corpse port, given back when the owner goes.
class CorpseRight {
public:
    // The constructor cannot report failure, so a test must check result() before it uses port().
    explicit CorpseRight(mach_port_t task)
        : m_result(task_generate_corpse(task, &m_port))
    {
    }
    ~CorpseRight()
    {
        if (MACH_PORT_VALID(m_port))
            mach_port_deallocate(mach_task_self(), m_port);
    }
    // A copy would give the same right back a second time in its destructor.
    CorpseRight(const CorpseRight&) = delete;
    CorpseRight& operator=(const CorpseRight&) = delete;

    kern_return_t result() const { return m_result; }
    mach_port_t port() const { return m_port; }
    // Hands the right over to the caller. The destructor then finds the null name and does
    // nothing, so a test can drop the port at a moment of its choosing.
    mach_port_t release() { return std::exchange(m_port, MACH_PORT_NULL); }

private:
    // Must stay declared before m_result. Members are initialised in this order, so the null is
    // set first and task_generate_corpse then writes the name over it; the other way round the
    // null would wipe out the name and the right would be lost.
    mach_port_t m_port { MACH_PORT_NULL };
    kern_return_t m_result;
};

// After a failure the address has no meaning for the caller, so result is to be checked first.
struct Remapped {
    kern_return_t result;
    mach_vm_address_t address;
};

// Copies a range of the corpse into this task and returns where it landed. The defaults let the
// system choose the place; where is for calls with VM_FLAGS_FIXED. On success the caller owns the
// mapping and must deallocate it.
Remapped remap(mach_port_t corpse, mach_vm_address_t source, mach_vm_size_t size,
    vm_inherit_t inheritance = VM_INHERIT_NONE, int flags = VM_FLAGS_ANYWHERE, mach_vm_address_t where = 0)
{
    Remapped remapped { KERN_FAILURE, where };
    // Both values go in as the protection asked for and come back as the one granted, which is why
    // they are compared again after the call.
    vm_prot_t current = VM_PROT_READ, maximum = VM_PROT_READ;
    remapped.result = mach_vm_remap_new(mach_task_self(), &remapped.address, size, 0, flags, corpse, source, FALSE,
        &current, &maximum, inheritance);
    if (remapped.result == KERN_SUCCESS) {
        // These checks do not end the test, so the caller still receives the address and can give
        // the copy back.
        EXPECT_EQ(current, VM_PROT_READ);
        EXPECT_EQ(maximum, VM_PROT_READ);
    }
    return remapped;
}

// Takes the number as an address in this process and reads eight bytes from it. The address must
// be mapped and readable, or the read faults.
uint64_t firstWord(mach_vm_address_t address)
{
    uint64_t word;
    std::memcpy(&word, reinterpret_cast<const void*>(address), sizeof word);
    return word;
}

// Eight pages with a known word at the start of each: page 3 unmapped, page 4 read-only, page 6
// inaccessible. The corpse is taken after the arena is built; afterwards the arena is overwritten.
class CorpseOfSelf : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every word is written while all eight pages are still writable, and only then do pages
        // 3, 4 and 6 change. The value carries the page index, so page 5 starts with
        // 0xC03B5E0000000005 and a copy of the wrong page shows at once.
        ASSERT_EQ(mach_vm_allocate(mach_task_self(), &base, 8 * page, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
        for (unsigned k = 0; k < 8; ++k)
            *reinterpret_cast<uint64_t*>(at(k)) = 0xC03B5E0000000000 + k;
        ASSERT_EQ(mach_vm_deallocate(mach_task_self(), at(3), page), KERN_SUCCESS);
        ASSERT_EQ(mach_vm_protect(mach_task_self(), at(4), page, FALSE, VM_PROT_READ), KERN_SUCCESS);
        ASSERT_EQ(mach_vm_protect(mach_task_self(), at(6), page, FALSE, VM_PROT_NONE), KERN_SUCCESS);
        corpse.emplace(mach_task_self());
        ASSERT_EQ(corpse->result(), KERN_SUCCESS) << mach_error_string(corpse->result());
        // Leaves out pages 3, 4 and 6, where a write would fault. Since page 4 keeps its word in
        // the live memory as well, only the other pages can tell frozen bytes from live ones.
        for (unsigned k : { 0u, 1u, 2u, 5u, 7u })
            *reinterpret_cast<uint64_t*>(at(k)) = 0xDEAD;
    }
    void TearDown() override
    {
        // Releases the corpse even when a test has already done so, since reset() on an empty
        // optional does nothing.
        corpse.reset();
        mach_vm_deallocate(mach_task_self(), base, 8 * page);
    }

    mach_vm_address_t at(unsigned pageIndex) const { return base + pageIndex * page; }

    mach_vm_address_t base = 0;
    // Optional because the corpse may be taken only once the arena is complete, and because a test
    // may end it early with reset().
    std::optional<CorpseRight> corpse;
};

} // namespace

TEST(Corpse, EachCorpseIsANewRightThatDiesWithItsLastReference)
{
    // Counted before the first corpse, so that the two rights show up as before + 2 and their
    // release as before again.
    const size_t before = nameCount();
    mach_port_t first = MACH_PORT_NULL, second = MACH_PORT_NULL;
    ASSERT_EQ(task_generate_corpse(mach_task_self(), &first), KERN_SUCCESS);
    ASSERT_EQ(task_generate_corpse(mach_task_self(), &second), KERN_SUCCESS);
    EXPECT_TRUE(MACH_PORT_VALID(first));
    EXPECT_NE(first, second);
    mach_port_urefs_t references = 0;
    EXPECT_EQ(mach_port_get_refs(mach_task_self(), first, MACH_PORT_RIGHT_SEND, &references), KERN_SUCCESS);
    // A new right starts with a single reference, so the one deallocate below is enough to end it.
    EXPECT_EQ(references, 1u);
    EXPECT_EQ(nameCount(), before + 2);
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), first), KERN_SUCCESS);
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), second), KERN_SUCCESS);
    EXPECT_EQ(nameCount(), before);
}

TEST(Corpse, RefusesWhatIsNoLiveTask)
{
    // Starts as something other than null, so that the check after the call proves the failing
    // call itself wrote MACH_PORT_NULL.
    mach_port_t corpse = 0x55;
    EXPECT_EQ(task_generate_corpse(0x7ffffff3, &corpse), KERN_INVALID_ARGUMENT);
    EXPECT_EQ(corpse, static_cast<mach_port_t>(MACH_PORT_NULL));

    CorpseRight first(mach_task_self());
    ASSERT_EQ(first.result(), KERN_SUCCESS);
    EXPECT_EQ(task_generate_corpse(first.port(), &corpse), KERN_NOT_SUPPORTED) << "no corpse of a corpse";

    SleepingChild child;
    mach_port_name_t task = MACH_PORT_NULL;
    ASSERT_EQ(task_for_pid(mach_task_self(), child.pid(), &task), KERN_SUCCESS);
    // kill(false) waits until the child has exited but leaves it a zombie. The pid therefore still
    // exists and cannot be reused, and the refusal below comes from the exit, not from a missing
    // process.
    child.kill(/*reap*/ false);
    EXPECT_EQ(task_generate_corpse(task, &corpse), KERN_FAILURE) << "the process has exited";
    mach_port_deallocate(mach_task_self(), task);
}

TEST(Corpse, DyingRightsLeaveNothingBehind)
{
    mach_task_self(); // the own task's pidfd is held for good from its first use
    // All three counts are taken after the own task's first use, because the descriptor opened
    // there stays open and would otherwise look like a leak.
    const size_t descriptors = openDescriptorCount();
    const size_t children = childProcessCount();
    const size_t names = nameCount();
    // Twenty rounds make a small leak plain: one lost descriptor per round would leave the last
    // count 20 too high.
    for (int round = 0; round < 20; ++round) {
        mach_port_t corpse = MACH_PORT_NULL;
        ASSERT_EQ(task_generate_corpse(mach_task_self(), &corpse), KERN_SUCCESS);
        thread_act_array_t threads = nullptr;
        mach_msg_type_number_t count = 0;
        ASSERT_EQ(task_threads(corpse, &threads, &count), KERN_SUCCESS);
        vm_prot_t current = VM_PROT_READ, maximum = VM_PROT_READ;
        mach_vm_address_t copy = 0;
        // Asks for only the eight bytes of the constant, but memory is mapped in whole pages. That
        // is why a full page is deallocated afterwards.
        ASSERT_EQ(mach_vm_remap_new(mach_task_self(), &copy, sizeof page, 0, VM_FLAGS_ANYWHERE, corpse,
                      reinterpret_cast<mach_vm_address_t>(&page), FALSE, &current, &maximum, VM_INHERIT_NONE),
            KERN_SUCCESS);
        mach_vm_deallocate(mach_task_self(), copy, page);
        // Half the rounds give the corpse back before its threads, which then keep it alive.
        if (round % 2)
            mach_port_deallocate(mach_task_self(), corpse);
        // Each thread in the array is a right of its own. Giving back the array's memory does not
        // release them, so both steps are needed.
        for (mach_msg_type_number_t i = 0; i < count; ++i)
            mach_port_deallocate(mach_task_self(), threads[i]);
        mach_vm_deallocate(mach_task_self(), reinterpret_cast<mach_vm_address_t>(threads), count * 4);
        if (round % 2 == 0)
            mach_port_deallocate(mach_task_self(), corpse);
    }
    EXPECT_EQ(nameCount(), names);
    EXPECT_EQ(openDescriptorCount(), descriptors);
    EXPECT_EQ(childProcessCount(), children);
}

TEST_F(CorpseOfSelf, RemapGivesTheFrozenBytesReadOnly)
{
    // Covers pages 0 to 2, which the fixture has since overwritten with 0xDEAD. Finding the old
    // words shows that the bytes come from the corpse, and the word of page 2 shows that the order
    // is kept across the range.
    auto remapped = remap(corpse->port(), at(0), 3 * page);
    ASSERT_EQ(remapped.result, KERN_SUCCESS);
    EXPECT_EQ(remapped.address % page, 0u);
    EXPECT_EQ(firstWord(remapped.address), 0xC03B5E0000000000u) << "the bytes as they were at the freeze";
    EXPECT_EQ(firstWord(remapped.address + 2 * page), 0xC03B5E0000000002u);

    // Asks this task's own map about the copy, not the remap call, so the read-only protection is
    // confirmed by a second source.
    mach_vm_address_t regionAddress = remapped.address;
    mach_vm_size_t size = 0;
    vm_region_basic_info_data_64_t info {};
    mach_msg_type_number_t count = VM_REGION_BASIC_INFO_COUNT_64;
    mach_port_t objectName;
    ASSERT_EQ(mach_vm_region(mach_task_self(), &regionAddress, &size, VM_REGION_BASIC_INFO_64,
                  reinterpret_cast<vm_region_info_t>(&info), &count, &objectName),
        KERN_SUCCESS);
    EXPECT_EQ(info.protection, VM_PROT_READ);

    EXPECT_EQ(mach_vm_deallocate(mach_task_self(), remapped.address, 3 * page), KERN_SUCCESS);
    EXPECT_FALSE(isMappedLocally(remapped.address));
}

TEST_F(CorpseOfSelf, ADeallocatedCopyComesBackWithTheNewBytes)
{
    // A one-page copy that is given back stays mapped for reuse while the Mach calls treat it as
    // gone. The two checks below therefore expect opposite answers for the same address.
    auto first = remap(corpse->port(), at(0), page);
    ASSERT_EQ(first.result, KERN_SUCCESS);
    ASSERT_EQ(mach_vm_deallocate(mach_task_self(), first.address, page), KERN_SUCCESS);
    EXPECT_FALSE(isMappedLocally(first.address)) << "gone, as far as the task's regions tell";
    EXPECT_TRUE(listedByTheKernel(first.address)) << "kept for the next copy of one page";
    EXPECT_EQ(mach_vm_deallocate(mach_task_self(), first.address, page), KERN_SUCCESS) << "given back twice";

    // Pages 3 and 6 are left out because they cannot be copied. Page 4 shows that a page frozen as
    // read-only can refill the same place as one that was writable.
    for (unsigned k : { 1u, 2u, 4u, 5u }) {
        auto again = remap(corpse->port(), at(k), page);
        ASSERT_EQ(again.result, KERN_SUCCESS);
        EXPECT_EQ(again.address, first.address) << "the same pages, refilled";
        EXPECT_EQ(firstWord(again.address), 0xC03B5E0000000000u + k);
        // A refilled copy must not become writable through mach_vm_protect.
        EXPECT_EQ(mach_vm_protect(mach_task_self(), again.address, page, FALSE, VM_PROT_READ | VM_PROT_WRITE),
            KERN_PROTECTION_FAILURE)
            << "a copy stays read-only";
        EXPECT_EQ(mach_vm_deallocate(mach_task_self(), again.address, page), KERN_SUCCESS);
    }

    // Pages 2 and 3 include the hole and are refused, and pages 4 and 5 are copied right after
    // that. A refused request thus leaves the next one working.
    auto refused = remap(corpse->port(), at(2), 2 * page);
    EXPECT_EQ(refused.result, KERN_INVALID_ADDRESS);
    auto two = remap(corpse->port(), at(4), 2 * page);
    ASSERT_EQ(two.result, KERN_SUCCESS);
    EXPECT_EQ(firstWord(two.address + page), 0xC03B5E0000000005u);
    mach_vm_deallocate(mach_task_self(), two.address, 2 * page);
}

TEST_F(CorpseOfSelf, PartOfACopyDeallocatedIsUnmappedForGood)
{
    auto copy = remap(corpse->port(), at(0), 3 * page);
    ASSERT_EQ(copy.result, KERN_SUCCESS);
    // Takes out only the middle of three pages. The outer two must stay mapped with their bytes,
    // so such a remainder can no longer be kept as a whole copy.
    ASSERT_EQ(mach_vm_deallocate(mach_task_self(), copy.address + page, page), KERN_SUCCESS);
    EXPECT_FALSE(isMappedLocally(copy.address + page));
    EXPECT_EQ(firstWord(copy.address), 0xC03B5E0000000000u);
    EXPECT_EQ(firstWord(copy.address + 2 * page), 0xC03B5E0000000002u);

    // Has the same size as the first copy. Were the first one wrongly kept for reuse, this request
    // would be the one to get its address.
    auto other = remap(corpse->port(), at(0), 3 * page);
    ASSERT_EQ(other.result, KERN_SUCCESS);
    EXPECT_NE(other.address, copy.address) << "what is left of the copy is not handed out again";
    mach_vm_deallocate(mach_task_self(), other.address, 3 * page);
    // The range includes the middle page that is already gone; the pages on both sides of it still
    // have to go. The kernel's list is asked afterwards because the Mach view would hide pages
    // kept for reuse.
    mach_vm_deallocate(mach_task_self(), copy.address, 3 * page);
    EXPECT_FALSE(listedByTheKernel(copy.address));
    EXPECT_FALSE(listedByTheKernel(copy.address + 2 * page));
}

TEST_F(CorpseOfSelf, PagesGivenBackReadAsAHoleAndLeaveTheCorpse)
{
    // Made before the page leaves the corpse, to show that a finished copy does not depend on the
    // corpse's page any more.
    auto held = remap(corpse->port(), at(1), page);
    ASSERT_EQ(held.result, KERN_SUCCESS);
    // The port is the corpse's, so the address is one in the corpse's memory. The live page at the
    // same address is not touched, as the last check of this test confirms.
    ASSERT_EQ(mach_vm_deallocate(corpse->port(), at(1), page), KERN_SUCCESS);
    EXPECT_EQ(mach_vm_deallocate(corpse->port(), at(1), page), KERN_SUCCESS) << "given back twice";
    EXPECT_EQ(firstWord(held.address), 0xC03B5E0000000001u) << "a copy made before keeps its bytes";
    mach_vm_deallocate(mach_task_self(), held.address, page);

    EXPECT_EQ(remap(corpse->port(), at(1), page).result, KERN_INVALID_ADDRESS);
    // One missing page refuses the whole range, although page 0 alone can still be copied.
    EXPECT_EQ(remap(corpse->port(), at(0), 2 * page).result, KERN_INVALID_ADDRESS);
    for (unsigned k : { 0u, 2u }) {
        auto kept = remap(corpse->port(), at(k), page);
        ASSERT_EQ(kept.result, KERN_SUCCESS);
        EXPECT_EQ(firstWord(kept.address), 0xC03B5E0000000000u + k) << "the pages beside it read as frozen";
        mach_vm_deallocate(mach_task_self(), kept.address, page);
    }

    // The corpse's map lists the pages on either side as two regions.
    for (auto [asked, start] : { std::pair { at(0), at(0) }, { at(1), at(2) } }) {
        // Asked at page 0, the query finds page 0. Asked at page 1, now a hole, it moves up to
        // page 2. Both regions are one page long, because page 1 and the fixture's unmapped page 3
        // bound them.
        mach_vm_address_t address = asked;
        mach_vm_size_t size = 0;
        natural_t depth = 0;
        vm_region_submap_info_data_64_t info {};
        mach_msg_type_number_t count = VM_REGION_SUBMAP_INFO_COUNT_64;
        ASSERT_EQ(mach_vm_region_recurse(corpse->port(), &address, &size, &depth,
                      reinterpret_cast<vm_region_recurse_info_t>(&info), &count),
            KERN_SUCCESS);
        EXPECT_EQ(address, start);
        EXPECT_EQ(size, page);
    }

    // The corpse itself lets go of the page soon after, and only of that page; this process keeps it.
    pid_t corpsePid = 0;
    ASSERT_EQ(zor_linux_corpse_pid(corpse->port(), &corpsePid), KERN_SUCCESS);
    const std::string corpseProcess = std::to_string(corpsePid);
    // The corpse drops the page some time after the call has returned, so the kernel's list is
    // polled: 500 waits of 10 ms, about five seconds, before the check below fails.
    for (int wait = 0; wait < 500 && listedByTheKernel(at(1), corpseProcess); ++wait)
        ::usleep(10000);
    EXPECT_FALSE(listedByTheKernel(at(1), corpseProcess));
    EXPECT_TRUE(listedByTheKernel(at(0), corpseProcess));
    EXPECT_TRUE(listedByTheKernel(at(2), corpseProcess));
    EXPECT_TRUE(listedByTheKernel(at(1)));
    // The live page still holds what the fixture wrote after the freeze.
    EXPECT_EQ(firstWord(at(1)), 0xDEADu);
}

TEST_F(CorpseOfSelf, ACopyHeldPastTheLastCorpseStaysUntilDeallocated)
{
    // Despite its name, kept is the copy given back below, which leaves it in the pool. held stays
    // with the test past the end of the corpse.
    auto kept = remap(corpse->port(), at(1), page);
    auto held = remap(corpse->port(), at(2), page);
    ASSERT_EQ(kept.result, KERN_SUCCESS);
    ASSERT_EQ(held.result, KERN_SUCCESS);
    ASSERT_EQ(mach_vm_deallocate(mach_task_self(), kept.address, page), KERN_SUCCESS);
    // Drops the only corpse this test holds. The pooled page must go with it, but not the copy
    // still in use.
    corpse.reset();
    EXPECT_FALSE(listedByTheKernel(kept.address)) << "the pool goes with the last corpse";
    EXPECT_EQ(firstWord(held.address), 0xC03B5E0000000002u);
    EXPECT_EQ(mach_vm_deallocate(mach_task_self(), held.address, page), KERN_SUCCESS);
    EXPECT_FALSE(isMappedLocally(held.address));

    // A child starts without its parent's copies, and copies from a corpse of its own.
    const mach_vm_address_t source = at(0);
    // The child reports by exit status: 2 when it got no corpse, 3 when a copy failed or held the
    // wrong word, 0 when all went well.
    int status = exitStatusOfChild([source] {
        CorpseRight own(mach_task_self());
        if (own.result() != KERN_SUCCESS)
            return 2;
        // The second round follows a copy given back, so it also covers reuse inside the child.
        for (int round = 0; round < 2; ++round) {
            auto copy = remap(own.port(), source, page);
            // Expects 0xDEAD and not the fixture's first word, because the child's corpse is taken
            // after the arena was overwritten.
            if (copy.result != KERN_SUCCESS || firstWord(copy.address) != 0xDEAD)
                return 3;
            mach_vm_deallocate(mach_task_self(), copy.address, page);
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(CorpseOfSelf, RemapAcrossTwoVmas)
{
    // Page 4 is read-only and page 5 writable, so the kernel keeps them as separate mappings. A
    // single remap must join them into one range without a gap.
    auto remapped = remap(corpse->port(), at(4), 2 * page);
    ASSERT_EQ(remapped.result, KERN_SUCCESS);
    EXPECT_EQ(firstWord(remapped.address), 0xC03B5E0000000004u);
    EXPECT_EQ(firstWord(remapped.address + page), 0xC03B5E0000000005u);
    mach_vm_deallocate(mach_task_self(), remapped.address, 2 * page);
}

TEST_F(CorpseOfSelf, RemapRefusesAsMachDoes)
{
    // Each row names a range and the refusal it must get. The size next to the last makes the end
    // wrap round: a start of 0x1000 plus ~0 - 8 gives 0xff7, below the start, which counts as a
    // bad argument and not as a bad address.
    const struct {
        const char* what;
        mach_vm_address_t address;
        mach_vm_size_t size;
        kern_return_t expected;
    } cases[] = {
        { "an unmapped page", at(3), 8, KERN_INVALID_ADDRESS },
        { "a range running into a hole", at(2), 2 * page, KERN_INVALID_ADDRESS },
        { "an inaccessible page", at(6), 8, KERN_PROTECTION_FAILURE },
        { "a range running into an inaccessible page", at(5), 2 * page, KERN_PROTECTION_FAILURE },
        { "page 0", 0, 8, KERN_INVALID_ADDRESS },
        { "a range past the end of the address space", at(0), ~0ull - 8, KERN_INVALID_ARGUMENT },
        { "nothing", at(0), 0, KERN_INVALID_ARGUMENT },
    };
    // The count shows that no refused remap leaves a port name behind.
    const size_t before = nameCount();
    for (const auto& each : cases) {
        auto remapped = remap(corpse->port(), each.address, each.size);
        EXPECT_EQ(remapped.result, each.expected) << each.what;
    }
    EXPECT_EQ(nameCount(), before);

    mach_vm_address_t address = 0;
    // Page 0 was writable when it was frozen, so the refusal comes from the rule about corpses and
    // not from the page's own protection.
    vm_prot_t current = VM_PROT_READ | VM_PROT_WRITE, maximum = VM_PROT_READ | VM_PROT_WRITE;
    EXPECT_EQ(mach_vm_remap_new(mach_task_self(), &address, page, 0, VM_FLAGS_ANYWHERE, corpse->port(), at(0), FALSE,
                  &current, &maximum, VM_INHERIT_NONE),
        KERN_PROTECTION_FAILURE)
        << "a corpse is mapped read-only";
}

// A page the kernel will not give (a file mapping past the end of its file) is a memory error, and the corpse goes
// on answering; once the corpse has ended, killed or with its tracer, every page says so instead, so that a reader
// never takes a corpse gone midway for pages it could not read.
TEST(CorpseMemory, APageThatWillNotComeIsAMemoryErrorAndAnEndedCorpseSaysItHasEnded)
{
    // An array and not a pointer to a literal, since mkstemp writes the chosen name over the X
    // characters.
    char path[] = "/tmp/zor-short-file.XXXXXX";
    int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    // The file has 16 bytes but the mapping has two pages. The first page can be read, its rest
    // filled with zeros; the second lies wholly past the end of the file, and the kernel has
    // nothing to give for it.
    ASSERT_EQ(::ftruncate(file, 16), 0);
    void* mapped = ::mmap(nullptr, 2 * page, PROT_READ, MAP_PRIVATE, file, 0);
    ::close(file);
    ASSERT_NE(mapped, MAP_FAILED);
    const auto inFile = reinterpret_cast<mach_vm_address_t>(mapped);
    const mach_vm_address_t pastItsEnd = inFile + page;
    CorpseRight corpse(mach_task_self());
    ASSERT_EQ(corpse.result(), KERN_SUCCESS) << mach_error_string(corpse.result());

    EXPECT_EQ(remap(corpse.port(), pastItsEnd, page).result, KERN_MEMORY_ERROR);
    // Reads the good page after the failed one, because what matters is that the corpse survives
    // the error.
    Remapped read = remap(corpse.port(), inFile, page);
    EXPECT_EQ(read.result, KERN_SUCCESS) << "the corpse answers on";
    if (read.result == KERN_SUCCESS)
        mach_vm_deallocate(mach_task_self(), read.address, page);

    pid_t corpsePid = 0;
    ASSERT_EQ(zor_linux_corpse_pid(corpse.port(), &corpsePid), KERN_SUCCESS);
    ASSERT_EQ(::kill(corpsePid, SIGKILL), 0);
    // Its memory goes as it dies; it stays our zombie until its release has us reap it.
    const std::string status = "/proc/" + std::to_string(corpsePid) + "/status";
    // Looks for the letter Z or X on the State line. When the file cannot be opened or has no such
    // line, the process is taken as gone, which also counts as dead.
    auto dead = [&] {
        std::ifstream lines(status);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("State:", 0) == 0)
                return line.find('Z') != std::string::npos || line.find('X') != std::string::npos;
        }
        return true;
    };
    // The signal takes effect at some later moment, so the state is polled, at most 1000 times
    // with a millisecond between.
    for (int wait = 0; wait < 1000 && !dead(); ++wait)
        ::usleep(1000);
    ASSERT_TRUE(dead());
    // Both pages are asked again. The one that gave a memory error before must now report the
    // ended corpse too, and so must the one that could be read.
    for (mach_vm_address_t address : { inFile, pastItsEnd })
        EXPECT_EQ(remap(corpse.port(), address, page).result, KERN_TERMINATED) << std::hex << address;
    ::munmap(mapped, 2 * page);
}

TEST_F(CorpseOfSelf, RemapWithoutLocalRoomFindsNoSpace)
{
    // Page 1 of the arena is already mapped and the flags do not ask to overwrite it, so the fixed
    // request has no room.
    auto fixedOverUsed = remap(corpse->port(), at(0), page, VM_INHERIT_NONE, VM_FLAGS_FIXED, at(1));
    EXPECT_EQ(fixedOverUsed.result, KERN_NO_SPACE);

    const mach_vm_address_t source = at(0);
    // The child has its own name space, so it takes its own corpse before its address space runs out.
    int status = exitStatusOfChild([source] {
        mach_port_t own = MACH_PORT_NULL;
        if (task_generate_corpse(mach_task_self(), &own) != KERN_SUCCESS)
            return 2;
        rlimit limit {};
        FILE* statm = std::fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (!statm || std::fscanf(statm, "%lu", &pages) != 1)
            return 3;
        std::fclose(statm);
        // The first number in statm is the address space in use, counted in pages. The limit
        // leaves one page more: with 1000 pages in use the child may have 1001, and the copy of
        // two pages below cannot fit.
        limit.rlim_cur = limit.rlim_max = pages * page + page;
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            return 4;
        // Status 5 means that the remap gave something other than KERN_NO_SPACE; 2 to 4 mean that
        // a step of the preparation failed.
        return remap(own, source, 2 * page).result == KERN_NO_SPACE ? 0 : 5;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(CorpseOfSelf, InheritanceNoneKeepsTheCopyOutOfChildren)
{
    // Runs both kinds of inheritance so that the absence in the child proves something: with
    // VM_INHERIT_COPY the same check must find the copy there.
    for (vm_inherit_t inheritance : { VM_INHERIT_NONE, VM_INHERIT_COPY }) {
        auto remapped = remap(corpse->port(), at(0), page, inheritance);
        ASSERT_EQ(remapped.result, KERN_SUCCESS);
        const mach_vm_address_t address = remapped.address;
        // The child turns the answer into its exit status, 1 for mapped and 0 for not.
        int status = exitStatusOfChild([address] { return isMappedLocally(address) ? 1 : 0; });
        EXPECT_EQ(status, inheritance == VM_INHERIT_NONE ? 0 : 1) << "inheritance " << inheritance;
        mach_vm_deallocate(mach_task_self(), address, page);
    }
}

TEST(CorpseRegions, VmaBoundsAndPageCountsAsFrozen)
{
    // Five pages between two unmapped ones; two written, one read, two untouched.
    char* guarded = static_cast<char*>(mmap(nullptr, 7 * page, PROT_READ | PROT_WRITE,
        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // The two outer pages are unmapped next. They separate the five in the middle from
    // neighbouring mappings, with which the kernel could otherwise merge them and change the
    // region's bounds.
    ASSERT_NE(guarded, MAP_FAILED);
    munmap(guarded, page);
    munmap(guarded + 6 * page, page);
    // Volatile keeps the compiler from dropping the read of the third page, whose value nobody
    // uses but which must become resident.
    volatile char* five = guarded + page;
    five[0] = 1;
    five[page] = 2;
    static_cast<void>(five[2 * page]);
    const auto start = reinterpret_cast<mach_vm_address_t>(guarded + page);

    CorpseRight corpse(mach_task_self());
    ASSERT_EQ(corpse.result(), KERN_SUCCESS);
    // Takes the address by value, so each query starts from what the caller asked. The result is
    // the start of the region found, or nothing when the call failed.
    auto query = [&](mach_vm_address_t address, vm_region_submap_info_data_64_t& info,
                     mach_msg_type_number_t& count, mach_vm_size_t& size, natural_t& depth) {
        return mach_vm_region_recurse(corpse.port(), &address, &size, &depth,
                   reinterpret_cast<vm_region_recurse_info_t>(&info), &count)
                == KERN_SUCCESS
            ? std::optional<mach_vm_address_t>(address)
            : std::nullopt;
    };
    // The first byte, a byte inside the second page and the last byte of the fifth. All three must
    // lead to the same region start and size.
    for (mach_vm_address_t address : { start, start + page + 16, start + 5 * page - 1 }) {
        vm_region_submap_info_data_64_t info {};
        mach_msg_type_number_t count = VM_REGION_SUBMAP_INFO_COUNT_64;
        mach_vm_size_t size = 0;
        natural_t depth = 0;
        auto found = query(address, info, count, size, depth);
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, start);
        EXPECT_EQ(size, 5 * page);
        EXPECT_EQ(count, 19u);
        EXPECT_EQ(depth, 0u);
        EXPECT_FALSE(info.is_submap);
        EXPECT_EQ(info.protection, VM_PROT_READ | VM_PROT_WRITE);
        EXPECT_EQ(info.pages_resident, 3u) << "two written and one read";
        EXPECT_GE(info.pages_dirtied, 2u);
        EXPECT_LE(info.pages_dirtied, 3u);
    }
    vm_region_submap_info_data_64_t info {};
    // Offers the room of an older, shorter form of the record. The call must accept it and report
    // that same count back.
    mach_msg_type_number_t count = VM_REGION_SUBMAP_INFO_V1_COUNT_64;
    mach_vm_size_t size = 0;
    natural_t depth = 0;
    auto below = query(start - 1, info, count, size, depth);
    ASSERT_TRUE(below);
    EXPECT_EQ(*below, start) << "a hole gives the region above it";
    EXPECT_EQ(count, VM_REGION_SUBMAP_INFO_V1_COUNT_64);
    // This address is the unmapped page above the five, so the answer is either nothing or a
    // region that starts higher still.
    auto above = query(start + 5 * page, info, count, size, depth);
    EXPECT_TRUE(!above || *above > start + 5 * page);
    // One less than the shortest form of the record, which leaves no form that fits.
    count = VM_REGION_SUBMAP_INFO_V0_COUNT_64 - 1;
    EXPECT_FALSE(query(start, info, count, size, depth));
    munmap(guarded + page, 5 * page);
}

namespace {

// Threads that name themselves and block in read() until released, so that a freeze finds them waiting.
class NamedThreads {
public:
    explicit NamedThreads(const std::vector<std::string>& names)
    {
        // Without the pipe no thread is started and the tids stay 0.
        if (pipe(m_release) != 0)
            return;
        for (size_t index = 0; index < names.size(); ++index) {
            // Takes index and name by value, as the thread may run after the loop has moved on.
            m_threads.emplace_back([this, index, name = names[index]] {
                pthread_setname_np(pthread_self(), name.c_str());
                // Stored before m_started is raised. The constructor reads the tids only after it
                // has seen the full count, so it finds every one of them written.
                m_tids[index] = static_cast<pid_t>(syscall(SYS_gettid));
                m_started.fetch_add(1);
                char byte;
                // Nothing is ever written to the pipe, so the read ends only when the destructor
                // closes the other side. An interrupted read starts again, which keeps a signal
                // from ending the thread early.
                while (read(m_release[0], &byte, 1) < 0 && errno == EINTR) { }
            });
        }
        while (m_started.load() < names.size())
            usleep(1000);
        // Having started is not yet being blocked in read(). The tests expect waiting threads, so
        // each one is watched until the kernel shows it asleep.
        for (size_t index = 0; index < names.size(); ++index)
            waitUntilSleeping(m_tids[index]);
    }
    ~NamedThreads()
    {
        // Must come before the joins, which would otherwise wait for ever on threads still blocked
        // in read(). The reading end is closed after them, when no thread uses it any more.
        close(m_release[1]); // every reader sees the end of the pipe
        for (auto& thread : m_threads)
            thread.join();
        close(m_release[0]);
    }
    const pid_t* tids() const { return m_tids; }

private:
    // Until the kernel shows the thread asleep, for at most five seconds.
    static void waitUntilSleeping(pid_t tid)
    {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
        for (int attempt = 0; attempt < 5000; ++attempt) {
            char state = '?';
            if (FILE* stat = std::fopen(path, "r")) {
                // Only the state letter is stored, so a match counts 1. An unreadable line sets
                // the state back to '?' and leads to another attempt.
                if (std::fscanf(stat, "%*d (%*[^)]) %c", &state) != 1)
                    state = '?';
                std::fclose(stat);
            }
            if (state == 'S')
                return;
            usleep(1000);
        }
    }

    int m_release[2] { -1, -1 };
    std::vector<std::thread> m_threads;
    std::atomic<size_t> m_started { 0 };
    // Room for eight threads, so the constructor must get at most eight names; each thread writes
    // the entry of its own index.
    pid_t m_tids[8] {};
};

struct ThreadFacts {
    thread_identifier_info_data_t identifier;
    thread_basic_info_data_t basic;
    thread_extended_info_data_t extended;
};

// Collects three kinds of thread information in one value. A failed call fails the test without
// stopping it and leaves that part zero.
ThreadFacts factsOf(thread_act_t thread)
{
    ThreadFacts facts {};
    mach_msg_type_number_t count = THREAD_IDENTIFIER_INFO_COUNT;
    EXPECT_EQ(thread_info(thread, THREAD_IDENTIFIER_INFO, reinterpret_cast<thread_info_t>(&facts.identifier), &count),
        KERN_SUCCESS);
    // The count goes in as the room available and comes back as the amount filled, so it is set
    // anew before each call.
    count = THREAD_BASIC_INFO_COUNT;
    EXPECT_EQ(thread_info(thread, THREAD_BASIC_INFO, reinterpret_cast<thread_info_t>(&facts.basic), &count),
        KERN_SUCCESS);
    count = THREAD_EXTENDED_INFO_COUNT;
    EXPECT_EQ(thread_info(thread, THREAD_EXTENDED_INFO, reinterpret_cast<thread_info_t>(&facts.extended), &count),
        KERN_SUCCESS);
    return facts;
}

} // namespace

TEST(CorpseThreads, RecordedThreadsAnswerAsMachThreads)
{
    // Parked before the corpse is taken, so that the freeze finds both threads, and counted names
    // follow only after that.
    NamedThreads parked({ "zor-parked-one", "zor-parked-two" });
    const size_t namesBefore = nameCount();
    {
        CorpseRight corpse(mach_task_self());
        ASSERT_EQ(corpse.result(), KERN_SUCCESS);
        thread_act_array_t threads = nullptr;
        mach_msg_type_number_t count = 0;
        ASSERT_EQ(task_threads(corpse.port(), &threads, &count), KERN_SUCCESS);
        // At least the main thread and the two parked ones. Other threads of the process may raise
        // the number.
        ASSERT_GE(count, 3u);

        unsigned foundParked = 0;
        bool foundMain = false;
        for (mach_msg_type_number_t i = 0; i < count; ++i) {
            ThreadFacts facts = factsOf(threads[i]);
            const auto id = static_cast<pid_t>(facts.identifier.thread_id);
            EXPECT_NE(id, 0);
            // The main thread's id equals the pid on Linux. It is the thread that runs this test,
            // not a parked one, and the checks further down are skipped for it.
            if (id == getpid()) {
                foundMain = true;
                continue;
            }
            for (int k = 0; k < 2; ++k) {
                if (id != parked.tids()[k])
                    continue;
                ++foundParked;
                EXPECT_STREQ(facts.extended.pth_name, k == 0 ? "zor-parked-one" : "zor-parked-two");
                EXPECT_EQ(facts.basic.run_state, TH_STATE_WAITING) << "blocked in read()";
                EXPECT_EQ(facts.basic.suspend_count, 0);
            }

            x86_thread_state64_t state {};
            mach_msg_type_number_t stateCount = x86_THREAD_STATE64_COUNT;
            ASSERT_EQ(thread_get_state(threads[i], x86_THREAD_STATE64, reinterpret_cast<thread_state_t>(&state),
                          &stateCount),
                KERN_SUCCESS);
            EXPECT_EQ(stateCount, x86_THREAD_STATE64_COUNT);
            mach_vm_address_t regionAddress = state.__rsp;
            mach_vm_size_t size = 0;
            natural_t depth = 0;
            vm_region_submap_info_data_64_t region {};
            mach_msg_type_number_t regionCount = VM_REGION_SUBMAP_INFO_COUNT_64;
            ASSERT_EQ(mach_vm_region_recurse(corpse.port(), &regionAddress, &size, &depth,
                          reinterpret_cast<vm_region_recurse_info_t>(&region), &regionCount),
                KERN_SUCCESS);
            // The query may answer with a region above the address, so both bounds are compared:
            // the stack pointer has to lie inside the region, not merely below one.
            EXPECT_LE(regionAddress, state.__rsp);
            EXPECT_LT(state.__rsp, regionAddress + size) << "the stack pointer lies in a region of the corpse";
        }
        EXPECT_TRUE(foundMain);
        EXPECT_EQ(foundParked, 2u);

        thread_act_array_t again = nullptr;
        mach_msg_type_number_t againCount = 0;
        ASSERT_EQ(task_threads(corpse.port(), &again, &againCount), KERN_SUCCESS);
        ASSERT_EQ(againCount, count);
        // Asking again returns the same name with one more reference, which makes two. The loop
        // below gives one back for each thread and leaves the first set valid.
        EXPECT_EQ(again[0], threads[0]) << "one name per thread";
        mach_port_urefs_t references = 0;
        mach_port_get_refs(mach_task_self(), threads[0], MACH_PORT_RIGHT_SEND, &references);
        EXPECT_EQ(references, 2u);
        for (mach_msg_type_number_t i = 0; i < againCount; ++i)
            mach_port_deallocate(mach_task_self(), again[i]);
        mach_vm_deallocate(mach_task_self(), reinterpret_cast<mach_vm_address_t>(again), againCount * 4);

        // The corpse port may go first: the thread rights keep what they describe.
        thread_act_t kept = threads[0];
        // Released from its owner so that the port can go now, while the thread rights are still
        // held.
        const mach_port_t corpsePort = corpse.release();
        mach_port_deallocate(mach_task_self(), corpsePort);
        thread_identifier_info_data_t identifier {};
        mach_msg_type_number_t identifierCount = THREAD_IDENTIFIER_INFO_COUNT;
        EXPECT_EQ(thread_info(kept, THREAD_IDENTIFIER_INFO, reinterpret_cast<thread_info_t>(&identifier),
                      &identifierCount),
            KERN_SUCCESS);
        mach_port_urefs_t corpseReferences = 0;
        // The corpse's name is gone although its threads still answer: they keep the frozen data,
        // not the name.
        EXPECT_EQ(mach_port_get_refs(mach_task_self(), corpsePort, MACH_PORT_RIGHT_SEND, &corpseReferences),
            KERN_INVALID_NAME);

        for (mach_msg_type_number_t i = 0; i < count; ++i)
            EXPECT_EQ(mach_port_deallocate(mach_task_self(), threads[i]), KERN_SUCCESS);
        EXPECT_EQ(mach_vm_deallocate(mach_task_self(), reinterpret_cast<mach_vm_address_t>(threads), count * 4),
            KERN_SUCCESS);
    }
    // Counted after the inner scope, whose end would also have returned a corpse port left by a
    // failed check.
    EXPECT_EQ(nameCount(), namesBefore) << "every thread right and the corpse went back";
}

TEST(CorpseThreads, RefusesOtherFlavoursAndShortBuffers)
{
    CorpseRight corpse(mach_task_self());
    ASSERT_EQ(corpse.result(), KERN_SUCCESS);
    thread_act_array_t threads = nullptr;
    mach_msg_type_number_t count = 0;
    ASSERT_EQ(task_threads(corpse.port(), &threads, &count), KERN_SUCCESS);
    ASSERT_GE(count, 1u);

    thread_basic_info_data_t basic {};
    // One unit short of the full record, which must be refused and not filled in part.
    mach_msg_type_number_t infoCount = THREAD_BASIC_INFO_COUNT - 1;
    EXPECT_EQ(thread_info(threads[0], THREAD_BASIC_INFO, reinterpret_cast<thread_info_t>(&basic), &infoCount),
        KERN_INVALID_ARGUMENT);
    x86_thread_state64_t state {};
    mach_msg_type_number_t stateCount = x86_THREAD_STATE64_COUNT;
    // The buffer has the size of the general registers, but the flavour asks for the
    // floating-point ones, which corpse threads do not offer.
    EXPECT_EQ(thread_get_state(threads[0], x86_FLOAT_STATE64, reinterpret_cast<thread_state_t>(&state), &stateCount),
        KERN_INVALID_ARGUMENT);
    EXPECT_EQ(thread_get_state(corpse.port(), x86_THREAD_STATE64, reinterpret_cast<thread_state_t>(&state),
                  &stateCount),
        KERN_INVALID_ARGUMENT)
        << "a corpse is no thread";
    thread_act_array_t none = nullptr;
    mach_msg_type_number_t noneCount = 0;
    EXPECT_EQ(task_threads(mach_task_self(), &none, &noneCount), KERN_NOT_SUPPORTED) << "live tasks are not frozen";

    for (mach_msg_type_number_t i = 0; i < count; ++i)
        mach_port_deallocate(mach_task_self(), threads[i]);
    mach_vm_deallocate(mach_task_self(), reinterpret_cast<mach_vm_address_t>(threads), count * 4);
}

TEST(CorpseTaskInfo, DyldInfoIsTheDynamicLinkersDebugRecord)
{
    CorpseRight corpse(mach_task_self());
    ASSERT_EQ(corpse.result(), KERN_SUCCESS);
    task_dyld_info_data_t info {};
    mach_msg_type_number_t count = TASK_DYLD_INFO_COUNT;
    ASSERT_EQ(task_info(corpse.port(), TASK_DYLD_INFO, reinterpret_cast<task_info_t>(&info), &count), KERN_SUCCESS);
    EXPECT_EQ(count, TASK_DYLD_INFO_COUNT);
    EXPECT_EQ(info.all_image_info_format, TASK_DYLD_ALL_IMAGE_INFO_ELF);
    EXPECT_EQ(info.all_image_info_size, sizeof(r_debug));
    // The dynamic linker's own record, which it announced in this program's dynamic section. (The
    // program's _r_debug may be a copy made by a copy relocation, which the linker never updates.)
    mach_vm_address_t announced = 0;
    // The section is a list that ends with DT_NULL. In a dynamically linked program the dynamic
    // linker stores the address of its record in the DT_DEBUG entry at startup.
    for (const ElfW(Dyn)* entry = _DYNAMIC; entry->d_tag != DT_NULL; ++entry) {
        if (entry->d_tag == DT_DEBUG)
            announced = entry->d_un.d_ptr;
    }
    ASSERT_NE(announced, 0u);
    EXPECT_EQ(info.all_image_info_addr, announced);
    const auto* live = reinterpret_cast<const r_debug*>(announced);

    // Read through the corpse, the record leads to this program's own image list.
    const mach_vm_address_t pageStart = info.all_image_info_addr & ~(page - 1);
    // Starts at the page that holds the record and reaches to the record's end. With pages of
    // 0x1000 and a record at 0x5f10, it asks for 0xf10 bytes plus the record from 0x5000 on.
    auto remapped = remap(corpse.port(), pageStart, info.all_image_info_addr + sizeof(r_debug) - pageStart);
    ASSERT_EQ(remapped.result, KERN_SUCCESS);
    r_debug frozen;
    // The copy begins at the page's start, so the record's offset within the page is added back.
    std::memcpy(&frozen, reinterpret_cast<const void*>(remapped.address + (info.all_image_info_addr - pageStart)),
        sizeof frozen);
    // The frozen pointer refers to this process's own addresses, so it can be compared directly
    // with the live record.
    EXPECT_EQ(frozen.r_map, live->r_map);
    EXPECT_EQ(frozen.r_version, live->r_version);
    EXPECT_NE(frozen.r_map, nullptr);
    mach_vm_deallocate(mach_task_self(), remapped.address, info.all_image_info_addr + sizeof(r_debug) - pageStart);

    count = TASK_DYLD_INFO_COUNT - 1;
    EXPECT_EQ(task_info(corpse.port(), TASK_DYLD_INFO, reinterpret_cast<task_info_t>(&info), &count),
        KERN_INVALID_ARGUMENT);
}

TEST(CorpseOfChild, AnotherProcessIsFrozenAndRunsOn)
{
    SleepingChild child;
    mach_port_name_t task = MACH_PORT_NULL;
    ASSERT_EQ(task_for_pid(mach_task_self(), child.pid(), &task), KERN_SUCCESS);
    CorpseRight corpse(task);
    ASSERT_EQ(corpse.result(), KERN_SUCCESS) << mach_error_string(corpse.result());
    thread_act_array_t threads = nullptr;
    mach_msg_type_number_t count = 0;
    ASSERT_EQ(task_threads(corpse.port(), &threads, &count), KERN_SUCCESS);
    // A forked child has only the thread that called fork, so there is one thread and its id is
    // the child's pid.
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(static_cast<pid_t>(factsOf(threads[0]).identifier.thread_id), child.pid());
    mach_port_deallocate(mach_task_self(), threads[0]);
    mach_vm_deallocate(mach_task_self(), reinterpret_cast<mach_vm_address_t>(threads), 4);

    int pid = 0;
    // pid_for_task fails for a process that has exited, so success here shows that the child
    // outlived the freeze.
    EXPECT_EQ(pid_for_task(task, &pid), KERN_SUCCESS) << "the target lives on";
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", child.pid());
    FILE* stat = std::fopen(path, "r");
    ASSERT_TRUE(stat);
    char state = '?';
    EXPECT_EQ(std::fscanf(stat, "%*d (%*[^)]) %c", &state), 1);
    std::fclose(stat);
    // T is a stop by a signal and t a stop by a tracer. The freeze must leave the child in neither
    // of them.
    EXPECT_NE(state, 'T') << "not left stopped";
    EXPECT_NE(state, 't') << "not left stopped";
    mach_port_deallocate(mach_task_self(), task);
}
