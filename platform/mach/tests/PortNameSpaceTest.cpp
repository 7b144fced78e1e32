/*
 * Tests the table of port names that a process holds: how rights are gained through task_for_pid,
 * counted, listed and given up again. The usual pattern is to record a reference count or the
 * number of names, take rights on the process itself or on a sleeping child, release them, and
 * compare with the baseline. Comparing with a baseline matters because the table belongs to the
 * whole process and may already hold other names. Further tests cover refused arguments, four
 * threads sharing one name, and what a forked child starts with.
 */
#include "ChildProcess.h"

#include <mach/mach.h>
#include <mach/mach_vm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using namespace Zor::Mach::Testing;

namespace {

// Returns 0 for any failure, so a name that is gone looks like one without send rights. Where the
// exact error matters, tests call mach_port_get_refs directly.
mach_port_urefs_t sendReferences(mach_port_name_t name)
{
    mach_port_urefs_t references = 0;
    kern_return_t result = mach_port_get_refs(mach_task_self(), name, MACH_PORT_RIGHT_SEND, &references);
    return result == KERN_SUCCESS ? references : 0;
}

// The vectors run in parallel: types[i] belongs to names[i].
struct NameList {
    std::vector<mach_port_name_t> names;
    std::vector<mach_port_type_t> types;
    mach_vm_address_t namesArray { 0 };
};

// The call hands over two freshly mapped arrays that the caller must free. They are copied into
// vectors first, since the pointers are dead after the deallocations.
NameList listNames()
{
    NameList list;
    mach_port_name_array_t names = nullptr;
    mach_port_type_array_t types = nullptr;
    mach_msg_type_number_t nameCount = 0, typeCount = 0;
    EXPECT_EQ(mach_port_names(mach_task_self(), &names, &nameCount, &types, &typeCount), KERN_SUCCESS);
    EXPECT_EQ(nameCount, typeCount);
    list.names.assign(names, names + nameCount);
    list.types.assign(types, types + typeCount);
    list.namesArray = reinterpret_cast<mach_vm_address_t>(names);
    // The size is in bytes, at four per entry: three names make 12. Deallocation works on whole
    // pages, so the page holding them goes.
    EXPECT_EQ(mach_vm_deallocate(mach_task_self(), reinterpret_cast<mach_vm_address_t>(names), nameCount * 4),
        KERN_SUCCESS);
    EXPECT_EQ(mach_vm_deallocate(mach_task_self(), reinterpret_cast<mach_vm_address_t>(types), typeCount * 4),
        KERN_SUCCESS);
    return list;
}

bool isMappedLocally(mach_vm_address_t address)
{
    mach_vm_address_t regionAddress = address;
    mach_vm_size_t size = 0;
    vm_region_basic_info_data_64_t info {};
    mach_msg_type_number_t count = VM_REGION_BASIC_INFO_COUNT_64;
    mach_port_t objectName = MACH_PORT_NULL;
    // Success alone is not enough, because the call also succeeds with the next region above an
    // unmapped address. The range check rejects that case.
    return mach_vm_region(mach_task_self(), &regionAddress, &size, VM_REGION_BASIC_INFO_64,
               reinterpret_cast<vm_region_info_t>(&info), &count, &objectName)
        == KERN_SUCCESS
        && regionAddress <= address && address < regionAddress + size;
}

bool contains(const std::vector<mach_port_name_t>& names, mach_port_name_t name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

TEST(PortNameSpace, OwnTaskIsOneNameThatTaskForPidCounts)
{
    mach_port_t self = mach_task_self();
    ASSERT_TRUE(MACH_PORT_VALID(self));
    EXPECT_EQ(mach_task_self(), self);
    // Taken as a baseline, since other code in the process may hold references to the same name.
    const mach_port_urefs_t before = sendReferences(self);
    ASSERT_GE(before, 1u);

    mach_port_name_t task = MACH_PORT_NULL;
    ASSERT_EQ(task_for_pid(self, getpid(), &task), KERN_SUCCESS);
    EXPECT_EQ(task, self);
    // Looking up the own pid adds a reference to the existing name and creates no second one, so a
    // single deallocate below restores the count.
    EXPECT_EQ(sendReferences(self), before + 1);
    int pid = -1;
    EXPECT_EQ(pid_for_task(task, &pid), KERN_SUCCESS);
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(mach_port_deallocate(self, task), KERN_SUCCESS);
    EXPECT_EQ(sendReferences(self), before);
}

TEST(PortNameSpace, ReferencesCountAndTheLastOneEndsTheName)
{
    SleepingChild child;
    ASSERT_TRUE(child.isValid());
    // Counted before the first task_for_pid, so that the child's name accounts for the whole
    // difference later.
    const size_t namesBefore = listNames().names.size();

    mach_port_name_t first = MACH_PORT_NULL, second = MACH_PORT_NULL;
    ASSERT_EQ(task_for_pid(mach_task_self(), child.pid(), &first), KERN_SUCCESS);
    ASSERT_EQ(task_for_pid(mach_task_self(), child.pid(), &second), KERN_SUCCESS);
    EXPECT_EQ(first, second) << "one process, one name";
    EXPECT_EQ(sendReferences(first), 2u);
    // Two references still make one entry in the list.
    EXPECT_EQ(listNames().names.size(), namesBefore + 1);

    EXPECT_EQ(mach_port_deallocate(mach_task_self(), first), KERN_SUCCESS);
    EXPECT_EQ(sendReferences(first), 1u);
    int pid = -1;
    // One reference is left, so the name must still lead to the child.
    EXPECT_EQ(pid_for_task(first, &pid), KERN_SUCCESS);
    EXPECT_EQ(pid, child.pid());

    EXPECT_EQ(mach_port_deallocate(mach_task_self(), first), KERN_SUCCESS);
    mach_port_urefs_t references = 99;
    // Asked directly because sendReferences would turn this error into a plain 0.
    EXPECT_EQ(mach_port_get_refs(mach_task_self(), first, MACH_PORT_RIGHT_SEND, &references), KERN_INVALID_NAME);
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), first), KERN_INVALID_NAME);
    EXPECT_EQ(pid_for_task(first, &pid), KERN_FAILURE);
    // The variable held the child's pid until now, so -1 shows that the failing call overwrote it.
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(listNames().names.size(), namesBefore);

    // The process is the same but the name is new, so an old copy of the first name does not
    // silently become valid again.
    mach_port_name_t again = MACH_PORT_NULL;
    ASSERT_EQ(task_for_pid(mach_task_self(), child.pid(), &again), KERN_SUCCESS);
    EXPECT_NE(again, first) << "a dead name is not given out again soon";
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), again), KERN_SUCCESS);
}

