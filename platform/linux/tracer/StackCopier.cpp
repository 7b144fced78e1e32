#include "StackCopier.h"

#include "KernelSignalFrame.h"
#include "UserMemory.h"

#include <algorithm>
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
    if (!m_file.valid() || ::ftruncate(m_file.get(), off_t(m_capacity)) != 0)
        return;
    // Populated now: a page first touched while the threads wait would cost them its fault.
    void* room = ::mmap(nullptr, m_capacity, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, m_file.get(), 0);
    if (room != MAP_FAILED)
        m_room = static_cast<uint8_t*>(room);
}

StackCopier::~StackCopier()
{
    if (m_room)
        ::munmap(m_room, m_capacity);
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

StackSegment& StackCopier::copy(
    pid_t reader, pid_t tid, uint64_t address, const Vma& vma, uint64_t allowance, StackSegment::Cut bound)
{
    StackSegment segment { tid, address, 0, vma.end - address, m_used, StackSegment::Cut::None };
    uint64_t take = std::min(segment.wanted, allowance);
    // First the bytes nearest the stack pointer: a signal frame there may say that they are a signal stack, which
    // ends where the thread's sigaltstack said, whatever the kernel merged into its mapping (a signal stack taken
    // from the heap lies in the heap's).
    const uint64_t first = std::min(take, firstLook);
    segment.length = readInto(reader, address, m_used, first);
    if (tid) {
        for (const KernelSignalFrame::Ucontext& context : signalContexts(segment)) {
            const KernelSignalFrame::AlternateStack& alternate = context.stack;
            if (alternate.base <= address && address - alternate.base < alternate.size) {
                segment.wanted = std::min(segment.wanted, alternate.base + alternate.size - address);
                break;
            }
        }
        segment.length = std::min(segment.length, segment.wanted);
        take = std::min(take, segment.wanted);
    }
    if (segment.length == first && take > first)
        segment.length += readInto(reader, address + first, m_used + first, take - first);
    if (segment.length < take)
        segment.cut = StackSegment::Cut::Unreadable;
    else if (segment.length < segment.wanted)
        segment.cut = bound;
    // Each segment starts on a word of the file.
    m_used = std::min(m_capacity, (m_used + segment.length + 7) & ~uint64_t(7));
    m_segments.push_back(segment);
    return m_segments.back();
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

void StackCopier::copyThread(pid_t tid, const user_regs_struct& registers, const std::vector<Vma>& vmas)
{
    if (!m_room)
        return;
    uint64_t share = CaptureBounds::perThread;
    const size_t firstOfThread = m_segments.size();
    std::vector<uint64_t> pending { registers.rsp };
    for (size_t next = 0; next < pending.size() && m_segments.size() - firstOfThread < CaptureBounds::segmentsPerThread;
         ++next) {
        const uint64_t stackPointer = pending[next];
        bool copied = std::any_of(m_segments.begin() + ptrdiff_t(firstOfThread), m_segments.end(),
            [stackPointer](const StackSegment& segment) {
                return stackPointer >= segment.address && stackPointer - segment.address < segment.wanted;
            });
        const Vma* vma = holding(vmas, stackPointer);
        if (copied || !vma || !vma->readable)
            continue;
        uint64_t from = std::max(vma->start, stackPointer >= CaptureBounds::redZone ? stackPointer - CaptureBounds::redZone : 0);
        // The kernel merges a thread's stack with anonymous memory mapped beside it, alike in every flag; but a
        // thread's frames lie below its thread pointer when that is in the same mapping above them (the C library
        // keeps its TLS and thread descriptor at the top of the stack it made), so the page that holds it ends them.
        Vma stack = *vma;
        if (next == 0 && registers.fs_base > stackPointer && registers.fs_base < vma->end)
            stack.end = std::min<uint64_t>(vma->end, (registers.fs_base | (UserMemory::pageSize() - 1)) + 1);
        uint64_t stacksLeft = CaptureBounds::total - std::min(CaptureBounds::total, m_stackBytes);
        uint64_t roomLeft = m_capacity - CaptureBounds::vdso - std::min(m_capacity - CaptureBounds::vdso, m_used);
        uint64_t totalLeft = std::min(stacksLeft, roomLeft);
        bool threadBound = share <= totalLeft;
        const StackSegment& segment = copy(tid, tid, from, stack, threadBound ? share : totalLeft,
            threadBound ? StackSegment::Cut::ThreadBound : StackSegment::Cut::TotalBound);
        share -= segment.length;
        m_stackBytes += segment.length;
        for (const KernelSignalFrame::Ucontext& context : signalContexts(segment))
            pending.push_back(context.registers.rsp);
    }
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
    ::munmap(m_room, m_capacity);
    m_room = nullptr;
    // Cut to what it holds, and sealed: the caller maps it knowing that nobody can change it or cut it short.
    if (::ftruncate(m_file.get(), off_t(m_used)) != 0
        || ::fcntl(m_file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return {};
    return std::move(m_file);
}

} // namespace Zor::Linux
