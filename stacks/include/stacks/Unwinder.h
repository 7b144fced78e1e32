// Every thread's call stack in a snapshot, unwound from the registers and memory the snapshot froze, with the
// ELF files the process mapped and their debug information, and the perf map a JIT compiler in it writes. Nothing
// is read from the live process. The perf map, a file the runtime goes on appending to, is read when the Unwinder
// is made, as far as it then went: make it right after the snapshot.
#pragma once

#include "stacks/ThreadStack.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Zor::Corpse {
class Snapshot;
class Thread;
} // namespace Zor::Corpse

namespace Zor::Stacks {

struct UnwindOptions {
    uint32_t maxFrames { 256 };
    // Source files, lines and inlined functions, from DWARF; the slow part of naming a frame.
    bool sourceLines { true };
};

class FrameDescriber;
class PerfMap;
class UnwindSession;

// One thread at a time: the snapshot's Memory is not shared across threads. Must die before its snapshot.
class Unwinder {
public:
    // Finds the snapshot's images and their files now; unwinds nothing yet.
    explicit Unwinder(Corpse::Snapshot&, UnwindOptions = {});
    ~Unwinder();
    Unwinder(const Unwinder&) = delete;
    Unwinder& operator=(const Unwinder&) = delete;

    ThreadStack unwind(const Corpse::Thread&);
    // Every thread of the snapshot, in its order.
    std::vector<ThreadStack> unwindAll();

private:
    Corpse::Snapshot& m_snapshot;
    UnwindOptions m_options;
    std::unique_ptr<PerfMap> m_perfMap;
    std::unique_ptr<UnwindSession> m_session;
    std::unique_ptr<FrameDescriber> m_describer;
};

} // namespace Zor::Stacks