TEST(PortNameSpace, NamesAreListedAsSendRightsInPagesThatDeallocateFrees)
{
    SleepingChild child;
    mach_port_name_t task = MACH_PORT_NULL;
    ASSERT_EQ(task_for_pid(mach_task_self(), child.pid(), &task), KERN_SUCCESS);

    mach_port_name_array_t names = nullptr;
    mach_port_type_array_t types = nullptr;
    mach_msg_type_number_t nameCount = 0, typeCount = 0;
    ASSERT_EQ(mach_port_names(mach_task_self(), &names, &nameCount, &types, &typeCount), KERN_SUCCESS);
    // Copied while the pages are still mapped; the array itself is freed further down.
    std::vector<mach_port_name_t> listed(names, names + nameCount);
    EXPECT_TRUE(contains(listed, task));
    EXPECT_TRUE(contains(listed, mach_task_self()));
    for (mach_msg_type_number_t i = 0; i < typeCount; ++i)
        EXPECT_EQ(types[i], MACH_PORT_TYPE_SEND);

    auto namesAddress = reinterpret_cast<mach_vm_address_t>(names);
    // Page alignment lets mach_vm_deallocate, which works on whole pages, take the array's address
    // directly.
    EXPECT_EQ(namesAddress % vm_kernel_page_size, 0u);
    // Checked before and after the deallocation, so the later negative result can be put down to
    // that call. The address is used only as a number once the pages are gone.
    EXPECT_TRUE(isMappedLocally(namesAddress));
    EXPECT_EQ(mach_vm_deallocate(mach_task_self(), namesAddress, nameCount * 4), KERN_SUCCESS);
    EXPECT_EQ(mach_vm_deallocate(mach_task_self(), reinterpret_cast<mach_vm_address_t>(types), typeCount * 4),
        KERN_SUCCESS);
    EXPECT_FALSE(isMappedLocally(namesAddress));
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), task), KERN_SUCCESS);
}

