// The Linux-only questions about a corpse (mach/corpse_linux.h), asked of corpses of this process and of children.
#include "ChildProcess.h"

#include <mach/corpse_linux.h>
#include <mach/mach.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cpuid.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Zor::Mach::Testing;

namespace {

// Lengths and offsets in these tests are multiples of this, since mmap and madvise work on whole
// pages.
const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// A corpse of this process, given back when the owner goes.
class OwnCorpse {
public:
    // The result is stored, not asserted, because a gtest ASSERT returns from its function and
    // cannot stand in a constructor. A test checks result() before it uses port().
    OwnCorpse() { m_result = task_generate_corpse(mach_task_self(), &m_port); }
    ~OwnCorpse()
    {
        if (MACH_PORT_VALID(m_port))
            mach_port_deallocate(mach_task_self(), m_port);
    }
    // Two owners of one port would give the same send right back twice.
    OwnCorpse(const OwnCorpse&) = delete;
    OwnCorpse& operator=(const OwnCorpse&) = delete;

    kern_return_t result() const { return m_result; }
    mach_port_t port() const { return m_port; }

private:
    mach_port_t m_port { MACH_PORT_NULL };
    kern_return_t m_result;
};

// Pages of this process mapped for a test, unmapped when the owner goes.
class Pages {
public:
    // Without a descriptor the pages are private and anonymous; with one they are a shared mapping
    // of the file from offset 0. The mapping does not need fd afterwards, so the caller may close
    // it at once.
    Pages(size_t count, int fd = -1)
        : m_size(count * page)
        , m_address(::mmap(nullptr, m_size, PROT_READ | PROT_WRITE, fd < 0 ? MAP_PRIVATE | MAP_ANONYMOUS : MAP_SHARED, fd, 0))
    {
    }
    ~Pages()
    {
        if (m_address != MAP_FAILED)
            ::munmap(m_address, m_size);
    }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;

    bool isValid() const { return m_address != MAP_FAILED; }
    uint64_t start() const { return reinterpret_cast<uint64_t>(m_address); }
    void* pointer() const { return m_address; }
    size_t size() const { return m_size; }

private:
    // Declared before m_address because members are initialised in declaration order and the mmap
    // call reads m_size.
    size_t m_size;
    void* m_address;
};

// Turns the C call's answer into a string that is empty when no cause was found. The buffer starts
// as "unchanged", so a call that claims a reason without writing one yields a text that no test
// expects. CorpsePidNamesTheFilesTheCorpseMaps also uses this function's address as a sample of
// the program's own code.
std::string reasonFor(pid_t pid)
{
    char reason[512] = "unchanged";
    return zor_linux_trace_refusal_reason(pid, reason, sizeof reason) ? reason : std::string();
}

} // namespace

// Maps a two-page shared file and one anonymous page marked MADV_DONTDUMP, then asks the corpse
// for both regions and checks that each carries its own flags and not the other's.
TEST(CorpseLinux, RegionsCarryTheirFileAndTheirDumpExclusion)
{
    // mkstemp replaces the X characters in place, so path holds the real name when it is compared
    // with region.path further down.
    char path[] = "/tmp/zor-corpse-linux-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    // The file gets the length of the mapping, so neither page lies past its end, where an access
    // would raise SIGBUS.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(2 * page)), 0);
    // The mapping keeps the file alive after both the unlink and the close, which is how a live
    // region with a deleted file comes about.
    Pages file(2, fd);
    ::close(fd);
    Pages excluded(1);
    ASSERT_TRUE(file.isValid() && excluded.isValid());
    // The kernel merges neighbouring anonymous mappings only when their flags agree. The mark
    // therefore also keeps this page in a VMA of its own, and region.start can be compared
    // exactly.
    ASSERT_EQ(::madvise(excluded.pointer(), excluded.size(), MADV_DONTDUMP), 0);

    OwnCorpse corpse;
    ASSERT_EQ(corpse.result(), KERN_SUCCESS);
    zor_linux_region_t region {};
    // The address lies 8 bytes into the second page (offset 4104 with 4 KiB pages), yet the answer
    // has to be the whole VMA from its first page.
    ASSERT_EQ(zor_linux_corpse_region(corpse.port(), file.start() + page + 8, &region), KERN_SUCCESS);
    EXPECT_EQ(region.start, file.start());
    EXPECT_EQ(region.end, file.start() + file.size());
    EXPECT_TRUE(region.file_backed);
    EXPECT_TRUE(region.shared);
    EXPECT_FALSE(region.dont_dump);
    EXPECT_EQ(region.protection, VM_PROT_READ | VM_PROT_WRITE);
    // The mapped file's own name, not the maps file's " (deleted)" after it, which a live file's name may end with.
    EXPECT_EQ(std::string(region.path), std::string(path));
    EXPECT_TRUE(region.file_deleted);

    ASSERT_EQ(zor_linux_corpse_region(corpse.port(), excluded.start(), &region), KERN_SUCCESS);
    EXPECT_EQ(region.start, excluded.start());
    EXPECT_TRUE(region.dont_dump);
    EXPECT_FALSE(region.file_backed);

    // With 4 KiB pages this is 0xffffffffffffefff, above everything mapped, so there is no region
    // to find there or higher up.
    EXPECT_EQ(zor_linux_corpse_region(corpse.port(), ~0ull - page, &region), KERN_INVALID_ADDRESS);
    EXPECT_EQ(zor_linux_corpse_region(mach_task_self(), excluded.start(), &region), KERN_INVALID_ARGUMENT)
        << "a live task is no corpse";
    EXPECT_EQ(zor_linux_corpse_region(corpse.port(), excluded.start(), nullptr), KERN_INVALID_ARGUMENT);
}

