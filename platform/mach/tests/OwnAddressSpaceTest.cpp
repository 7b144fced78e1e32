/*
 * Exercises the mach_vm calls on the calling process's own memory and checks the results against
 * what the kernel reports. Most tests run on a fixture of eight pages with a hole and differing
 * protections, so each page index stands for a known case. They change or probe a page, then read
 * the layout back through one region lookup helper. The remaining tests need no arena: they cover
 * boundary arguments, a shared file mapping and calls aimed at another task.
 */
#include "ChildProcess.h"

#include <mach/mach.h>
#include <mach/mach_vm.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sys/mman.h>

using namespace Zor::Mach::Testing;

namespace {

struct FoundRegion {
    mach_vm_address_t address;
    mach_vm_size_t size;
    vm_region_basic_info_data_64_t info;
};

// Finds the region that holds the address or, if it is unmapped, the next one above. A result
// therefore does not prove that the address is mapped; callers compare found->address. Any failure
// of the call becomes an empty optional.
std::optional<FoundRegion> regionAtOrAbove(mach_vm_address_t address)
{
    FoundRegion found { address, 0, {} };
    // Capacity on the way in, filled length on the way out, which is why it is checked again after
    // the call.
    mach_msg_type_number_t count = VM_REGION_BASIC_INFO_COUNT_64;
    // Starts as a non-null value so that the check for MACH_PORT_NULL below proves the call wrote
    // it.
    mach_port_t objectName = 0x55;
    kern_return_t result = mach_vm_region(mach_task_self(), &found.address, &found.size, VM_REGION_BASIC_INFO_64,
        reinterpret_cast<vm_region_info_t>(&found.info), &count, &objectName);
    if (result != KERN_SUCCESS)
        return std::nullopt;
    EXPECT_EQ(count, VM_REGION_BASIC_INFO_COUNT_64);
    EXPECT_EQ(objectName, static_cast<mach_port_t>(MACH_PORT_NULL));
    return found;
}

// Eight pages: page 3 unmapped, page 4 read-only, page 6 inaccessible, the others read-write.
class Arena : public ::testing::Test {
protected:
    // The allocation must come first, as at() depends on base. Changing single pages afterwards
    // splits the range into separate regions: 0 to 2, 4, 5, 6 and 7.
    void SetUp() override
    {
        ASSERT_EQ(mach_vm_allocate(mach_task_self(), &base, 8 * page, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
        ASSERT_EQ(base % page, 0u);
        ASSERT_EQ(mach_vm_deallocate(mach_task_self(), at(3), page), KERN_SUCCESS);
        ASSERT_EQ(mach_vm_protect(mach_task_self(), at(4), page, FALSE, VM_PROT_READ), KERN_SUCCESS);
        ASSERT_EQ(mach_vm_protect(mach_task_self(), at(6), page, FALSE, VM_PROT_NONE), KERN_SUCCESS);
    }
    // Frees the full range in one call although page 3 is a hole and a test may have freed page 7.
    // It also covers a page that a test has put back into the hole.
    void TearDown() override { mach_vm_deallocate(mach_task_self(), base, 8 * page); }

    mach_vm_address_t at(unsigned pageIndex) const { return base + pageIndex * page; }

    const mach_vm_size_t page = vm_kernel_page_size;
    mach_vm_address_t base = 0;
};

} // namespace

TEST(OwnAddressSpace, PageSizeIsTheKernels)
{
    EXPECT_EQ(vm_kernel_page_size, static_cast<vm_size_t>(sysconf(_SC_PAGESIZE)));
    // A power of two shares no bit with its predecessor: 4096 & 4095 is 0.
    EXPECT_EQ(vm_kernel_page_size & (vm_kernel_page_size - 1), 0u);
}

TEST_F(Arena, AllocatedPagesAreZeroedAndWritable)
{
    auto* words = reinterpret_cast<uint64_t*>(at(0));
    EXPECT_EQ(words[0], 0u);
    words[0] = 0xC03B5E0000000000;
    EXPECT_EQ(words[0], 0xC03B5E0000000000u);
}

TEST_F(Arena, RegionsFollowTheKernelsVmas)
{
    // An address inside the page, not at its start, shows that the lookup goes back to the
    // region's beginning.
    auto readOnly = regionAtOrAbove(at(4) + 16);
    ASSERT_TRUE(readOnly);
    EXPECT_EQ(readOnly->address, at(4));
    EXPECT_EQ(readOnly->size, page);
    EXPECT_EQ(readOnly->info.protection, VM_PROT_READ);
    // The fixture passed FALSE for set_maximum, so only the current protection dropped to
    // read-only.
    EXPECT_EQ(readOnly->info.max_protection, VM_PROT_ALL);
    EXPECT_EQ(readOnly->info.inheritance, VM_INHERIT_COPY);
    EXPECT_FALSE(readOnly->info.shared);

    // A page without access is still a region; only an unmapped page is skipped.
    auto inaccessible = regionAtOrAbove(at(6));
    ASSERT_TRUE(inaccessible);
    EXPECT_EQ(inaccessible->address, at(6));
    EXPECT_EQ(inaccessible->info.protection, VM_PROT_NONE);

    // Pages 4 and 6 have other protections, so this region is exactly one page long.
    auto readWrite = regionAtOrAbove(at(5));
    ASSERT_TRUE(readWrite);
    EXPECT_EQ(readWrite->address, at(5));
    EXPECT_EQ(readWrite->size, page);
    EXPECT_EQ(readWrite->info.protection, VM_PROT_READ | VM_PROT_WRITE);

    auto low = regionAtOrAbove(at(0));
    ASSERT_TRUE(low);
    // The start may lie below the arena, because the kernel can merge neighbouring mappings with
    // equal attributes. Only the end, fixed by the hole, is exact.
    EXPECT_LE(low->address, at(0));
    EXPECT_EQ(low->address + low->size, at(3)) << "pages 0 to 2 end at the hole";
}

TEST_F(Arena, HoleGivesTheNextRegionUp)
{
    auto above = regionAtOrAbove(at(3));
    ASSERT_TRUE(above);
    EXPECT_EQ(above->address, at(4));
}

TEST_F(Arena, ProtectRefusesWhatItCannotDo)
{
    // Three separate refusals: an unmapped page, a request to lower the maximum protection, and a
    // protection value that is not accepted. The last two target page 0, so its protection is read
    // back to show that a refused call changes nothing.
    EXPECT_EQ(mach_vm_protect(mach_task_self(), at(3), page, FALSE, VM_PROT_READ), KERN_INVALID_ADDRESS);
    EXPECT_EQ(mach_vm_protect(mach_task_self(), at(0), page, TRUE, VM_PROT_READ), KERN_NOT_SUPPORTED);
    EXPECT_EQ(mach_vm_protect(mach_task_self(), at(0), page, FALSE, 0x10), KERN_INVALID_ARGUMENT);
    EXPECT_EQ(regionAtOrAbove(at(0))->info.protection, VM_PROT_READ | VM_PROT_WRITE) << "left unchanged";
}

TEST_F(Arena, FixedAllocationOverUsedPagesFindsNoSpace)
{
    // With VM_FLAGS_FIXED the address is a demand and not a hint, and pages already in use are not
    // replaced.
    mach_vm_address_t address = at(0);
    EXPECT_EQ(mach_vm_allocate(mach_task_self(), &address, page, VM_FLAGS_FIXED), KERN_NO_SPACE);
    address = at(3);
    ASSERT_EQ(mach_vm_allocate(mach_task_self(), &address, page, VM_FLAGS_FIXED), KERN_SUCCESS);
    EXPECT_EQ(address, at(3)) << "the hole can be filled in place";
}

TEST_F(Arena, DeallocatedPagesAreGone)
{
    ASSERT_EQ(mach_vm_deallocate(mach_task_self(), at(7), page), KERN_SUCCESS);
    // Page 7 ends the arena, so what follows is unknown: no region at all, or one that starts
    // higher, both pass.
    auto after = regionAtOrAbove(at(7));
    EXPECT_TRUE(!after || after->address > at(7));
}

TEST(OwnAddressSpace, EdgeCases)
{
    // A non-zero start value shows that an allocation of size zero succeeds and also resets the
    // address to 0.
    mach_vm_address_t address = 0x1234;
    EXPECT_EQ(mach_vm_allocate(mach_task_self(), &address, 0, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
    EXPECT_EQ(address, 0u);
    // This size cannot be rounded up to whole pages without wrapping past 64 bits.
    EXPECT_EQ(mach_vm_allocate(mach_task_self(), &address, ~0ull, VM_FLAGS_ANYWHERE), KERN_INVALID_ARGUMENT);
    EXPECT_EQ(mach_vm_allocate(mach_task_self(), &address, 4096, VM_FLAGS_PURGABLE), KERN_INVALID_ARGUMENT);
    EXPECT_EQ(mach_vm_deallocate(mach_task_self(), 0, 0), KERN_SUCCESS);
    // The end of the range wraps: 2^64 - 11 plus 100 gives 89, which is below the start.
    EXPECT_EQ(mach_vm_deallocate(mach_task_self(), ~0ull - 10, 100), KERN_INVALID_ARGUMENT);
    EXPECT_FALSE(regionAtOrAbove(~0ull)) << "nothing lies above the last VMA";

    mach_vm_address_t regionAddress = 0;
    mach_vm_size_t size = 0;
    vm_region_basic_info_data_64_t info {};
    // One element less than the structure needs, so the call must refuse and not fill it partly.
    mach_msg_type_number_t count = VM_REGION_BASIC_INFO_COUNT_64 - 1;
    mach_port_t objectName;
    EXPECT_EQ(mach_vm_region(mach_task_self(), &regionAddress, &size, VM_REGION_BASIC_INFO_64,
                  reinterpret_cast<vm_region_info_t>(&info), &count, &objectName),
        KERN_INVALID_ARGUMENT);
    // The full count is restored so that the flavor is the only reason left for the second
    // refusal.
    count = VM_REGION_BASIC_INFO_COUNT_64;
    EXPECT_EQ(mach_vm_region(mach_task_self(), &regionAddress, &size, VM_REGION_BASIC_INFO,
                  reinterpret_cast<vm_region_info_t>(&info), &count, &objectName),
        KERN_INVALID_ARGUMENT);
}

TEST(OwnAddressSpace, SharedFileMappingReportsSharing)
{
    FILE* file = tmpfile();
    ASSERT_TRUE(file);
    const size_t page = vm_kernel_page_size;
    // Two pages are needed because the second one is mapped. Its non-zero file offset can be told
    // apart from the zero that a default-filled info would hold.
    ASSERT_EQ(ftruncate(fileno(file), static_cast<off_t>(2 * page)), 0);
    void* mapping = mmap(nullptr, page, PROT_READ, MAP_SHARED, fileno(file), static_cast<off_t>(page));
    ASSERT_NE(mapping, MAP_FAILED);
    auto found = regionAtOrAbove(reinterpret_cast<mach_vm_address_t>(mapping));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->address, reinterpret_cast<mach_vm_address_t>(mapping));
    EXPECT_TRUE(found->info.shared);
    EXPECT_EQ(found->info.inheritance, VM_INHERIT_SHARE);
    const uint64_t offset = found->info.offset; // a packed member: no reference to it
    EXPECT_EQ(offset, page);
    munmap(mapping, page);
    fclose(file);
}

TEST(OwnAddressSpace, OtherTasksAndUnknownNamesAreRefused)
{
    SleepingChild child;
    mach_port_name_t task = MACH_PORT_NULL;
    ASSERT_EQ(task_for_pid(mach_task_self(), child.pid(), &task), KERN_SUCCESS);
    mach_vm_address_t address = 0;
    // The two errors differ on purpose: a valid name for another task is not supported, while a
    // number that names no task is an invalid argument.
    EXPECT_EQ(mach_vm_allocate(task, &address, 4096, VM_FLAGS_ANYWHERE), KERN_NOT_SUPPORTED);
    EXPECT_EQ(mach_vm_allocate(0x7ffffff3, &address, 4096, VM_FLAGS_ANYWHERE), KERN_INVALID_ARGUMENT);
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), task), KERN_SUCCESS);
}
