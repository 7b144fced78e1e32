// Copies the stacks of threads held stopped into memory mapped before the freeze, the part most captures fill
// already touched so that few copies fault a page in while the threads wait, and once they run on into one sealed
// memory file. Each thread takes its stack from its stack pointer less the red zone to the end of the mapping
// holding it, then the stacks its signal frames there name (a signal stack the thread is on, or the stack it left
// for one), within the bounds of CaptureBounds. Every thread's own stack comes first, read in as few calls as the
// kernel takes.
#pragma once

#include "CapturedStacks.h"
#include "KernelSignalFrame.h"
#include "UniqueFd.h"
#include "Vma.h"

#include <cstdint>
#include <optional>
#include <sys/types.h>
#include <sys/user.h>
#include <vector>

namespace Zor::Linux {

class StackCopier {
public:
    // Room for this many threads' whole shares, within the capture's bound. restorers: the code signal frames
    // return through, ascending (SignalRestorers::find); with none, signal frames are not followed.
    StackCopier(size_t threads, std::vector<uint64_t> restorers);
    ~StackCopier();
    StackCopier(const StackCopier&) = delete;
    StackCopier& operator=(const StackCopier&) = delete;

    bool valid() const { return m_room; }

    struct HeldThread {
        pid_t tid;
        const user_regs_struct* registers;
    };
    // vmas: the process's mappings at the instant, in address order. The bytes are read through the threads
    // themselves, each one stopped and so alive (a main thread that has ended has no memory to read through); the
    // vDSO's through any live one.
    void copyThreads(const std::vector<HeldThread>&, const std::vector<Vma>& vmas);
    void copyVdso(pid_t liveThread, const std::vector<Vma>& vmas);

    // The memory file, holding what was copied and sealed against change, and where each segment is in it.
    UniqueFd finish();
    std::vector<StackSegment> takeSegments() { return std::move(m_segments); }

private:
    // A thread's own stack, planned: room kept for what it may take, its first bytes read with the others'.
    struct Planned {
        size_t segment;
        uint64_t take;
        StackSegment::Cut bound;
    };
    std::optional<Planned> plan(const HeldThread&, const std::vector<Vma>& vmas);
    // The first bytes of every segment planned, as many segments a call as the kernel takes.
    void readFirstLooks(pid_t reader, const std::vector<Planned>&);
    // What the first bytes say of where the stack ends, the rest read, and the cut named; the signal frames in it.
    std::vector<KernelSignalFrame::Ucontext> complete(pid_t reader, const Planned&);
    // The stacks the signal frames on a thread's own stack name, within what is left of its share.
    void copySignalStacks(const Planned&, const std::vector<KernelSignalFrame::Ucontext>&, const std::vector<Vma>& vmas);
    // The room left for a thread's stacks: its share, the capture's own bound, and the room itself.
    uint64_t allowance(uint64_t share, StackSegment::Cut& bound) const;
    // One segment from address to the end of vma, taking at most allowance bytes, read through reader, added last;
    // the signal frames in it.
    std::vector<KernelSignalFrame::Ucontext> copy(
        pid_t reader, pid_t tid, uint64_t address, const Vma&, uint64_t allowance, StackSegment::Cut);
    // Up to length bytes at address into the room at offset; how many came.
    uint64_t readInto(pid_t reader, uint64_t address, uint64_t offset, uint64_t length);
    // Room for length bytes, starting on a word.
    uint64_t keep(uint64_t length);
    // What the signal frames in the segment's bytes hold: the registers each signal interrupted, and the signal
    // stack the thread had set then.
    std::vector<KernelSignalFrame::Ucontext> signalContexts(const StackSegment&) const;

    // How much of a stack is read before its signal frames are looked at.
    static constexpr uint64_t firstLook = 64 * 1024;
    // What most threads' stacks take, touched before the freeze; a deeper one faults its further pages in.
    static constexpr uint64_t usualStack = 16 * 1024;

    std::vector<uint64_t> m_restorers;
    UniqueFd m_file;
    uint8_t* m_room { nullptr };
    uint64_t m_capacity { 0 };
    uint64_t m_used { 0 };
    uint64_t m_stackBytes { 0 }; // of the threads: the vDSO does not count
    std::vector<StackSegment> m_segments;
};

} // namespace Zor::Linux
