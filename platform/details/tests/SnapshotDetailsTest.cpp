// What only Linux knows about a snapshot of this process, checked against what the kernel says of the process
// itself: its maps, a blocked thread's system call, its auxiliary vector, its identity, the files behind its
// regions.
#include <details/CorpsePageMap.h>
#include <details/SnapshotDetails.h>

#include "corpse/CorpseSnapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <xmmintrin.h>

namespace Zor::Corpse {
namespace {

// Lengths, file offsets and pagemap indexes below are all worked out from this, so the tests do
// not depend on one page size.
const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Reads until the stream ends instead of asking for a size first, because files under /proc report
// a size of zero. A path that cannot be opened gives an empty string.
std::string contentsOf(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A snapshot of this process, taken when made.
class OwnSnapshot {
public:
    // When attaching fails, m_snapshot stays null, so a test must check isValid() before it calls
    // snapshot(), which dereferences the pointer unchecked. Whatever a test wants to find in the
    // snapshot has to be set up before this constructor runs.
    OwnSnapshot()
    {
        RefPtr<Process> process = Process::create(getpid());
        if (process->attach())
            m_snapshot = std::make_unique<Snapshot>(std::move(process));
    }

    bool isValid() const { return m_snapshot && m_snapshot->isValid(); }
    Snapshot& snapshot() { return *m_snapshot; }

private:
    std::unique_ptr<Snapshot> m_snapshot;
};

// A file of three pages whose middle page this process maps privately and read-only; removed when the owner goes.
class MappedFile {
public:
    MappedFile()
    {
        // mkstemp replaces the Xs inside m_path itself, so path() and the destructor's unlink name
        // the file really created.
        int fd = ::mkstemp(m_path);
        if (fd < 0)
            return;
        std::vector<char> bytes(3 * page, 'z');
        // The mapping starts at the second page so that its file offset is not zero: with pages of
        // 4096 bytes it covers bytes 4096 to 8191 of 12288. If the write or fstat fails, m_address
        // keeps MAP_FAILED and isValid() is false. The mapping outlasts the descriptor closed
        // next.
        if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fstat(fd, &m_status) == 0)
            m_address = ::mmap(nullptr, page, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(page));
        ::close(fd);
    }
    ~MappedFile()
    {
        if (m_address != MAP_FAILED)
            ::munmap(m_address, page);
        ::unlink(m_path);
    }
    // A copy would unmap the same page and unlink the same file a second time.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool isValid() const { return m_address != MAP_FAILED; }
    uint64_t start() const { return reinterpret_cast<uint64_t>(m_address); }
    std::string path() const { return m_path; }
    const struct stat& status() const { return m_status; }

private:
    char m_path[32] = "/tmp/zor-details-XXXXXX";
    struct stat m_status {};
    void* m_address { MAP_FAILED };
};

TEST(SnapshotDetails, RegionsCarryTheKernelsFileIdentityAndDumpExclusion)
{
    MappedFile file;
    ASSERT_TRUE(file.isValid());
    void* excluded = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(excluded, MAP_FAILED);
    // The kernel keeps this flag for a whole region, so it must be set before the snapshot is
    // taken for the region to carry it.
    ASSERT_EQ(::madvise(excluded, page, MADV_DONTDUMP), 0);
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    SnapshotDetails details(own.snapshot());

    std::vector<RegionDetails> regions = details.regions();
    ASSERT_GT(regions.size(), 4u);
    // An end is the first address past its region, so neighbours that touch have equal values here
    // and still do not overlap.
    for (size_t index = 1; index < regions.size(); ++index)
        EXPECT_LE(regions[index - 1].end, regions[index].start) << "ascending and apart";

    // Asks for the last byte of the page, so the look-up has to test whether the region contains
    // the address and not merely compare its start.
    std::optional<RegionDetails> mapped = details.regionHolding(file.start() + page - 1);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->start, file.start());
    EXPECT_EQ(mapped->end, file.start() + page);
    EXPECT_EQ(mapped->protectionText(), "r--p");
    EXPECT_TRUE(mapped->fileBacked);
    EXPECT_EQ(mapped->path, file.path());
    EXPECT_EQ(mapped->fileOffset, page);
    EXPECT_EQ(mapped->inode, file.status().st_ino);
    // stat packs both device numbers into st_dev, so they are taken apart to compare with the
    // separate fields.
    EXPECT_EQ(mapped->deviceMajor, major(file.status().st_dev));
    EXPECT_EQ(mapped->deviceMinor, minor(file.status().st_dev));
    EXPECT_FALSE(mapped->dontDump);
    bool listed = false;
    for (const RegionDetails& region : regions)
        listed = listed || (region.start == mapped->start && region.path == mapped->path);
    EXPECT_TRUE(listed) << "the walk meets the region that the look-up finds";

