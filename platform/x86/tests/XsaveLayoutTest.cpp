// The XSAVE layout against the kernel's own area for a thread and against the offsets every processor keeps.
#include "XsaveLayout.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using Zor::X86::XsaveLayout;

namespace {

// A child that stops itself under our trace at once; killed and reaped when the test ends.
class StoppedChild {
public:
    // Returns in the parent once the child's stop has been reported, because ptrace reads
    // registers from a stopped tracee. The pid is -1 when the fork failed or the child did not
    // stop, which the test checks before using it.
    StoppedChild()
        : m_pid(::fork())
    {
        if (m_pid == 0) {
            ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            ::raise(SIGSTOP);
            ::_exit(0);
        }
        int status = 0;
        if (m_pid > 0 && (waitFor(status) != m_pid || !WIFSTOPPED(status)))
            m_pid = -1;
    }
    ~StoppedChild()
    {
        // Skipped for -1, which kill would take as every process it may signal.
        if (m_pid > 0) {
            int status = 0;
            ::kill(m_pid, SIGKILL);
            waitFor(status);
        }
    }
    // A copy would kill and reap the same pid a second time.
    StoppedChild(const StoppedChild&) = delete;
    StoppedChild& operator=(const StoppedChild&) = delete;

    pid_t pid() const { return m_pid; }

private:
    pid_t waitFor(int& status) const
    {
        pid_t waited;
        // A signal may interrupt the wait, which is then simply begun again.
        while ((waited = ::waitpid(m_pid, &status, 0)) < 0 && errno == EINTR) { }
        return waited;
    }

    pid_t m_pid;
};

uint64_t wordAt(const std::vector<uint8_t>& area, size_t offset)
{
    uint64_t word = 0;
    std::memcpy(&word, area.data() + offset, sizeof word);
    return word;
}

TEST(XsaveLayout, TheKernelsAreaEndsAfterTheLastComponentItEnabled)
{
    StoppedChild child;
    ASSERT_GT(child.pid(), 0) << "a traced child that stopped";
    std::vector<uint8_t> area(1 << 16);
    iovec given { area.data(), area.size() };
    int result = int(::ptrace(PTRACE_GETREGSET, child.pid(), NT_X86_XSTATE, &given));
    if (result != 0 && errno == ENODEV)
        GTEST_SKIP() << "this processor has no XSAVE";
    ASSERT_EQ(result, 0) << std::strerror(errno);
    // The kernel sets iov_len to the number of bytes it wrote, so the vector's size becomes that
    // of the kernel's area.
    area.resize(given.iov_len);
    ASSERT_GE(area.size(), XsaveLayout::legacyAndHeaderSize);

    const XsaveLayout& layout = XsaveLayout::processor();
    uint64_t enabled = wordAt(area, XsaveLayout::softwareBytesOffset);
    EXPECT_EQ(enabled & 0x3, 0x3u) << "x87 and SSE are always enabled";
    // Ties the two sources together: the end computed from CPUID for the kernel's mask must equal
    // the length the kernel returned.
    EXPECT_EQ(layout.endOf(enabled), area.size());
    EXPECT_EQ(XsaveLayout::componentsInUse(area), wordAt(area, XsaveLayout::headerOffset));
    EXPECT_EQ(XsaveLayout::componentsInUse(area) & ~enabled, 0u) << "only enabled components are in use";
    // May be larger, since the processor can support components that the kernel left disabled.
    EXPECT_GE(layout.largestSize(), area.size()) << "room for the kernel's area";
}

TEST(XsaveLayout, EndsWhereEveryProcessorPutsTheComponents)
{
    const XsaveLayout& layout = XsaveLayout::processor();
    EXPECT_EQ(layout.endOf(0), 576u);
    EXPECT_EQ(layout.endOf(0x3), 576u) << "x87 and SSE lie in the legacy area";
    if (__builtin_cpu_supports("avx")) {
        // Bit 2 alone gives 576 + 256 = 832. Adding x87 and SSE in the next check leaves it there,
        // as both end before the header does.
        EXPECT_EQ(layout.endOf(1u << 2), 832u) << "AVX's upper halves at 576, 256 bytes";
        EXPECT_EQ(layout.endOf(0x7), 832u);
    }
    if (__builtin_cpu_supports("avx512f")) {
        // Bits 5, 6 and 7 together; the last of them ends furthest and decides the result.
        EXPECT_EQ(layout.endOf(0xe0), 2688u) << "AVX-512's masks, upper halves and upper registers up to 2688";
        EXPECT_EQ(layout.endOf(1u << 5), 1152u) << "the masks at 1088, 64 bytes";
    }
}

TEST(XsaveLayout, AnAreaWithoutAHeaderHasNothingInUse)
{
    // Exactly 576 bytes, the shortest area with a whole header, filled with ones so that the
    // header word reads as all ones. One byte less, and the answer must be 0 whatever the bytes
    // hold.
    std::vector<uint8_t> area(XsaveLayout::legacyAndHeaderSize, 0xff);
    EXPECT_EQ(XsaveLayout::componentsInUse(area), ~0ull);
    area.pop_back();
    EXPECT_EQ(XsaveLayout::componentsInUse(area), 0u);
    EXPECT_EQ(XsaveLayout::componentsInUse({}), 0u);
}

} // namespace
