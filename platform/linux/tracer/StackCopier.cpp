#include "StackCopier.h"

#include "KernelSignalFrame.h"
#include "UserMemory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Zor::Linux {

namespace {

const Vma* holding(const std::vector<Vma>& vmas, uint64_t address)
{
    auto after = std::upper_bound(
        vmas.begin(), vmas.end(), address, [](uint64_t value, const Vma& vma) { return value < vma.start; });
    if (after == vmas.begin())
        return nullptr;
    const Vma& vma = *(after - 1);
    return address < vma.end ? &vma : nullptr;
}

} // namespace

StackCopier::StackCopier(size_t threads, std::vector<uint64_t> restorers)
    : m_restorers(std::move(restorers))
    , m_file(::memfd_create("zor-captured-stacks", MFD_CLOEXEC | MFD_ALLOW_SEALING))
    , m_capacity(std::min<uint64_t>(CaptureBounds::total, threads * CaptureBounds::perThread) + CaptureBounds::vdso)
{
    m_segments.reserve(threads * 2 + 1);
    if (!m_file.valid())
        return;
    // Private memory, not the file's: a page of it costs less to fault in, and half as much to give back, and the
    // file is made to hold only what was copied.
    void* room = ::mmap(nullptr, m_capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED)
        return;
    m_room = static_cast<uint8_t*>(room);
    // Touched now what most captures fill: a page first touched while the threads wait costs them its fault. The
    // whole bound would cost every capture milliseconds to touch for stacks that are seldom more than a few pages.
    const uint64_t usual = std::min<uint64_t>(m_capacity, threads * usualStack);
    for (uint64_t at = 0; at < usual; at += UserMemory::pageSize())
        m_room[at] = 0;
}

StackCopier::~StackCopier()
{
    if (m_room)
        ::munmap(m_room, m_capacity);
}

uint64_t StackCopier::keep(uint64_t length)
{
    const uint64_t offset = m_used;
    // Each segment starts on a word of the file.
    m_used = std::min(m_capacity, (m_used + length + 7) & ~uint64_t(7));
    return offset;
}

uint64_t StackCopier::readInto(pid_t reader, uint64_t address, uint64_t offset, uint64_t length)
{
    if (!length)
        return 0;
    iovec local { m_room + offset, length };
    iovec remote { reinterpret_cast<void*>(address), length };
    ssize_t copied = ::process_vm_readv(reader, &local, 1, &remote, 1, 0);
    return copied > 0 ? uint64_t(copied) : 0;
}

uint64_t StackCopier::allowance(uint64_t share, StackSegment::Cut& bound) const
{
    uint64_t stacksLeft = CaptureBounds::total - std::min(CaptureBounds::total, m_stackBytes);
    uint64_t roomLeft = m_capacity - CaptureBounds::vdso - std::min(m_capacity - CaptureBounds::vdso, m_used);
    uint64_t totalLeft = std::min(stacksLeft, roomLeft);
    bound = share <= totalLeft ? StackSegment::Cut::ThreadBound : StackSegment::Cut::TotalBound;
    return std::min(share, totalLeft);
}

std::vector<KernelSignalFrame::Ucontext> StackCopier::copy(
    pid_t reader, pid_t tid, uint64_t address, const Vma& vma, uint64_t allowance, StackSegment::Cut bound)
{
    StackSegment segment { tid, address, 0, vma.end - address, m_used, StackSegment::Cut::None };
    uint64_t take = std::min(segment.wanted, allowance);
    segment.length = readInto(reader, address, m_used, std::min(take, firstLook));
    m_segments.push_back(segment);
    std::vector<KernelSignalFrame::Ucontext> contexts = complete(reader, { m_segments.size() - 1, take, bound });
    keep(m_segments.back().length);
    return contexts;
}