TEST(PortNameSpace, RefusesWhatNamesNothing)
{
    const mach_port_name_t unknown = 0x7ffffff3;
    mach_port_urefs_t references = 0;
    EXPECT_EQ(mach_port_get_refs(mach_task_self(), unknown, MACH_PORT_RIGHT_SEND, &references), KERN_INVALID_NAME);
    // An unknown name is an error, while the two reserved values below are accepted and nothing is
    // released.
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), unknown), KERN_INVALID_NAME);
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), MACH_PORT_NULL), KERN_SUCCESS);
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), MACH_PORT_DEAD), KERN_SUCCESS);
    // The same bad number gives a different error by position: as the task it is
    // KERN_INVALID_TASK, as the name above it is KERN_INVALID_NAME.
    EXPECT_EQ(mach_port_get_refs(unknown, mach_task_self(), MACH_PORT_RIGHT_SEND, &references), KERN_INVALID_TASK);
    // MACH_PORT_RIGHT_NUMBER is the count of right kinds, one past the last valid kind.
    EXPECT_EQ(mach_port_get_refs(mach_task_self(), mach_task_self(), MACH_PORT_RIGHT_NUMBER, &references),
        KERN_INVALID_VALUE);
    EXPECT_EQ(mach_port_get_refs(mach_task_self(), mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &references),
        KERN_SUCCESS);
    EXPECT_EQ(references, 0u) << "a task port's receive right is the kernel's";
    int pid = 0;
    EXPECT_EQ(pid_for_task(unknown, &pid), KERN_FAILURE);
    EXPECT_EQ(pid, -1);
}

// Four threads do 500 rounds each, so 2000 pairs of gaining and releasing a right on one child.
// The threads overlap freely: the shared name may hold several references or reach zero and be
// created anew. A lost or doubled count would show as a failed call or a leftover name.
TEST(PortNameSpace, ConcurrentRightsBalance)
{
    SleepingChild child;
    const size_t namesBefore = listNames().names.size();
    std::atomic<int> failures { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The lambda captures by reference, so the threads must be joined before failures is read
        // and before child goes out of scope.
        threads.emplace_back([&] {
            for (int round = 0; round < 500; ++round) {
                mach_port_name_t task = MACH_PORT_NULL;
                if (task_for_pid(mach_task_self(), child.pid(), &task) != KERN_SUCCESS
                    || mach_port_deallocate(mach_task_self(), task) != KERN_SUCCESS)
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(listNames().names.size(), namesBefore);
}

TEST(PortNameSpace, ForkedChildStartsWithItsOwnTaskOnly)
{
    SleepingChild other;
    mach_port_name_t task = MACH_PORT_NULL;
    ASSERT_EQ(task_for_pid(mach_task_self(), other.pid(), &task), KERN_SUCCESS);
    // Each non-zero return marks a different failed step, so the status names the broken check.
    // The name is captured by value and tested in the child as a bare number.
    int status = exitStatusOfChild([task] {
        int pid = 0;
        if (pid_for_task(task, &pid) != KERN_FAILURE)
            return 1; // the parent's right came along
        // getpid() runs in the child here, so an own-task name that still stood for the parent
        // would fail with 2.
        if (pid_for_task(mach_task_self(), &pid) != KERN_SUCCESS || pid != getpid())
            return 2;
        mach_port_name_array_t names = nullptr;
        mach_port_type_array_t types = nullptr;
        mach_msg_type_number_t nameCount = 0, typeCount = 0;
        if (mach_port_names(mach_task_self(), &names, &nameCount, &types, &typeCount) != KERN_SUCCESS)
            return 3;
        // Exactly one entry is allowed; a count of 2 would mean that a right of the parent was
        // carried over.
        return nameCount == 1 && names[0] == mach_task_self() ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
    int pid = 0;
    // Checked after the child has finished, to show that its fresh start did not clear the
    // parent's table.
    EXPECT_EQ(pid_for_task(task, &pid), KERN_SUCCESS) << "the parent keeps its rights";
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), task), KERN_SUCCESS);
}
