// The tracer's reads of a process's memory, on our own process: what it reads is what is there, a read that
// runs into an unmapped page fails whole, and the syscall instruction it finds in the vDSO is one.
#include "ProcFiles.h"
#include "ProcessMaps.h"
#include "TargetMemory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace Zor::Linux {
namespace {

TargetMemory ownMemory()
{
    return TargetMemory(UniqueFd(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC)));
}

TEST(TargetMemory, ReadsExactlyWhatIsThereAndNothingAcrossAHole)
{
    size_t page = size_t(::sysconf(_SC_PAGESIZE));
    auto* pages = static_cast<uint8_t*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    for (size_t index = 0; index < page; ++index)
        pages[index] = uint8_t(index * 7);
    ASSERT_EQ(::munmap(pages + page, page), 0);
    TargetMemory memory = ownMemory();
    ASSERT_TRUE(memory.valid());
    auto address = uint64_t(reinterpret_cast<uintptr_t>(pages));

    std::vector<uint8_t> copy(page);
    EXPECT_TRUE(memory.readExactly(address, copy.data(), copy.size()));
    EXPECT_EQ(std::memcmp(copy.data(), pages, page), 0);
    errno = 0;
    EXPECT_FALSE(memory.readExactly(address + page - 8, copy.data(), 16)); // the second page is gone
    EXPECT_NE(errno, 0);
    EXPECT_FALSE(memory.readExactly(address + page, copy.data(), 1));
    EXPECT_FALSE(memory.holdsSyscallInstruction(address + page));
    ::munmap(pages, page);
}

TEST(TargetMemory, FindsASyscallInstructionInTheVdsoAndNoneWhereThereIsNone)
{
    std::optional<std::string> maps = ProcFiles::read("/proc/self/maps");
    ASSERT_TRUE(maps);
    std::optional<Vma> vdso = ProcessMaps::find(*maps, "[vdso]");
    ASSERT_TRUE(vdso) << "no vDSO in this process";
    TargetMemory memory = ownMemory();
    std::optional<uint64_t> found = memory.findSyscallInstruction(vdso->start, vdso->end);
    ASSERT_TRUE(found);
    auto* bytes = reinterpret_cast<const uint8_t*>(uintptr_t(*found));
    EXPECT_EQ(bytes[0], 0x0f);
    EXPECT_EQ(bytes[1], 0x05);
    EXPECT_TRUE(memory.holdsSyscallInstruction(*found));
    EXPECT_FALSE(memory.holdsSyscallInstruction(*found + 1));

    static const uint8_t noSyscall[] = { 0x0f, 0x0f, 0x05, 0x90, 0x0f };
    auto start = uint64_t(reinterpret_cast<uintptr_t>(noSyscall));
    errno = 0;
    EXPECT_FALSE(memory.findSyscallInstruction(start, start + sizeof noSyscall - 3)); // "0f 0f": none inside
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(memory.findSyscallInstruction(start, start + sizeof noSyscall), start + 1);
}

} // namespace
} // namespace Zor::Linux