std::vector<KernelSignalFrame::Ucontext> StackCopier::complete(pid_t reader, const Planned& planned)
{
    StackSegment& segment = m_segments[planned.segment];
    uint64_t take = planned.take;
    const uint64_t first = std::min(take, firstLook);
    std::vector<KernelSignalFrame::Ucontext> contexts;
    // First the bytes nearest the stack pointer: a signal frame there may say that they are a signal stack, which
    // ends where the thread's sigaltstack said, whatever the kernel merged into its mapping (a signal stack taken
    // from the heap lies in the heap's). The frames are looked for again only in bytes that changed since: the
    // threads wait while every word is looked at.
    if (segment.tid) {
        contexts = signalContexts(segment);
        for (const KernelSignalFrame::Ucontext& context : contexts) {
            const KernelSignalFrame::AlternateStack& alternate = context.stack;
            if (alternate.base <= segment.address && segment.address - alternate.base < alternate.size) {
                segment.wanted = std::min(segment.wanted, alternate.base + alternate.size - segment.address);
                break;
            }
        }
        const uint64_t held = segment.length;
        segment.length = std::min(segment.length, segment.wanted);
        take = std::min(take, segment.wanted);
        if (segment.length != held)
            contexts = signalContexts(segment);
    }
    if (segment.length == first && take > first) {
        segment.length += readInto(reader, segment.address + first, segment.offset + first, take - first);
        if (segment.tid)
            contexts = signalContexts(segment);
    }
    if (segment.length < take)
        segment.cut = StackSegment::Cut::Unreadable;
    else if (segment.length < segment.wanted)
        segment.cut = planned.bound;
    return contexts;
}

std::optional<StackCopier::Planned> StackCopier::plan(const HeldThread& thread, const std::vector<Vma>& vmas)
{
    const uint64_t stackPointer = thread.registers->rsp;
    const Vma* vma = holding(vmas, stackPointer);
    if (!vma || !vma->readable)
        return std::nullopt;
    uint64_t from = std::max(vma->start, stackPointer >= CaptureBounds::redZone ? stackPointer - CaptureBounds::redZone : 0);
    // The kernel merges a thread's stack with anonymous memory mapped beside it, alike in every flag; but a
    // thread's frames lie below its thread pointer when that is in the same mapping above them (the C library
    // keeps its TLS and thread descriptor at the top of the stack it made), so the page that holds it ends them.
    uint64_t end = vma->end;
    const uint64_t threadPointer = thread.registers->fs_base;
    if (threadPointer > stackPointer && threadPointer < vma->end)
        end = std::min<uint64_t>(vma->end, (threadPointer | (UserMemory::pageSize() - 1)) + 1);
    StackSegment::Cut bound = StackSegment::Cut::ThreadBound;
    const uint64_t take = std::min(end - from, allowance(CaptureBounds::perThread, bound));
    // Room for all it may take is kept now, so that its further bytes, read after every thread's first, follow.
    m_segments.push_back({ thread.tid, from, 0, end - from, keep(take), StackSegment::Cut::None });
    m_stackBytes += take;
    return Planned { m_segments.size() - 1, take, bound };
}

void StackCopier::readFirstLooks(pid_t reader, const std::vector<Planned>& planned)
{
    // The kernel takes at most this many ranges a call.
    constexpr size_t mostRanges = 1024;
    std::vector<iovec> local, remote;
    for (size_t start = 0; start < planned.size();) {
        const size_t count = std::min(mostRanges, planned.size() - start);
        local.clear();
        remote.clear();
        for (size_t index = start; index < start + count; ++index) {
            const StackSegment& segment = m_segments[planned[index].segment];
            const uint64_t length = std::min(planned[index].take, firstLook);
            local.push_back({ m_room + segment.offset, length });
            remote.push_back({ reinterpret_cast<void*>(segment.address), length });
        }
        ssize_t copied = ::process_vm_readv(reader, local.data(), count, remote.data(), count, 0);
        // A call that fails for itself rather than for a range (the process gone, the right to read it lost) would
        // fail the same for every range after: those stay unread.
        if (copied < 0 && errno != EFAULT)
            return;
        uint64_t left = copied > 0 ? uint64_t(copied) : 0;
        // The kernel stops at the first range it cannot read whole: the ranges before it came whole, that one
        // came in part or is asked for alone, and the call starts again after it.
        size_t next = start;
        for (; next < start + count; ++next) {
            StackSegment& segment = m_segments[planned[next].segment];
            const uint64_t length = remote[next - start].iov_len;
            if (left >= length) {
                segment.length = length;
                left -= length;
                continue;
            }
            segment.length = left ? left : readInto(reader, segment.address, segment.offset, length);
            ++next;
            break;
        }
        start = next;
    }
}