// Asks for the calling thread by its kernel id and compares the answer with what the thread can
// observe itself: the position of its stack and its thread pointer.
TEST(CorpseLinux, RegistersAreTheThreadsOwnByItsId)
{
    OwnCorpse corpse;
    ASSERT_EQ(corpse.result(), KERN_SUCCESS);
    zor_linux_registers_t registers {};
    ASSERT_EQ(zor_linux_corpse_thread_registers(corpse.port(), static_cast<uint64_t>(gettid()), &registers), KERN_SUCCESS);
    // The frozen stack pointer lies below this frame's locals, on this very stack, and the thread pointer is ours.
    const uint64_t local = reinterpret_cast<uint64_t>(&registers);
    EXPECT_LT(registers.rsp, local);
    // The registers were frozen inside the call that took the corpse, deeper in the stack than
    // this frame. The 1 MiB window leaves room for that call chain and still rules out a value
    // from some other stack.
    EXPECT_GT(registers.rsp, local - (1 << 20));
    // On x86-64 the word at fs:0 holds the thread pointer's own address, so an ordinary load
    // yields the fs base.
    uint64_t threadPointer = 0;
    asm("mov %%fs:0, %0" : "=r"(threadPointer));
    EXPECT_EQ(registers.fs_base, threadPointer);
    // No thread has id 0.
    EXPECT_EQ(zor_linux_corpse_thread_registers(corpse.port(), 0, &registers), KERN_INVALID_ARGUMENT);
}

// A thread that holds known values in xmm15 and the upper half of ymm15 while it spins in code that touches
// neither, until it is told to stop.
class VectorHolder {
public:
    // Returns once the thread has published its id. Until then m_id is 0, which no thread has as
    // its id, so id() gives callers a real one.
    VectorHolder()
        : m_thread([this] { hold(); })
    {
        while (!m_id.load())
            std::this_thread::yield();
    }
    ~VectorHolder()
    {
        // The flag has to be set before the join, because the thread spins until it reads
        // something other than 0.
        m_stop.store(1);
        m_thread.join();
    }
    uint64_t id() const { return m_id.load(); }
    static constexpr uint8_t low = 0x5a;  // every byte of xmm15
    static constexpr uint8_t high = 0xc3; // every byte of ymm15's upper half

private:
    void hold()
    {
        alignas(32) uint8_t value[32];
        // The first 16 bytes of the value land in xmm15 and the last 16 in the upper half of
        // ymm15. The two patterns differ, so a mix-up of the halves shows.
        std::memset(value, low, 16);
        std::memset(value + 16, high, 16);
        m_id.store(static_cast<uint64_t>(gettid()));
        // The load and the spin are one asm block, so no compiled code or library call runs in
        // between that could reuse ymm15. The loop rereads m_stop from memory on each turn and
        // repeats while it is 0. vzeroupper clears the upper halves before ordinary code resumes,
        // and the clobber list tells the compiler that xmm15 is lost.
        asm volatile("vmovdqu %0, %%ymm15\n"
                     "1: pause\n"
                     "cmpl $0, %1\n"
                     "je 1b\n"
                     "vzeroupper\n"
                     :
                     : "m"(value), "m"(*reinterpret_cast<volatile int*>(&m_stop))
                     : "xmm15", "memory");
    }
    std::atomic<int> m_stop { 0 };
    std::atomic<uint64_t> m_id { 0 };
    // Declared last because the thread starts during construction and uses m_stop and m_id at
    // once; both have to be initialised by then.
    std::thread m_thread;
};

