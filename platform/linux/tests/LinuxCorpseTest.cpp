// What a corpse holds, for a process we start and for our own: memory as it was, every thread, every VMA.
#include "FrozenClone.h"
#include "Pidfd.h"
#include "ProcFiles.h"
#include "ProcessCensus.h"
#include "ProcessMaps.h"
#include "TargetProcess.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <sys/auxv.h>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/mman.h>
#include <sys/rseq.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Zor::Linux {
namespace {

using Testing::TargetProcess;

// Takes snapshots of a separate target process, or of the test process itself, and compares what
// each FrozenClone reports with facts known about the original. Each snapshot goes through this
// helper, which records a failure and still returns the null pointer, so a test that looks inside
// the result asserts on it first. The fixture gives each of its tests a target of its own; tests
// that need special options or a bare fork() build theirs. Order matters throughout: the state
// under test is set up first, then the snapshot is taken, and only then is the original changed or
// the corpse released.
std::unique_ptr<FrozenClone> snapshot(pid_t pid, int pidfd)
{
    CorpseError error;
    std::unique_ptr<FrozenClone> corpse = FrozenClone::create(pidfd, pid, error);
    // A fatal ASSERT_ macro returns without a value and would not compile in a function that
    // returns a pointer.
    EXPECT_TRUE(corpse) << "snapshot of " << pid << " failed: " << error.detail << " (errno " << error.errnoValue
                        << ")";
    return corpse;
}

std::unique_ptr<FrozenClone> snapshotSelf()
{
    // Scoped to this function: the tests go on reading the corpse after this descriptor's owner is
    // gone.
    UniqueFd pidfd(Pidfd::open(::getpid()));
    return snapshot(::getpid(), pidfd.get());
}

uint64_t readWord(const FrozenClone& corpse, uint64_t address)
{
    uint64_t word = 0;
    // A failed or short read is recorded as a failure here, yet the caller still gets a word, zero
    // if nothing was copied, so its own comparison may fail as well.
    EXPECT_EQ(corpse.read(address, &word, sizeof word), ssize_t(sizeof word));
    return word;
}

uint64_t pageSize()
{
    return uint64_t(::sysconf(_SC_PAGESIZE));
}

class LinuxCorpseChild : public testing::Test {
protected:
    // A fatal failure in SetUp() makes gtest skip the test body, so the tests can use the target
    // without checking it again.
    void SetUp() override { ASSERT_TRUE(target.started()); }
    // The qualified name is needed: this member hides the free function of the same name, and an
    // unqualified call with two arguments would not compile.
    std::unique_ptr<FrozenClone> snapshot() { return Zor::Linux::snapshot(target.pid(), target.pidfd()); }