    std::optional<RegionDetails> anonymous = details.regionHolding(reinterpret_cast<uint64_t>(excluded));
    ASSERT_TRUE(anonymous);
    EXPECT_TRUE(anonymous->dontDump);
    EXPECT_FALSE(anonymous->fileBacked);
    EXPECT_EQ(anonymous->protectionText(), "rw-p");

    EXPECT_FALSE(details.regionHolding(0)) << "nothing is mapped at zero";
    EXPECT_FALSE(details.regionHolding(regions.back().end)) << "nothing lies above the last region";
    // The highest address of all, where any sum with it would wrap round to small values.
    EXPECT_FALSE(details.regionHolding(~0ull));
    ::munmap(excluded, page);
}

// The system call a thread is blocked in, as the kernel tells it: number, first argument, stack pointer, and
// the instruction after the system call.
struct BlockedCall {
    long number { -1 };
    uint64_t firstArgument { 0 };
    uint64_t stackPointer { 0 };
    uint64_t instruction { 0 };
};

// The kernel writes the call number in decimal, then six arguments, the stack pointer and the
// instruction pointer in hexadecimal. For a thread that is not blocked the line is the word
// "running", which fails to parse as a number and gives nullopt.
std::optional<BlockedCall> blockedCallOf(pid_t tid)
{
    std::istringstream line(contentsOf("/proc/self/task/" + std::to_string(tid) + "/syscall"));
    BlockedCall call;
    std::string skipped;
    // std::hex stays set on the stream, so the two addresses read further down are taken as
    // hexadecimal too.
    if (!(line >> call.number >> std::hex >> call.firstArgument))
        return std::nullopt;
    for (int argument = 2; argument <= 6; ++argument)
        line >> skipped;
    // A thread blocked outside a system call gives just -1, the stack pointer and the instruction
    // pointer. The loop above has then used up the line, so this read fails.
    if (!(line >> call.stackPointer >> call.instruction))
        return std::nullopt;
    return call;
}

TEST(SnapshotDetails, RegistersAreThoseOfTheSystemCallTheThreadIsBlockedIn)
{
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    // Zero means that the thread has not yet stored its id; the loop below asks the kernel nothing
    // until it has.
    std::atomic<pid_t> reader { 0 };
    std::thread blocked([&] {
        reader = static_cast<pid_t>(::syscall(SYS_gettid));
        char byte;
        (void)!::read(channel[0], &byte, 1);
    });
    std::optional<BlockedCall> call;
    // Nothing signals that a thread has gone to sleep inside the kernel, so its state is polled,
    // with a sleep of at least a millisecond before each of up to 2000 tries.
    for (int attempt = 0; attempt < 2000 && !(call && call->number == SYS_read); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        call = reader ? blockedCallOf(reader) : std::nullopt;
    }
    ASSERT_TRUE(call && call->number == SYS_read) << "the thread never blocked in read";

    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    SnapshotDetails details(own.snapshot());
    // The byte that wakes the reader is written only after this, so the thread stays in the same
    // read from the poll through the snapshot, and call still describes it.
    std::optional<user_regs_struct> registers = details.registersOf(static_cast<uint64_t>(reader.load()));
    (void)!::write(channel[1], "x", 1);
    blocked.join();
    ::close(channel[0]);
    ::close(channel[1]);

    ASSERT_TRUE(registers);
    // On x86-64 rax is also where the result goes, so the number of the call is looked for in
    // orig_rax; rdi carries the first argument.
    EXPECT_EQ(registers->orig_rax, static_cast<unsigned long long>(SYS_read));
    EXPECT_EQ(registers->rdi, static_cast<unsigned long long>(channel[0]));
    EXPECT_EQ(registers->rsp, call->stackPointer);
    EXPECT_EQ(registers->rip, call->instruction);
    EXPECT_FALSE(details.registersOf(0)) << "no thread has id 0";
}

TEST(SnapshotDetails, ExtendedStateHoldsTheThreadsOwnFloatingPointControl)
{
    // Rounding toward zero, which nothing else here asks for; the FXSAVE area keeps MXCSR at byte 24.
    const unsigned original = _mm_getcsr();
    // Bits 13 and 14 are the rounding control, and both set means toward zero. The usual 0x1f80
    // becomes 0x7f80.
    const uint32_t towardZero = original | 0x6000;
    _mm_setcsr(towardZero);
    std::optional<std::vector<uint8_t>> state;
    {
        OwnSnapshot own;
        // The snapshot already exists, so the thread's own control word can go back. This comes
        // before the first ASSERT, which could leave the test with the changed rounding still in
        // force.
        _mm_setcsr(original);
        ASSERT_TRUE(own.isValid());
        SnapshotDetails details(own.snapshot());
        state = details.extendedStateOf(static_cast<uint64_t>(::syscall(SYS_gettid)));
        EXPECT_FALSE(details.extendedStateOf(0)) << "no thread has id 0";
    }
    ASSERT_TRUE(state);
    ASSERT_GE(state->size(), 512u + 64u) << "the FXSAVE area and the XSAVE header at least";
    uint32_t mxcsr = 0;
    // The state is a plain array of bytes, so the word is copied out instead of being read through
    // a cast pointer.
    std::memcpy(&mxcsr, state->data() + 24, sizeof mxcsr);
    // The low six bits are sticky exception flags, which any inexact operation since may have raised.
    EXPECT_EQ(mxcsr & ~0x3fu, towardZero & ~0x3fu);
}

TEST(SnapshotDetails, AuxiliaryVectorIsTheKernelsCopy)
{
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    std::vector<uint64_t> auxv = SnapshotDetails(own.snapshot()).auxiliaryVector();
    std::string kernels = contentsOf("/proc/self/auxv");
    // The copy below fills whole 64-bit words, so a remainder would not fit: 320 bytes make 40
    // words.
    ASSERT_EQ(kernels.size() % sizeof(uint64_t), 0u);
    std::vector<uint64_t> expected(kernels.size() / sizeof(uint64_t));
    std::memcpy(expected.data(), kernels.data(), kernels.size());
    EXPECT_EQ(auxv, expected);
}

TEST(SnapshotDetails, PauseIsMeasured)
{
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    std::optional<uint64_t> pause = SnapshotDetails(own.snapshot()).pauseNanoseconds();
    ASSERT_TRUE(pause);
    EXPECT_GT(*pause, 0u);
    std::optional<uint64_t> clone = SnapshotDetails(own.snapshot()).cloneNanoseconds();
    ASSERT_TRUE(clone);
    EXPECT_GT(*clone, 0u);
    // Cloning has to be a strict part of the pause, so equal times fail as well.
    EXPECT_LT(*clone, *pause);
}

TEST(SnapshotDetails, ProcessIdentityIsThisProcess)
{
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    std::optional<ProcessIdentity> identity = SnapshotDetails(own.snapshot()).processIdentity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->pid, getpid());
    EXPECT_EQ(identity->parentPid, getppid());
    EXPECT_EQ(identity->processGroup, getpgrp());
    EXPECT_EQ(identity->session, getsid(0));
    EXPECT_EQ(identity->uid, getuid());
    EXPECT_EQ(identity->gid, getgid());
    std::string command = contentsOf("/proc/self/comm");
    // The kernel ends comm with a newline, which the identity's command does not have.
    EXPECT_EQ(identity->command + "\n", command);
    std::string arguments = contentsOf("/proc/self/cmdline");
    // Each argument in cmdline ends with a NUL. The last ones go first, so that they do not turn
    // into trailing spaces: "a", NUL, "b", NUL becomes "a b".
    while (!arguments.empty() && arguments.back() == '\0')
        arguments.pop_back();
    std::replace(arguments.begin(), arguments.end(), '\0', ' ');
    // At most 79 characters are expected; substr leaves a shorter command line whole.
    EXPECT_EQ(identity->arguments, arguments.substr(0, 79));
}