void StackCopier::copySignalStacks(
    const Planned& planned, const std::vector<KernelSignalFrame::Ucontext>& contexts, const std::vector<Vma>& vmas)
{
    const pid_t tid = m_segments[planned.segment].tid;
    uint64_t share = CaptureBounds::perThread - m_segments[planned.segment].length;
    std::vector<size_t> threadSegments { planned.segment };
    std::vector<uint64_t> pending;
    for (const KernelSignalFrame::Ucontext& context : contexts)
        pending.push_back(context.registers.rsp);
    for (size_t next = 0; next < pending.size() && threadSegments.size() < CaptureBounds::segmentsPerThread; ++next) {
        const uint64_t stackPointer = pending[next];
        bool copied = std::any_of(threadSegments.begin(), threadSegments.end(), [&](size_t index) {
            const StackSegment& segment = m_segments[index];
            return stackPointer >= segment.address && stackPointer - segment.address < segment.wanted;
        });
        const Vma* vma = holding(vmas, stackPointer);
        if (copied || !vma || !vma->readable)
            continue;
        uint64_t from = std::max(vma->start, stackPointer >= CaptureBounds::redZone ? stackPointer - CaptureBounds::redZone : 0);
        StackSegment::Cut bound = StackSegment::Cut::ThreadBound;
        const uint64_t room = allowance(share, bound);
        const std::vector<KernelSignalFrame::Ucontext> found = copy(tid, tid, from, *vma, room, bound);
        const StackSegment& segment = m_segments.back();
        share -= segment.length;
        m_stackBytes += segment.length;
        threadSegments.push_back(m_segments.size() - 1);
        for (const KernelSignalFrame::Ucontext& context : found)
            pending.push_back(context.registers.rsp);
    }
}

void StackCopier::copyThreads(const std::vector<HeldThread>& threads, const std::vector<Vma>& vmas)
{
    if (!m_room || threads.empty())
        return;
    std::vector<Planned> planned;
    planned.reserve(threads.size());
    for (const HeldThread& thread : threads) {
        if (std::optional<Planned> own = plan(thread, vmas))
            planned.push_back(*own);
    }
    const pid_t reader = threads.front().tid;
    readFirstLooks(reader, planned);
    std::vector<std::vector<KernelSignalFrame::Ucontext>> contexts;
    contexts.reserve(planned.size());
    for (const Planned& own : planned) {
        contexts.push_back(complete(reader, own));
        m_stackBytes -= own.take - m_segments[own.segment].length;
    }
    for (size_t index = 0; index < planned.size(); ++index) {
        if (!contexts[index].empty())
            copySignalStacks(planned[index], contexts[index], vmas);
    }
}

std::vector<KernelSignalFrame::Ucontext> StackCopier::signalContexts(const StackSegment& segment) const
{
    std::vector<KernelSignalFrame::Ucontext> contexts;
    if (m_restorers.empty() || segment.length < sizeof(KernelSignalFrame::Frame))
        return contexts;
    const uint8_t* bytes = m_room + segment.offset;
    // A signal frame starts with the restorer its handler returns to, on a word of the stack; nothing else on a
    // stack holds such an address, which no code calls. The threads wait while this runs: most words fall outside
    // the restorers' span at one comparison.
    const uint64_t lowest = m_restorers.front();
    const uint64_t span = m_restorers.back() - lowest;
    uint64_t first = (segment.address + 7) & ~uint64_t(7);
    for (uint64_t at = first; at + sizeof(KernelSignalFrame::Frame) <= segment.address + segment.length; at += 8) {
        uint64_t word = 0;
        std::memcpy(&word, bytes + (at - segment.address), sizeof word);
        if (word - lowest > span || !std::binary_search(m_restorers.begin(), m_restorers.end(), word))
            continue;
        KernelSignalFrame::Frame frame;
        std::memcpy(&frame, bytes + (at - segment.address), sizeof frame);
        contexts.push_back(frame.context);
        if (contexts.size() >= CaptureBounds::segmentsPerThread)
            break;
    }
    return contexts;
}

void StackCopier::copyVdso(pid_t liveThread, const std::vector<Vma>& vmas)
{
    auto vdso = std::find_if(vmas.begin(), vmas.end(), [](const Vma& vma) { return vma.path == "[vdso]"; });
    if (!m_room || vdso == vmas.end())
        return;
    copy(liveThread, 0, vdso->start, *vdso, std::min(CaptureBounds::vdso, m_capacity - m_used), StackSegment::Cut::TotalBound);
}

UniqueFd StackCopier::finish()
{
    if (!m_room)
        return {};
    // Written once the threads run on, and sealed: the caller maps it knowing that nobody can change it or cut it
    // short.
    for (uint64_t written = 0; written < m_used;) {
        ssize_t wrote = ::pwrite(m_file.get(), m_room + written, m_used - written, off_t(written));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return {};
        written += uint64_t(wrote);
    }
    ::munmap(m_room, m_capacity);
    m_room = nullptr;
    if (::fcntl(m_file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return {};
    return std::move(m_file);
}

} // namespace Zor::Linux
