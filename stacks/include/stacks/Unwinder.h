// Every thread's call stack in a snapshot, unwound from the registers and memory the snapshot froze, with the
// ELF files the process mapped and their debug information, and the perf map a JIT compiler in it writes; or in a
// capture of threads alone, from their registers and the bytes of their stacks. Nothing is read from the live
// process's memory. The perf map, a file the runtime goes on appending to, is read when the Unwinder
// is made, as far as it then went: make it right after the snapshot.
#pragma once

#include "stacks/ThreadStack.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Zor::Corpse {
class Snapshot;
class Thread;
class ThreadCapture;
} // namespace Zor::Corpse

namespace Zor::Stacks {

struct UnwindOptions {
    uint32_t maxFrames { 256 };
    // Source files, lines and inlined functions, from DWARF; the slow part of naming a frame.
    bool sourceLines { true };
};

class FrameDescriber;
class PerfMap;
class StackSource;
class UnwindSession;

// One thread at a time: the snapshot's Memory is not shared across threads. Must die before its snapshot or capture.
class Unwinder {
public:
    // Finds the snapshot's images and their files now; unwinds nothing yet.
    explicit Unwinder(Corpse::Snapshot&, UnwindOptions = {});
    // The same for a capture: a read beyond its stacks ends the stack, with the reason the bytes are not there.
    explicit Unwinder(const Corpse::ThreadCapture&, UnwindOptions = {});
    ~Unwinder();
    Unwinder(const Unwinder&) = delete;
    Unwinder& operator=(const Unwinder&) = delete;

    ThreadStack unwind(const Corpse::Thread&);
    // One thread by its kernel id, of the snapshot or capture; without registers for an id it does not hold.
    ThreadStack unwind(uint64_t threadId);
    // Every thread of the snapshot or capture, in its order.
    std::vector<ThreadStack> unwindAll();

private:
    void prepare();
    ThreadStack unwindNamed(uint64_t threadId, std::string name, std::string state);

    Corpse::Snapshot* m_snapshot { nullptr };
    const Corpse::ThreadCapture* m_capture { nullptr };
    std::unique_ptr<StackSource> m_source;
    UnwindOptions m_options;
    std::unique_ptr<PerfMap> m_perfMap;
    std::unique_ptr<UnwindSession> m_session;
    std::unique_ptr<FrameDescriber> m_describer;
};

} // namespace Zor::Stacks
