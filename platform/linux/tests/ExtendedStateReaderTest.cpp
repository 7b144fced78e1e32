// The vector registers of stopped threads: the room made before the freeze and the memory of their own that threads
// beyond it get hold what the kernel gives each thread, and each thread's area comes back as its own.
#include "ExtendedStateReader.h"
#include "ProcFiles.h"
#include "TargetProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>

namespace Zor::Linux {
namespace {

using namespace Testing;

std::vector<uint8_t> kernelArea(pid_t tid)
{
    std::vector<uint8_t> area(1 << 16);
    iovec bytes { area.data(), area.size() };
    if (::ptrace(PTRACE_GETREGSET, tid, NT_X86_XSTATE, &bytes) != 0)
        return {};
    area.resize(bytes.iov_len);
    return area;
}

// Where XMM0 is in the XSAVE area (its legacy region is the FXSAVE layout).
constexpr size_t xmm0Offset = 160;

// Every thread of the target held in an interrupt stop for the length of a test, each with its tid in XMM0 so
// that no two areas are alike, and let go after it with its own back.
class HeldThreads {
public:
    explicit HeldThreads(pid_t pid)
    {
        for (pid_t tid : ProcFiles::tasks(pid).value_or(std::vector<pid_t> {})) {
            if (::ptrace(PTRACE_SEIZE, tid, nullptr, 0) != 0)
                continue;
            m_tids.push_back(tid);
            ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
            int status = 0;
            while (::waitpid(tid, &status, __WALL) < 0 && errno == EINTR) { }
            m_own.push_back(kernelArea(tid));
            std::vector<uint8_t> marked = m_own.back();
            if (marked.size() >= xmm0Offset + sizeof tid) {
                std::memcpy(marked.data() + xmm0Offset, &tid, sizeof tid);
                iovec bytes { marked.data(), marked.size() };
                ::ptrace(PTRACE_SETREGSET, tid, NT_X86_XSTATE, &bytes);
            }
        }
    }
    ~HeldThreads()
    {
        for (size_t index = 0; index < m_tids.size(); ++index) {
            iovec bytes { m_own[index].data(), m_own[index].size() };
            ::ptrace(PTRACE_SETREGSET, m_tids[index], NT_X86_XSTATE, &bytes);
            ::ptrace(PTRACE_DETACH, m_tids[index], nullptr, nullptr);
        }
    }
    HeldThreads(const HeldThreads&) = delete;
    HeldThreads& operator=(const HeldThreads&) = delete;
    const std::vector<pid_t>& tids() const { return m_tids; }

private:
    std::vector<pid_t> m_tids;
    std::vector<std::vector<uint8_t>> m_own;
};

pid_t markIn(std::span<const uint8_t> area)
{
    pid_t mark = 0;
    if (area.size() >= xmm0Offset + sizeof mark)
        std::memcpy(&mark, area.data() + xmm0Offset, sizeof mark);
    return mark;
}

TEST(ExtendedStateReader, ReadsEachThreadInItsRoomOrBeyondIt)
{
    ASSERT_EQ(::geteuid(), 0u) << "tracing the target needs root, as CI runs the tests";
    TargetProcess target;
    ASSERT_TRUE(target.started());
    HeldThreads held(target.pid());
    ASSERT_GE(held.tids().size(), 3u);
    const std::vector<uint8_t> first = kernelArea(held.tids()[0]);
    ASSERT_FALSE(first.empty()) << "the kernel gives no XSAVE area here";

    ExtendedStateReader reader(1); // room for the first thread; the others get memory of their own
    for (pid_t tid : held.tids()) {
        std::span<const uint8_t> read = reader.read(tid);
        EXPECT_EQ(markIn(read), tid);
        EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.end()), kernelArea(tid)) << "thread " << tid;
    }
    EXPECT_TRUE(reader.read(0).empty()) << "no thread, no area";

    std::vector<std::pair<pid_t, std::vector<uint8_t>>> states = reader.takeAll();
    ASSERT_EQ(states.size(), held.tids().size()) << "one area per thread";
    for (size_t index = 0; index < states.size(); ++index) {
        EXPECT_EQ(states[index].first, held.tids()[index]);
        EXPECT_EQ(markIn(states[index].second), held.tids()[index]);
        EXPECT_EQ(states[index].second, kernelArea(held.tids()[index])) << "thread " << states[index].first;
    }
    EXPECT_TRUE(reader.takeAll().empty());
    std::span<const uint8_t> again = reader.read(held.tids()[0]);
    EXPECT_EQ(std::vector<uint8_t>(again.begin(), again.end()), first) << "read anew after takeAll";
}

} // namespace
} // namespace Zor::Linux