TEST(SnapshotDetails, CorpsePidNamesTheFilesOfTheSnapshot)
{
    MappedFile file;
    ASSERT_TRUE(file.isValid());
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    std::optional<pid_t> corpse = SnapshotDetails(own.snapshot()).corpsePid();
    ASSERT_TRUE(corpse);
    EXPECT_NE(*corpse, getpid());
    char name[128];
    // Entries of map_files are links named by the exact start and end of a region in hexadecimal
    // without a 0x, so both bounds must match.
    std::snprintf(name, sizeof name, "/proc/%d/map_files/%" PRIx64 "-%" PRIx64, *corpse, file.start(),
        file.start() + page);
    char target[4096] = {};
    // readlink does not terminate what it writes. The zeroed buffer and the size less one keep a
    // NUL at the end.
    ASSERT_GT(::readlink(name, target, sizeof target - 1), 0) << name;
    EXPECT_EQ(std::string(target), file.path());
    char root[4096] = {};
    ASSERT_GT(::readlink(("/proc/" + std::to_string(*corpse) + "/root").c_str(), root, sizeof root - 1), 0);
    EXPECT_STREQ(root, "/");
}

TEST(SnapshotDetails, TraceRefusalIsNamedOnlyWhenTheKernelRefuses)
{
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    std::optional<std::string> ownChild = SnapshotDetails::traceRefusalReason(child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The message is evaluated only when the expectation fails, which is when there is a reason to
    // dereference. The child has been killed and reaped by then, so a failure leaves no process
    // behind.
    EXPECT_FALSE(ownChild) << *ownChild;
    // In the initial pid namespace process 2 is kthreadd, the parent of the kernel threads.
    std::optional<std::string> kernelThread = SnapshotDetails::traceRefusalReason(2);
    ASSERT_TRUE(kernelThread);
    EXPECT_NE(kernelThread->find("kernel thread"), std::string::npos) << *kernelThread;
}

// Whether the kernel gives this process's page memory: present, or swapped out.
bool ownPageHoldsMemory(uint64_t address)
{
    // The pagemap holds one 64-bit entry for each virtual page. With pages of 4096 bytes, address
    // 0x7000 is page 7 and its entry lies at byte 56.
    int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    uint64_t entry = 0;
    bool read = pagemap >= 0 && ::pread(pagemap, &entry, sizeof entry, static_cast<off_t>(address / page * sizeof entry)) == sizeof entry;
    if (pagemap >= 0)
        ::close(pagemap);
    // A failed read marks the test as failed but does not stop it; entry is then still zero unless
    // something was read into it.
    EXPECT_TRUE(read);
    // Bit 63 says that the page is present and bit 62 that it is swapped out.
    return entry & (3ull << 62);
}

TEST(CorpsePageMap, PagesThatHeldMemoryAtTheFreezeAsTheKernelSaysOfThisProcess)
{
    constexpr size_t pageCount = 8;
    auto* pages = static_cast<uint8_t*>(::mmap(nullptr, pageCount * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    // Anonymous pages have no memory until they are touched. Pages 0, 3, 4 and 7 get some here and
    // page 4 loses it again below, which leaves 0, 3 and 7.
    for (size_t index : { 0, 3, 4, 7 })
        pages[index * page] = 1;
    ASSERT_EQ(::madvise(pages + 4 * page, page, MADV_DONTNEED), 0); // written, then given back: zeros again
    std::vector<bool> kernel;
    // The kernel is asked before page 1 is written further down, so its answer describes the same
    // state as the snapshot.
    for (size_t index = 0; index < pageCount; ++index)
        kernel.push_back(ownPageHoldsMemory(reinterpret_cast<uint64_t>(pages) + index * page));
    const std::vector<bool> expected { true, false, false, true, false, false, false, true };
    EXPECT_EQ(kernel, expected);

    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    pages[page] = 1; // after the freeze: not the snapshot's
    CorpsePageMap map(own.snapshot());
    ASSERT_TRUE(map.isValid());
    std::vector<bool> held;
    ASSERT_TRUE(map.pagesHoldingMemory(reinterpret_cast<uint64_t>(pages), pageCount, held));
    EXPECT_EQ(held, expected);
    ::munmap(pages, pageCount * page);
}

} // namespace
} // namespace Zor::Corpse