// Asks for the size with no buffer, then with a buffer that is too small, then for the bytes, and
// looks for the holder's two patterns where the processor's own layout puts them.
TEST(CorpseLinux, ExtendedStateIsTheThreadsXsaveArea)
{
    // Without AVX the holder's ymm load would end the test program with an illegal instruction.
    if (!__builtin_cpu_supports("avx"))
        GTEST_SKIP() << "this processor has no AVX";
    VectorHolder holder;
    OwnCorpse corpse;
    ASSERT_EQ(corpse.result(), KERN_SUCCESS);
    mach_msg_type_number_t size = 0;
    ASSERT_EQ(zor_linux_corpse_thread_extended_state(corpse.port(), holder.id(), nullptr, &size), KERN_SUCCESS);
    unsigned enabledSize = 0, unused = 0, avxOffset = 0;
    // CPUID leaf 0xd describes the XSAVE area: sub-leaf 0 gives in EBX the size for the enabled
    // features, and sub-leaf 2 gives in EBX the offset of the AVX component.
    ASSERT_TRUE(__get_cpuid_count(0xd, 0, &unused, &enabledSize, &unused, &unused));
    ASSERT_TRUE(__get_cpuid_count(0xd, 2, &unused, &avxOffset, &unused, &unused));
    EXPECT_EQ(size, enabledSize) << "the kernel's XSAVE area holds what the processor has enabled";
    std::vector<uint8_t> state(size);
    mach_msg_type_number_t tooSmall = 16;
    ASSERT_EQ(zor_linux_corpse_thread_extended_state(corpse.port(), holder.id(), state.data(), &tooSmall), KERN_SUCCESS);
    EXPECT_EQ(tooSmall, size);
    // The area starts with the x87 control word, whose default 0x037f would leave 0x7f in this
    // byte, so a 0 shows that the buffer was left alone.
    EXPECT_EQ(state[0], 0) << "nothing is copied into a buffer that is too small";
    ASSERT_EQ(zor_linux_corpse_thread_extended_state(corpse.port(), holder.id(), state.data(), &size), KERN_SUCCESS);
    // The FXSAVE area keeps xmm15 at byte 160 + 15 * 16; the AVX component, where CPUID puts it, the upper halves.
    EXPECT_EQ(std::vector<uint8_t>(state.begin() + 400, state.begin() + 416), std::vector<uint8_t>(16, VectorHolder::low));
    // The component holds 16 bytes for each register, so the upper half of ymm15 sits at 15 * 16 =
    // 240 and ends at 256.
    EXPECT_EQ(std::vector<uint8_t>(state.begin() + avxOffset + 240, state.begin() + avxOffset + 256),
        std::vector<uint8_t>(16, VectorHolder::high));
    EXPECT_EQ(zor_linux_corpse_thread_extended_state(corpse.port(), 0, nullptr, &size), KERN_INVALID_ARGUMENT);
    EXPECT_EQ(zor_linux_corpse_thread_extended_state(corpse.port(), holder.id(), nullptr, nullptr), KERN_INVALID_ARGUMENT);
}

// The count is in 64-bit words, two to an entry (type, then value). The size is asked for first,
// then a buffer one word short is offered, then one that fits.
TEST(CorpseLinux, AuxiliaryVectorIsAskedForItsSizeFirst)
{
    OwnCorpse corpse;
    ASSERT_EQ(corpse.result(), KERN_SUCCESS);
    mach_msg_type_number_t count = 0;
    ASSERT_EQ(zor_linux_corpse_auxv(corpse.port(), nullptr, &count), KERN_SUCCESS);
    // Four words are the least that make sense here: one entry and the AT_NULL pair that ends the
    // vector.
    ASSERT_GE(count, 4u);
    ASSERT_EQ(count % 2, 0u);
    std::vector<uint64_t> words(count, 0x5a);
    mach_msg_type_number_t tooSmall = count - 1;
    ASSERT_EQ(zor_linux_corpse_auxv(corpse.port(), words.data(), &tooSmall), KERN_SUCCESS);
    EXPECT_EQ(tooSmall, count);
    EXPECT_EQ(words[0], 0x5au) << "nothing is copied into a buffer that is too small";
    ASSERT_EQ(zor_linux_corpse_auxv(corpse.port(), words.data(), &count), KERN_SUCCESS);
    // The terminating pair takes the last two words, so its type stands at count - 2.
    EXPECT_EQ(words[count - 2], static_cast<uint64_t>(AT_NULL));
    bool sawPageSize = false;
    for (size_t index = 0; index + 1 < count; index += 2) {
        if (words[index] == AT_PAGESZ) {
            sawPageSize = true;
            // getauxval reads this process's own vector, and the corpse is of this process, so the
            // values have to agree.
            EXPECT_EQ(words[index + 1], getauxval(AT_PAGESZ));
        }
    }
    EXPECT_TRUE(sawPageSize);
}

