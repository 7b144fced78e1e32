// A capture of threads alone: every thread held at one instant, each with its registers, its extended state and
// the bytes of its stack from its stack pointer less the red zone to the end of its mapping (or of its TLS); the
// vDSO as mapped; nothing else readable; and the target, stopped by job control or running, left as it was.
#include "CapturedThreads.h"
#include "ProcFiles.h"
#include "ProcessCensus.h"
#include "ProcessMaps.h"
#include "ProcessStatus.h"
#include "TargetProcess.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace Zor::Linux {
namespace {

using Testing::TargetProcess;
using Testing::TargetStats;

std::vector<uint8_t> liveBytes(pid_t pid, uint64_t address, size_t length)
{
    std::vector<uint8_t> bytes(length);
    UniqueFd memory(::open(ProcFiles::processPath(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC));
    ssize_t got = ::pread(memory.get(), bytes.data(), length, off_t(address));
    bytes.resize(got > 0 ? size_t(got) : 0);
    return bytes;
}

// Stopped by job control, the target's memory holds still after the capture: each thread's bytes can be checked
// against it, and the target must still be stopped once the capture has let its threads go. One thread's stack
// reaches past the end of the file it is mapped from: it is cut where the bytes end, and the threads read with it
// in the same call still come whole.
TEST(ThreadCapture, CopiesEachThreadsStackToTheEndOfItsMappingAndLeavesAStoppedTargetStopped)
{
    TargetProcess target({ "--idle", "6", "--stack-past-end" });
    ASSERT_TRUE(target.started());
    ASSERT_EQ(::kill(target.pid(), SIGSTOP), 0);
    ASSERT_TRUE(Testing::awaitMainThreadState(target.pid(), 'T'));

    CorpseError error;
    std::unique_ptr<CapturedThreads> capture = CapturedThreads::take(target.pidfd(), target.pid(), error);
    ASSERT_TRUE(capture) << error.detail;
    std::optional<std::vector<pid_t>> listed = ProcFiles::tasks(target.pid());
    ASSERT_TRUE(listed);
    ASSERT_EQ(capture->threads().size(), listed->size());
    std::optional<std::string> maps = ProcFiles::read(ProcFiles::processPath(target.pid(), "maps"));
    ASSERT_TRUE(maps);
    bool sawPastEnd = false;
    for (const CorpseThread& thread : capture->threads()) {
        SCOPED_TRACE(thread.tid);
        EXPECT_FALSE(thread.extendedState.empty());
        std::vector<const StackSegment*> own = capture->segmentsOf(thread.tid);
        ASSERT_FALSE(own.empty());
        const StackSegment& stack = *own.front();
        std::optional<Vma> mapping = ProcessMaps::firstEndingAbove(*maps, thread.registers.rsp);
        ASSERT_TRUE(mapping && mapping->start <= thread.registers.rsp);
        EXPECT_EQ(stack.address, std::max<uint64_t>(mapping->start, thread.registers.rsp - CaptureBounds::redZone));
        // To the end of the mapping, or of the page that holds the thread pointer when that lies above (a thread
        // the C library made keeps its TLS there, and the kernel may merge other memory into the mapping).
        const uint64_t pointer = thread.registers.fs_base;
        const bool endsAtPointer = pointer > thread.registers.rsp && pointer < mapping->end;
        EXPECT_EQ(stack.address + stack.wanted,
            endsAtPointer ? std::min<uint64_t>(mapping->end, (pointer | uint64_t(::getpagesize() - 1)) + 1) : mapping->end);
        if (thread.name == "zor-past-end") {
            sawPastEnd = true;
            // The file is half the mapping.
            const uint64_t fileEnd = mapping->start + (mapping->end - mapping->start) / 2;
            EXPECT_EQ(stack.cut, StackSegment::Cut::Unreadable);
            EXPECT_EQ(stack.address + stack.length, fileEnd);
        } else {
            EXPECT_EQ(stack.cut, stack.wanted > CaptureBounds::perThread ? StackSegment::Cut::ThreadBound
                                                                          : StackSegment::Cut::None);
        }
        std::vector<uint8_t> captured(stack.length);
        ASSERT_EQ(capture->read(stack.address, captured.data(), captured.size()), ssize_t(captured.size()));
        EXPECT_TRUE(captured == liveBytes(target.pid(), stack.address, stack.length));
    }
    EXPECT_TRUE(sawPastEnd);
    std::optional<Vma> vdso = ProcessMaps::find(*maps, "[vdso]");
    ASSERT_TRUE(vdso);
    std::vector<uint8_t> vdsoBytes(vdso->end - vdso->start);
    EXPECT_EQ(capture->read(vdso->start, vdsoBytes.data(), vdsoBytes.size()), ssize_t(vdsoBytes.size()));
    EXPECT_TRUE(vdsoBytes == liveBytes(target.pid(), vdso->start, vdsoBytes.size()));
    // Nothing else is there: not the target's own data, which is memory of the process, not of a stack.
    uint64_t word = 0;
    errno = 0;
    EXPECT_EQ(capture->read(target.wordAddress(), &word, sizeof word), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_GT(capture->pauseNanoseconds(), capture->captureNanoseconds());

    capture.reset();
    EXPECT_EQ(Testing::mainThreadState(target.pid()), 'T');
    ASSERT_EQ(::kill(target.pid(), SIGCONT), 0);
    TargetStats stats = target.stats();
    EXPECT_EQ(stats.failures, 0u) << "last errno " << stats.lastErrno;
}

// Captured over and over while it runs, with calls that fail with EINTR after any stop and threads that take
// signals: the target sees no failed call, and nothing of ours stays attached.
TEST(ThreadCapture, ARunningTargetCapturedOverAndOverNeverNotices)
{
    for (const char* mode : { "--timed-waits", "--signals" }) {
        SCOPED_TRACE(mode);
        TargetProcess target({ mode });
        ASSERT_TRUE(target.started());
        TargetStats before = target.stats();
        for (int round = 0; round < 50; ++round) {
            CorpseError error;
            ASSERT_TRUE(CapturedThreads::take(target.pidfd(), target.pid(), error)) << error.detail;
        }
        TargetStats after = target.stats();
        EXPECT_GT(after.heartbeats, before.heartbeats);
        EXPECT_EQ(after.failures, 0u) << "last errno " << after.lastErrno;
        std::optional<std::vector<pid_t>> tids = ProcFiles::tasks(target.pid());
        ASSERT_TRUE(tids);
        for (pid_t tid : *tids) {
            std::optional<std::string> status = ProcFiles::read(ProcFiles::taskPath(target.pid(), tid, "status"));
            ASSERT_TRUE(status);
            EXPECT_NE(status->find("TracerPid:\t0\n"), std::string::npos) << tid;
        }
    }
}

// A main thread that has ended has no memory: every other thread's stack is read through the thread itself.
TEST(ThreadCapture, AProcessWhoseMainThreadHasEndedIsCapturedWhole)
{
    TargetProcess target({ "--main-exits" });
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(Testing::awaitMainThreadState(target.pid(), 'Z'));
    CorpseError error;
    std::unique_ptr<CapturedThreads> capture = CapturedThreads::take(target.pidfd(), target.pid(), error);
    ASSERT_TRUE(capture) << error.detail;
    ASSERT_FALSE(capture->threads().empty());
    for (const CorpseThread& thread : capture->threads()) {
        std::vector<const StackSegment*> own = capture->segmentsOf(thread.tid);
        ASSERT_FALSE(own.empty()) << thread.tid;
        EXPECT_GT(own.front()->length, 0u) << thread.tid;
    }
}

// A process under seccomp can be captured: nothing is run inside it.
TEST(ThreadCapture, NeedsNoCallInsideTheTarget)
{
    TargetProcess target({ "--seccomp" });
    ASSERT_TRUE(target.started());
    CorpseError error;
    EXPECT_TRUE(CapturedThreads::take(target.pidfd(), target.pid(), error)) << error.detail;
}

} // namespace
} // namespace Zor::Linux
