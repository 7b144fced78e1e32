/*
 * Has a tracer process copy a target's stacks, checks what comes back, and answers lookups from
 * that copy. take() drives it: it receives a report and a memory file, then mapStacks() checks the
 * file, indexes the segments by address and maps the bytes. The accessors, segmentHolding() and
 * read() work on that state alone and never go back to the target. Nothing changes the state once
 * take() has returned it.
 */
#include "CapturedThreads.h"

#include "CorpseReport.h"
#include "MappedFiles.h"
#include "TracerProcess.h"
#include "UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace Zor::Linux {

struct CapturedThreads::State {
    pid_t target { 0 };
    CorpseReport report;
    const uint8_t* bytes { nullptr };
    size_t size { 0 };
    // Points into report.stackSegments, so that vector must not grow or be reassigned once
    // mapStacks() has filled this.
    std::vector<const StackSegment*> byAddress;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State()
    {
        // Tests bytes, not size: size is already set when the file turns out malformed or mmap
        // fails, and nothing is mapped then.
        if (bytes)
            ::munmap(const_cast<uint8_t*>(bytes), size);
    }

    bool mapStacks(const UniqueFd&, CorpseError&);
};

// The memory file, mapped once it is known to be sealed as the helper left it and to hold every segment.
bool CapturedThreads::State::mapStacks(const UniqueFd& file, CorpseError& error)
{
    struct stat status {};
    // Returns -1 for a file that cannot carry seals. The sign has to be tested before the bits,
    // since -1 has every seal's bit set.
    int seals = ::fcntl(file.get(), F_GET_SEALS);
    // Without the write seal the bytes could change under the mapping; without the shrink seal,
    // touching a page past the new end would raise SIGBUS.
    if (::fstat(file.get(), &status) != 0 || seals < 0 || !(seals & F_SEAL_WRITE) || !(seals & F_SEAL_SHRINK)) {
        error = { CorpseFailure::Internal, EPROTO, "the tracer's stacks are not in a sealed memory file" };
        return false;
    }
    size = size_t(status.st_size);
    for (const StackSegment& segment : report.stackSegments) {
        // Subtracts instead of adding, so that a huge offset or length cannot wrap. With size
        // 4096, offset 4000 and length 200, 200 > 96 refuses the segment.
        if (segment.offset > size || segment.length > size - segment.offset) {
            error = { CorpseFailure::Internal, EPROTO, "the tracer's stacks are malformed" };
            return false;
        }
        byAddress.push_back(&segment);
    }
    std::stable_sort(byAddress.begin(), byAddress.end(),
        [](const StackSegment* a, const StackSegment* b) { return a->address < b->address; });
    // mmap refuses a length of zero. The loop above let only segments of length zero through for
    // an empty file, so bytes may stay null.
    if (!size)
        return true;
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (mapped == MAP_FAILED) {
        error = { CorpseFailure::Internal, errno, "the tracer's stacks cannot be mapped" };
        return false;
    }
    bytes = static_cast<const uint8_t*>(mapped);
    return true;
}