TEST(CorpseLinux, PauseTimeIsMeasured)
{
    OwnCorpse corpse;
    ASSERT_EQ(corpse.result(), KERN_SUCCESS);
    uint64_t nanoseconds = 0;
    ASSERT_EQ(zor_linux_corpse_pause_time(corpse.port(), &nanoseconds), KERN_SUCCESS);
    EXPECT_GT(nanoseconds, 0u);
    EXPECT_EQ(zor_linux_corpse_pause_time(mach_task_self(), &nanoseconds), KERN_INVALID_ARGUMENT);
}

TEST(CorpseLinux, CloneTimeIsPartOfThePause)
{
    OwnCorpse corpse;
    ASSERT_EQ(corpse.result(), KERN_SUCCESS);
    uint64_t pause = 0, clone = 0;
    ASSERT_EQ(zor_linux_corpse_pause_time(corpse.port(), &pause), KERN_SUCCESS);
    ASSERT_EQ(zor_linux_corpse_clone_time(corpse.port(), &clone), KERN_SUCCESS);
    EXPECT_GT(clone, 0u);
    // Both times come from the same corpse, so they can be compared directly; a clone time taken
    // outside the pause could exceed it.
    EXPECT_LT(clone, pause) << "the clone is made while every thread is stopped";
    EXPECT_EQ(zor_linux_corpse_clone_time(mach_task_self(), &clone), KERN_INVALID_ARGUMENT);
    EXPECT_EQ(zor_linux_corpse_clone_time(corpse.port(), nullptr), KERN_INVALID_ARGUMENT);
}

// Gets the pid of the process behind the corpse, then uses it in /proc to read which file backs a
// region that the corpse reported.
TEST(CorpseLinux, CorpsePidNamesTheFilesTheCorpseMaps)
{
    OwnCorpse corpse;
    ASSERT_EQ(corpse.result(), KERN_SUCCESS);
    pid_t pid = 0;
    ASSERT_EQ(zor_linux_corpse_pid(corpse.port(), &pid), KERN_SUCCESS);
    ASSERT_GT(pid, 0);
    // The corpse is a process of its own, not another name for this one.
    EXPECT_NE(pid, getpid());
    // The region of this very code is this program's file, and the kernel names it so through the corpse.
    zor_linux_region_t region {};
    const auto code = reinterpret_cast<mach_vm_address_t>(&reasonFor);
    ASSERT_EQ(zor_linux_corpse_region(corpse.port(), code, &region), KERN_SUCCESS);
    ASSERT_TRUE(region.file_backed);
    char name[128];
    // Entries in map_files are named by the exact bounds of a VMA in hexadecimal. The link
    // therefore resolves only if the region's start and end match what the kernel has for that
    // process.
    std::snprintf(name, sizeof name, "/proc/%d/map_files/%llx-%llx", pid, static_cast<unsigned long long>(region.start),
        static_cast<unsigned long long>(region.end));
    // readlink writes no terminator; the zeroed buffers and the byte held back from the size
    // supply it for the string comparison.
    char mapped[4096] = {};
    char program[4096] = {};
    ASSERT_GT(::readlink(name, mapped, sizeof mapped - 1), 0) << name;
    ASSERT_GT(::readlink("/proc/self/exe", program, sizeof program - 1), 0);
    EXPECT_STREQ(mapped, program);
    EXPECT_EQ(zor_linux_corpse_pid(mach_task_self(), &pid), KERN_INVALID_ARGUMENT);
    EXPECT_EQ(zor_linux_corpse_pid(corpse.port(), nullptr), KERN_INVALID_ARGUMENT);
}