    // gtest builds a new fixture object for each test, so a word written in one test is not seen
    // by the next.
    TargetProcess target;
};

TEST_F(LinuxCorpseChild, KeepsMemoryAsItWasAtTheSnapshot)
{
    // Both corpses are alive during the comparison, which shows that the second snapshot does not
    // disturb the first.
    std::unique_ptr<FrozenClone> before = snapshot();
    ASSERT_TRUE(before);
    ASSERT_EQ(target.command("write 1122334455667788"), "ok");
    std::unique_ptr<FrozenClone> after = snapshot();
    ASSERT_TRUE(after);
    EXPECT_EQ(readWord(*before, target.wordAddress()), target.initialWord());
    // The command's digits are taken as hexadecimal, so "write 1122334455667788" stores exactly
    // this value.
    EXPECT_EQ(readWord(*after, target.wordAddress()), 0x1122334455667788u);
    // The corpse answers with the pid of the process it was taken from, not with the pid of the
    // copy.
    EXPECT_EQ(before->targetPid(), target.pid());
}

TEST_F(LinuxCorpseChild, ListsEveryThreadWithItsNameAndItsStack)
{
    std::unique_ptr<FrozenClone> corpse = snapshot();
    ASSERT_TRUE(corpse);
    std::set<std::string> names;
    std::set<pid_t> tids;
    for (const CorpseThread& thread : corpse->threads()) {
        names.insert(thread.name);
        tids.insert(thread.tid);
        // The stack is looked up through the saved stack pointer, so this checks registers and
        // VMAs against each other. The register name ties the test to x86-64.
        const Vma* stack = corpse->vmaContaining(thread.registers.rsp);
        ASSERT_NE(stack, nullptr) << "thread " << thread.name << " has its stack pointer in a hole";
        EXPECT_TRUE(stack->readable && stack->writable) << thread.name;
        EXPECT_GE(stack->residentPages, 1u) << thread.name;
        // The kernel gives the name [stack] only to the main thread's stack, and the main thread
        // is the one whose tid equals the pid.
        if (thread.tid == target.pid()) {
            EXPECT_EQ(stack->path, "[stack]");
        }
        // The state is a single letter from /proc: running, sleeping, uninterruptible, stopped or
        // traced. A zombie (Z) or dead (X) thread would fail here.
        EXPECT_NE(std::string("RSDTt").find(thread.state), std::string::npos) << thread.name << " " << thread.state;
    }
    for (const char* name : { "zor-heartbeat", "zor-reader", "zor-sleeper", "zor-poller" })
        EXPECT_TRUE(names.count(name)) << name;
    // The set drops duplicates, so equal sizes mean that no tid was listed twice.
    EXPECT_EQ(tids.size(), corpse->threads().size());
    EXPECT_TRUE(tids.count(target.pid()));
    // The main thread and the four named above.
    EXPECT_EQ(corpse->threads().size(), 5u);
}

TEST(LinuxCorpseChildThatSpins, ListsThreadsInTheProcesssOwnOrderWhateverOrderTheyStopIn)
{
    // The spinning heartbeat is stopped last; the list still follows the kernel's, first thread first.
    TargetProcess target({ "--spin" });
    ASSERT_TRUE(target.started());
    std::vector<pid_t> listed;
    // The entries are kept in the order the kernel returns them, unsorted, because the comparison
    // below is of vectors and so of order too. The list is read while the target still runs, so
    // its threads must not change before the snapshot.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(target.pid()) + "/task"))
        listed.push_back(pid_t(std::stoi(entry.path().filename().string())));
    std::unique_ptr<FrozenClone> corpse = snapshot(target.pid(), target.pidfd());
    ASSERT_TRUE(corpse);
    std::vector<pid_t> recorded;
    for (const CorpseThread& thread : corpse->threads())
        recorded.push_back(thread.tid);
    EXPECT_EQ(recorded, listed);
    EXPECT_EQ(recorded.front(), target.pid());
}

TEST_F(LinuxCorpseChild, ShowsAPageWithoutAccessAndAHole)
{
    std::unique_ptr<FrozenClone> corpse = snapshot();
    ASSERT_TRUE(corpse);
    const Vma* noAccess = corpse->vmaContaining(target.noAccessAddress());
    ASSERT_NE(noAccess, nullptr);
    EXPECT_FALSE(noAccess->readable || noAccess->writable || noAccess->executable);
    // The exact bounds show that the page was not merged with a neighbour of other permissions.
    EXPECT_EQ(noAccess->start, target.noAccessAddress());
    EXPECT_EQ(noAccess->end, target.noAccessAddress() + pageSize());
    EXPECT_EQ(corpse->vmaContaining(target.holeAddress()), nullptr);

    uint8_t byte = 0;
    // Cleared so that a value left by an earlier call cannot satisfy the check on errno.
    errno = 0;
    EXPECT_EQ(corpse->read(target.noAccessAddress(), &byte, 1), -1);
    // The two failures are told apart: EACCES for a mapping that exists but may not be read,
    // EFAULT for an address with no mapping.
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    EXPECT_EQ(corpse->read(target.holeAddress(), &byte, 1), -1);
    EXPECT_EQ(errno, EFAULT);
    // A read that runs from a readable page into the page without access stops at the boundary.
    std::vector<uint8_t> across(2 * pageSize());
    // The mask rounds down to the page start, which works because a page size is a power of two.
    uint64_t pageStart = target.wordAddress() & ~(pageSize() - 1);
    // With 4096-byte pages the request is for 8192 bytes from offset 8, and 4088 are returned, the
    // rest of the first page. This relies on the page without access lying directly after the
    // word's page.
    EXPECT_EQ(corpse->read(pageStart + 8, across.data(), across.size()), ssize_t(pageSize() - 8));
}

TEST_F(LinuxCorpseChild, DescribesVmasInOrderWithTheirBacking)
{
    std::unique_ptr<FrozenClone> corpse = snapshot();
    ASSERT_TRUE(corpse);
    const std::vector<Vma>& vmas = corpse->vmas();
    ASSERT_FALSE(vmas.empty());
    // The end of a VMA is exclusive, so neighbours may touch (end equal to the next start) but not
    // overlap.
    for (size_t index = 1; index < vmas.size(); ++index)
        EXPECT_LE(vmas[index - 1].end, vmas[index].start);
    // A program file is usually mapped in several pieces under one path, so the path alone would
    // not single out the code.
    auto program = std::find_if(vmas.begin(), vmas.end(),
        [](const Vma& vma) { return vma.path == ZOR_TEST_TARGET_PATH && vma.executable; });
    ASSERT_NE(program, vmas.end());
    EXPECT_NE(program->inode, 0u);
    EXPECT_GE(program->residentPages, 1u);
    const Vma* word = corpse->vmaContaining(target.wordAddress());
    ASSERT_NE(word, nullptr);
    // Exact counts hold only while the word's page is the sole touched page in its VMA.
    EXPECT_EQ(word->residentPages, 1u);
    EXPECT_EQ(word->dirtyPages, 1u);
    for (const Vma& vma : vmas)
        EXPECT_LE(vma.dirtyPages, vma.residentPages);
}

// A child of the target that signals no one when it ends (exit signal 0, the 38th field of its stat), holds none of
// the target's descriptors, only a pidfd of ours (its parking loop ends it once we have gone), and leaves nothing at
// all, not even a zombie, once released.
TEST_F(LinuxCorpseChild, TheCorpseIsAStoppedSilentChildThatHoldsOnlyOurPidfdAndIsGoneAfterwards)
{
    Testing::ProcessCensus before = Testing::ProcessCensus::of(target.pid());
    std::unique_ptr<FrozenClone> corpse = snapshot();
    ASSERT_TRUE(corpse);
    std::vector<pid_t> corpses = Testing::tracedProcessesWithArgument(target.tag());
    ASSERT_EQ(corpses.size(), 1u);
    Testing::ProcessCensus held = Testing::ProcessCensus::of(corpses[0]);
    ASSERT_EQ(held.descriptors, 1u);
    std::filesystem::directory_iterator descriptor(ProcFiles::processPath(corpses[0], "fd"));
    ASSERT_NE(descriptor, std::filesystem::directory_iterator());
    std::optional<std::string> fdinfo = ProcFiles::read(
        ProcFiles::processPath(corpses[0], ("fdinfo/" + descriptor->path().filename().string()).c_str()));
    ASSERT_TRUE(fdinfo);
    EXPECT_EQ(Pidfd::parsePid(*fdinfo), ::getpid()) << *fdinfo;
    EXPECT_EQ(held.threads, 1u);
    EXPECT_EQ(Testing::threadStates(corpses[0]), "t");
    EXPECT_EQ(Testing::ProcessCensus::of(target.pid()).children, std::vector<pid_t> { corpses[0] });
    EXPECT_EQ(Testing::statField(corpses[0], 38), "0");
    EXPECT_NE(::getsid(corpses[0]), ::getsid(target.pid()));
    corpse.reset();
    EXPECT_EQ(Testing::threadStates(corpses[0]), "") << "the corpse outlived its release";
    Testing::ProcessCensus after = Testing::ProcessCensus::of(target.pid());
    EXPECT_EQ(after, before) << Testing::mappingChanges(before, after);
}

// The corpse's one thread is a copy of one of the target's, and the kernel writes that thread's rseq area, in its
// TLS, on the way out of every call the helper has the corpse make. Every thread's stack and TLS given back first,
// then every other range but the one that holds the word, the program's code last, so that the corpse has made a
// call with all the rest gone: it takes it, and the word still reads.
TEST_F(LinuxCorpseChild, GivingBackEveryThreadsStackAndTlsAndAllElseLeavesTheRestReadable)
{
    std::unique_ptr<FrozenClone> corpse = snapshot();
    ASSERT_TRUE(corpse);
    const Vma* word = corpse->vmaContaining(target.wordAddress());
    ASSERT_NE(word, nullptr);
    std::set<const Vma*> held;
    for (const CorpseThread& thread : corpse->threads()) {
        for (uint64_t address : { thread.registers.rsp, thread.registers.fs_base }) {
            if (const Vma* vma = corpse->vmaContaining(address))
                held.insert(vma);
        }
    }
    ASSERT_EQ(held.count(word), 0u) << "the word lies apart from every stack and TLS";
    const Vma* code = nullptr;
    for (const Vma& vma : corpse->vmas()) {
        if (vma.path == ZOR_TEST_TARGET_PATH && vma.executable)
            code = &vma;
    }
    ASSERT_NE(code, nullptr);
    for (const Vma* vma : held)
        corpse->giveBack(vma->start, vma->end - vma->start);
    // The helper keeps the pages of the loop the corpse sleeps in and takes calls through, whatever it is asked.
    for (const Vma& vma : corpse->vmas()) {
        if (&vma != word && &vma != code && !held.count(&vma))
            corpse->giveBack(vma.start, vma.end - vma.start);
    }
    corpse->giveBack(code->start, code->end - code->start);

    // The helper gives them back while we go on: in order, so the last one gone means all are.
    const std::string maps = ProcFiles::processPath(corpse->corpsePid(), "maps");
    auto mapped = [&] {
        std::optional<std::string> text = ProcFiles::read(maps);
        return text ? ProcessMaps::parse(*text) : std::vector<Vma> {};
    };
    auto stillMapped = [&](const Vma& wanted) {
        std::vector<Vma> now = mapped();
        return std::any_of(now.begin(), now.end(), [&](const Vma& vma) { return vma.start == wanted.start; });
    };
    for (int tries = 0; tries < 10000 && stillMapped(*code) && stillMapped(*word); ++tries)
        ::usleep(1000);
    ASSERT_TRUE(stillMapped(*word)) << "the corpse is still there";
    std::vector<std::string> left;
    for (const Vma& vma : mapped()) {
        // [vsyscall], where a kernel has it, lies above user memory and is no one's to unmap.
        if (vma.start != word->start && vma.path != "[vsyscall]")
            left.push_back(vma.path);
    }
    // The loop's code and its data, a shared anonymous mapping that is no part of the snapshot.
    EXPECT_EQ(left, (std::vector<std::string> { "/dev/zero (deleted)", "/dev/zero (deleted)" }))
        << "the corpse has given back what it was asked to";
    EXPECT_EQ(readWord(*corpse, target.wordAddress()), target.initialWord());
}

// The helper takes the corpse's thread out of rseq, which the kernel marks in the thread's area, and the kernel
// writes the area on the way out of each call besides: the corpse still holds every thread's area as its thread
// left it, registered.
TEST_F(LinuxCorpseChild, HoldsEveryThreadsRseqAreaAsItsThreadLeftIt)
{
    if (__rseq_size == 0)
        GTEST_SKIP() << "the C library registers no rseq area for its threads here";
    std::unique_ptr<FrozenClone> corpse = snapshot();
    ASSERT_TRUE(corpse);
    for (const CorpseThread& thread : corpse->threads()) {
        struct rseq area {};
        const uint64_t address = thread.registers.fs_base + uint64_t(__rseq_offset);
        ASSERT_EQ(corpse->read(address, &area, sizeof area), ssize_t(sizeof area)) << thread.name;
        EXPECT_NE(int32_t(area.cpu_id), RSEQ_CPU_ID_UNINITIALIZED) << thread.name;
        EXPECT_EQ(area.cpu_id_start, area.cpu_id) << thread.name;
    }
}

TEST_F(LinuxCorpseChild, KeepsTheAuxiliaryVector)
{
    std::unique_ptr<FrozenClone> corpse = snapshot();
    ASSERT_TRUE(corpse);
    // The vector is flat, with keys at even indexes and each value right after its key, so its
    // size is even and the closing AT_NULL key is second to last.
    const std::vector<uint64_t>& auxv = corpse->auxv();
    ASSERT_GE(auxv.size(), 2u);
    ASSERT_EQ(auxv.size() % 2, 0u);
    EXPECT_EQ(auxv[auxv.size() - 2], uint64_t(AT_NULL));
    uint64_t programHeaders = 0;
    for (size_t index = 0; index + 1 < auxv.size(); index += 2) {
        if (auxv[index] == AT_PHDR)
            programHeaders = auxv[index + 1];
    }
    ASSERT_NE(programHeaders, 0u);
    // The program headers lie in the corpse's memory, in the program's first mapping.
    uint32_t type = 0;
    // Only the readability of the address is checked; the value read is not compared.
    EXPECT_EQ(corpse->read(programHeaders, &type, sizeof type), ssize_t(sizeof type));
}

TEST(LinuxCorpseChildWithoutMainThread, IsReadThroughAThreadThatIsLeft)
{
    // A main thread that has ended before the others is a zombie with no address space of its own.
    TargetProcess target({ "--main-exits" });
    ASSERT_TRUE(target.started());
    std::unique_ptr<FrozenClone> corpse = Zor::Linux::snapshot(target.pid(), target.pidfd());
    ASSERT_TRUE(corpse);
    EXPECT_EQ(readWord(*corpse, target.wordAddress()), target.initialWord());
    for (const CorpseThread& thread : corpse->threads())
        EXPECT_NE(thread.tid, target.pid()) << "the ended main thread is listed";
    // Five without the main thread, so in this mode the target runs one thread more than the
    // ordinary one, whose five include it.
    EXPECT_EQ(corpse->threads().size(), 5u);
    EXPECT_EQ(target.stats().failures, 0u);
}

// A corpse outlives whatever program its target runs: releasing it after the target has run another one
// (whose vDSO lies elsewhere) must neither crash the target nor leave it a child.
TEST(LinuxCorpseChildThatRunsAnotherProgram, IsReleasedWithoutHarm)
{
    // The pipe holds the child in its old program until the snapshot has been taken. O_CLOEXEC
    // keeps both ends out of the program it runs next.
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte;
        // _exit() below is reached only if the read or execl() fails. It leaves without running
        // the exit handlers and stream flushes inherited from the test process.
        if (::read(go[0], &byte, 1) == 1)
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(go[0]);
    UniqueFd pidfd(Pidfd::open(child));
    std::unique_ptr<FrozenClone> corpse = Zor::Linux::snapshot(child, pidfd.get());
    // The byte lets the child go on to execl(), so it must not be written before the snapshot.
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    std::string command;
    // The name in comm changes only when execl() takes effect, so this polls for it, for about
    // five seconds at most (500 times 10 ms).
    for (int tries = 0; tries < 500 && command != "sleep"; ++tries) {
        ::usleep(10000);
        std::ifstream("/proc/" + std::to_string(child) + "/comm") >> command;
    }
    EXPECT_EQ(command, "sleep");
    corpse.reset();
    int status = 0;
    // With WNOHANG, zero means the child exists and has not ended; a child that had crashed would
    // give its pid instead.
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the target ended with status " << status;
    EXPECT_EQ(Testing::ProcessCensus::of(child).children, std::vector<pid_t> {});
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Death by our own SIGKILL, not by another signal or an exit code, confirms the target was
    // still running until now.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

TEST(LinuxCorpseSelf, KeepsMemoryAsItWasAtTheSnapshot)
{
    // Volatile keeps the compiler from dropping the later store, which nothing in the program
    // reads back directly.
    static volatile uint64_t word = 0x1234;
    std::unique_ptr<FrozenClone> corpse = snapshotSelf();
    ASSERT_TRUE(corpse);
    word = 0x5678;
    EXPECT_EQ(readWord(*corpse, uint64_t(uintptr_t(&word))), 0x1234u);
}

TEST(LinuxCorpseSelf, ListsTheCallingThreadAndTheAuxiliaryVectorWeHave)
{
    std::unique_ptr<FrozenClone> corpse = snapshotSelf();
    ASSERT_TRUE(corpse);
    auto self = std::find_if(corpse->threads().begin(), corpse->threads().end(),
        [](const CorpseThread& thread) { return thread.tid == ::gettid(); });
    ASSERT_NE(self, corpse->threads().end());
    // Sixteen bytes is the Linux limit for a thread name, terminator included.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_EQ(self->name, name);
    int local = 0;
    const Vma* stack = corpse->vmaContaining(self->registers.rsp);
    ASSERT_NE(stack, nullptr);
    // A local variable lies on the stack of the thread that runs the test, so its address must
    // fall in the VMA found through the saved stack pointer.
    EXPECT_TRUE(stack->start <= uint64_t(uintptr_t(&local)) && uint64_t(uintptr_t(&local)) < stack->end);

    const std::vector<uint64_t>& auxv = corpse->auxv();
    for (unsigned long key : { AT_PHDR, AT_ENTRY, AT_SYSINFO_EHDR, AT_RANDOM }) {
        // Without this flag a key absent from the corpse's vector would pass unnoticed, since the
        // comparison runs only on a match.
        bool found = false;
        for (size_t index = 0; index + 1 < auxv.size(); index += 2) {
            if (auxv[index] == key) {
                EXPECT_EQ(auxv[index + 1], getauxval(key)) << "key " << key;
                found = true;
            }
        }
        EXPECT_TRUE(found) << "key " << key;
    }
}

TEST(LinuxCorpseSelf, CountsResidentAndDirtyPagesAndKnowsWhatNotToDump)
{
    // Five pages with unmapped pages around them, so that no neighbour merges into their VMA.
    size_t page = pageSize();
    auto* area = static_cast<uint8_t*>(::mmap(nullptr, 7 * page, PROT_READ | PROT_WRITE,
        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ::munmap(area, page);
    ::munmap(area + 6 * page, page);
    uint8_t* five = area + page;
    five[0] = 1;
    five[2 * page] = 2;
    // The volatile read makes the access really happen, which faults the page in without writing
    // to it.
    volatile uint8_t readOnly = five[4 * page];
    (void)readOnly;
    auto* hidden = static_cast<uint8_t*>(::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE,
        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(hidden, MAP_FAILED);
    // The advice is recorded per VMA, so it shows in the corpse although no page here was ever
    // touched.
    ASSERT_EQ(::madvise(hidden, 3 * page, MADV_DONTDUMP), 0);

    std::unique_ptr<FrozenClone> corpse = snapshotSelf();
    ASSERT_TRUE(corpse);
    const Vma* vma = corpse->vmaContaining(uint64_t(uintptr_t(five)));
    ASSERT_NE(vma, nullptr);
    EXPECT_EQ(vma->start, uint64_t(uintptr_t(five)));
    EXPECT_EQ(vma->end - vma->start, 5 * page);
    // Pages 0, 2 and 4 were touched; pages 1 and 3 never were.
    EXPECT_EQ(vma->residentPages, 3u);
    // The page only read holds the shared zero page or, where the kernel gives none, a page of our own.
    EXPECT_GE(vma->dirtyPages, 2u);
    EXPECT_LE(vma->dirtyPages, 3u);
    EXPECT_FALSE(vma->dontDump);
    const Vma* notDumped = corpse->vmaContaining(uint64_t(uintptr_t(hidden)));
    ASSERT_NE(notDumped, nullptr);
    EXPECT_TRUE(notDumped->dontDump);

    ::munmap(five, 5 * page);
    ::munmap(hidden, 3 * page);
}

TEST(LinuxCorpseSelf, CountsMemoryInHugePagesPageByPage)
{
    // Eight megabytes on a huge-page boundary, asked to be backed by transparent huge pages, half written.
    size_t size = 8u << 20;
    // Twice the size is reserved so that an aligned block of the full size fits wherever the
    // kernel puts it.
    auto* reserved = static_cast<uint8_t*>(::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE,
        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(reserved, MAP_FAILED);
    // Rounds up to a multiple of 8 MB. A reservation at 0x7f0000300000 gives 0x7f0000800000, so 5
    // MB are cut off in front and 3 MB behind.
    uint8_t* area = reinterpret_cast<uint8_t*>((uintptr_t(reserved) + size - 1) & ~uintptr_t(size - 1));
    ::munmap(reserved, size_t(area - reserved));
    ::munmap(area + size, size_t(reserved + 2 * size - (area + size)));
    ::madvise(area, size, MADV_HUGEPAGE);
    std::memset(area, 1, size / 2);

    std::unique_ptr<FrozenClone> corpse = snapshotSelf();
    ASSERT_TRUE(corpse);
    const Vma* vma = corpse->vmaContaining(uint64_t(uintptr_t(area)));
    ASSERT_NE(vma, nullptr);
    // With 4096-byte pages this is 1024, whether or not the kernel granted huge pages. Half the
    // area is a whole number of 2 MB huge pages, so none reaches into the unwritten half.
    EXPECT_EQ(vma->residentPages, size / 2 / pageSize());
    EXPECT_EQ(vma->dirtyPages, size / 2 / pageSize());
    ::munmap(area, size);
}

TEST(LinuxCorpseSelf, ReportsTheTimeTheProcessWasStopped)
{
    std::unique_ptr<FrozenClone> corpse = snapshotSelf();
    ASSERT_TRUE(corpse);
    EXPECT_GT(corpse->pauseNanoseconds(), 0u);
    // Two seconds in nanoseconds, a loose upper bound.
    EXPECT_LT(corpse->pauseNanoseconds(), 2000000000u);
}

} // namespace
} // namespace Zor::Linux