std::unique_ptr<CapturedThreads> CapturedThreads::take(int pidfd, pid_t pid, CorpseError& error)
{
    error = {};
    if (pid <= 0 || pidfd < 0) {
        error = { CorpseFailure::Internal, EINVAL, "no process to capture" };
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->target = pid;
    // Declared outside the block so that the descriptor outlives the tracer. The mapping in turn
    // outlives the descriptor, which closes when take() returns.
    UniqueFd stacks;
    {
        std::unique_ptr<TracerProcess> tracer = TracerProcess::startCapturing(pidfd, pid, error);
        if (!tracer)
            return nullptr;
        if (tracer->receive(state->report, stacks, error)) {
            // A report can arrive whole and still say that the capture failed, so its own error
            // decides from here on.
            error = state->report.error;
            if (error.failure == CorpseFailure::None && !stacks.valid())
                error = { CorpseFailure::Internal, EPROTO, "the tracer did not pass the stacks" };
        }
        // It has let every thread go before it reported, and ends by itself.
    }
    if (error.failure == CorpseFailure::None && state->mapStacks(stacks, error)) {
        // The files are named as the process maps them now: it ran on, but seldom maps another file in an image's
        // place.
        for (Vma& vma : state->report.vmas)
            MappedFiles::takeTrueName(pid, vma);
        std::unique_ptr<CapturedThreads> capture(new CapturedThreads);
        capture->m_state = std::move(state);
        return capture;
    }
    pollfd ended { pidfd, POLLIN, 0 };
    // A pidfd polls readable once its process has ended, and the timeout of 0 keeps this from
    // waiting. Only Internal is replaced: a more exact reason, such as NotPermitted, stands.
    if (error.failure == CorpseFailure::Internal && ::poll(&ended, 1, 0) > 0)
        error = { CorpseFailure::NoSuchProcess, ESRCH, "the process exited during the capture" };
    return nullptr;
}

CapturedThreads::~CapturedThreads() = default;

pid_t CapturedThreads::targetPid() const { return m_state->target; }
const std::vector<CorpseThread>& CapturedThreads::threads() const { return m_state->report.threads; }
const std::vector<Vma>& CapturedThreads::vmas() const { return m_state->report.vmas; }
const std::vector<uint64_t>& CapturedThreads::auxv() const { return m_state->report.auxv; }
const std::vector<StackSegment>& CapturedThreads::segments() const { return m_state->report.stackSegments; }
uint64_t CapturedThreads::pauseNanoseconds() const { return m_state->report.pauseNanoseconds; }
uint64_t CapturedThreads::freezeNanoseconds() const { return m_state->report.freezeNanoseconds; }
uint64_t CapturedThreads::captureNanoseconds() const { return m_state->report.captureNanoseconds; }

uint64_t CapturedThreads::capturedBytes() const
{
    uint64_t bytes = 0;
    for (const StackSegment& segment : segments())
        bytes += segment.length;
    return bytes;
}

const StackSegment* CapturedThreads::segmentHolding(uint64_t address) const
{
    const std::vector<const StackSegment*>& sorted = m_state->byAddress;
    // The last segment that starts at or below address, and those before it that may reach further.
    auto after = std::upper_bound(sorted.begin(), sorted.end(), address,
        [](uint64_t value, const StackSegment* segment) { return value < segment->address; });
    // Goes on past a miss because segments may overlap. With [0x1000, 0x4000) and [0x2000,
    // 0x2100), address 0x2800 misses the second but lies in the first. An address in no segment
    // costs a walk over all that start at or below it.
    for (auto candidate = after; candidate != sorted.begin();) {
        const StackSegment* segment = *--candidate;
        // Cannot wrap, as each candidate starts at or below address. A segment of length zero
        // never matches.
        if (address - segment->address < segment->length)
            return segment;
    }
    return nullptr;
}

ssize_t CapturedThreads::read(uint64_t address, void* buffer, size_t length) const
{
    const StackSegment* segment = segmentHolding(address);
    if (!segment) {
        errno = EFAULT;
        return -1;
    }
    // Stops at the segment's end, even if another segment follows directly. Asking for 0x100 bytes
    // at 0x2f80 in [0x1000, 0x3000) gives 0x80, so callers must expect a short count.
    size_t available = size_t(std::min<uint64_t>(length, segment->length - (address - segment->address)));
    std::memcpy(buffer, m_state->bytes + segment->offset + (address - segment->address), available);
    return ssize_t(available);
}

std::vector<const StackSegment*> CapturedThreads::segmentsOf(pid_t tid) const
{
    std::vector<const StackSegment*> own;
    // Walks the report's order, not byAddress: the thread's own stack comes first only as the
    // report lists it. An unknown tid gives an empty list.
    for (const StackSegment& segment : segments()) {
        if (segment.tid == tid)
            own.push_back(&segment);
    }
    return own;
}

} // namespace Zor::Linux