// Compares the answer for this process with the matching system calls, then follows a child from
// alive to reaped through one task port.
TEST(CorpseLinux, ProcessInfoNamesTheLiveProcessAndNotAnExitedOne)
{
    zor_linux_process_info_t info {};
    ASSERT_EQ(zor_linux_task_process_info(mach_task_self(), &info), KERN_SUCCESS);
    EXPECT_EQ(info.pid, getpid());
    EXPECT_EQ(info.parent_pid, getppid());
    EXPECT_EQ(info.process_group, getpgrp());
    EXPECT_EQ(info.session, getsid(0));
    EXPECT_EQ(info.uid, getuid());
    EXPECT_EQ(info.gid, getgid());
    char command[16] {};
    ASSERT_EQ(prctl(PR_GET_NAME, command), 0);
    EXPECT_STREQ(info.command, command);
    // The command line has to contain this literal, so the test depends on the name the binary is
    // run under.
    EXPECT_NE(std::string(info.arguments).find("machLayerTests"), std::string::npos) << info.arguments;

    SleepingChild child;
    ASSERT_TRUE(child.isValid());
    mach_port_t task = MACH_PORT_NULL;
    ASSERT_EQ(task_for_pid(mach_task_self(), child.pid(), &task), KERN_SUCCESS);
    ASSERT_EQ(zor_linux_task_process_info(task, &info), KERN_SUCCESS);
    EXPECT_EQ(info.pid, child.pid());
    EXPECT_EQ(info.parent_pid, getpid());
    child.killAndReap();
    // The port is still held, but the process behind it is gone, so the call fails instead of
    // repeating the earlier answer. The right still has to be given back below.
    EXPECT_EQ(zor_linux_task_process_info(task, &info), KERN_FAILURE);
    mach_port_deallocate(mach_task_self(), task);
}

// Sets up one cause after another and checks the text for each. The cases that need fewer
// privileges run in forked children, so this process keeps its own for the cases after them.
TEST(CorpseLinux, TraceRefusalNamesTheCauseAUserCanActOn)
{
    SleepingChild plain;
    ASSERT_TRUE(plain.isValid());
    EXPECT_EQ(reasonFor(plain.pid()), "") << "nothing stops this process from tracing its own child";
    EXPECT_EQ(reasonFor(reapedChildPid()), "the process has terminated") << "no privilege traces a process that is gone";
    // Pid 2 is kthreadd, the parent of the kernel's threads, when the tests run in the initial pid
    // namespace.
    EXPECT_NE(reasonFor(2).find("kernel thread"), std::string::npos) << reasonFor(2);

    // A child that is not root asks about this process, which is root's: it lacks CAP_SYS_PTRACE after setresuid.
    ASSERT_EQ(getuid(), 0u) << "the tests run as root";
    // Taken before the fork, since getpid() in the child would name the child.
    const pid_t self = getpid();
    int status = exitStatusOfChild([self] {
        // The group ids go first: once the user id is no longer root, the process may not change
        // them. Real, effective and saved ids are all set, so no root id remains.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return 10;
        std::string reason = reasonFor(self);
        return reason.find("another user's process") != std::string::npos && reason.find("CAP_SYS_PTRACE") != std::string::npos
            ? 0
            : 11;
    });
    EXPECT_EQ(status, 0);

    // A child that stays root but gives up CAP_SYS_PTRACE and CAP_SYS_ADMIN may not trace this process, which holds both.
    status = exitStatusOfChild([self] {
        // Pid 0 in the header means the calling thread. Version 3 spreads the capabilities over
        // two 32-bit words, hence the array of two.
        __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
        __user_cap_data_struct data[2] {};
        if (syscall(SYS_capget, &header, data) != 0)
            return 20;
        // Effective becomes the reduced permitted set, because capset refuses an effective
        // capability that is not permitted. The bits are 19 and 21: 0x80000 | 0x200000 = 0x280000,
        // the mask expected in the reason below.
        for (__user_cap_data_struct& word : data)
            word.effective = word.permitted = word.permitted & ~(1u << CAP_SYS_PTRACE | 1u << CAP_SYS_ADMIN);
        if (syscall(SYS_capset, &header, data) != 0)
            return 21;
        std::string reason = reasonFor(self);
        return reason.find("holds capabilities that you lack (mask 0x280000)") != std::string::npos ? 0 : 22;
    });
    EXPECT_EQ(status, 0);

    // The pipe makes the parent wait until the child has tried to install its filter; asked
    // earlier, the reason could miss it.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t filtered = fork();
    if (filtered == 0) {
        // A single instruction that allows every system call. The filter's presence is what
        // counts, and the child still has to write its answer and pause.
        sock_filter allowAll[] = { BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW) };
        sock_fprog program { 1, allowAll };
        // no_new_privs comes first because a process without CAP_SYS_ADMIN may install a filter
        // only with it set.
        bool installed = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
        char answer = installed ? 'y' : 'n';
        (void)!write(ready[1], &answer, 1);
        // The child is a copy of the test runner and must not fall through into the rest of the
        // test, so it stays here until it is killed.
        for (;;)
            pause();
    }
    ASSERT_GT(filtered, 0);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(answer, 'y');
    EXPECT_NE(reasonFor(filtered).find("seccomp filter"), std::string::npos) << reasonFor(filtered);
    kill(filtered, SIGKILL);
    waitpid(filtered, nullptr, 0);
}
