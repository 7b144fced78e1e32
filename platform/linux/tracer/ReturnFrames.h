// Signal frames lent to a thread for one injected call, on its own stack below its red zone, so that the call
// returns to the thread's own registers whether or not the tracer is still there: the call is made at a
// `syscall; ret` of the target's, whose ret goes to the C library's signal restorer, and rt_sigreturn takes the
// thread's registers, signal mask and extended state back from the frame. A clone gets two more: its child's
// stack holds a frame that only ends the child, and the thread reaps that child on its way back.
// The tracer, while it lives, gives the thread its registers itself and the stack its bytes back.
#pragma once

#include "CorpseRecords.h"
#include "TargetMemory.h"

#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>
#include <sys/user.h>
#include <vector>

namespace Zor::Linux {

// Where the target's own code can serve: a `syscall; ret`, and a restorer (`mov $15, %rax; syscall`).
struct ReturnCode {
    uint64_t syscallReturn { 0 };
    uint64_t restorer { 0 };
    bool usable() const { return syscallReturn && restorer; }
};

struct ReturnFramesRequest {
    ReturnCode code;
    user_regs_struct resume {}; // the registers the thread goes back to (a call it was in wound back)
    uint64_t signalMask { 0 };
    std::span<const uint8_t> extendedState;
    bool forClone { false };
};

class ReturnFrames {
public:
    // Looks in the executable mappings of maps, the dynamic linker and the C library first; nothing usable when
    // either is missing.
    static ReturnCode findCode(const TargetMemory&, const std::string& maps);
    static bool codeStillHolds(const TargetMemory&, const ReturnCode&);
    // What the kernel would let a thread stopped with these registers run on with, no handler to run: a call cut
    // short is restarted (wound back over its syscall instruction), as is one that failed with EINTR for nothing
    // when windBack says so. rt_sigreturn ends the restart block that a call such as nanosleep() would resume
    // with, so such a call runs again from its start.
    static user_regs_struct resumed(const user_regs_struct& own, bool windBack);

    // Saves the bytes the frames replace and writes the frames, in the memory of tid; false (nothing written) when
    // the stack has no writable room for them.
    bool place(pid_t tid, const ReturnFramesRequest&);
    bool placed() const { return m_inTarget; }
    // A call's registers aimed at the frames: the stack pointer it starts with and, for a clone, the child's stack
    // and where the kernel writes the child's pid (CLONE_PARENT_SETTID), for the frame that reaps it.
    void aim(user_regs_struct& call) const;
    // The mask the thread goes back to (a call that swapped its mask has given it back once the thread runs again).
    bool setSignalMask(pid_t tid, uint64_t mask);
    // Puts the saved bytes back into the thread's memory, once: after that the stack is the thread's again (a
    // handler's frame may be there by the next stop).
    bool giveBack(pid_t tid);
    // The same bytes into a clone that copied the frames.
    bool giveBackInClone(pid_t clone) const;
    // The child's frame, in the clone that copied it, made to sleep rather than end: let go, the clone waits in
    // pause(), every signal blocked, for whoever kills it. Only once the thread no longer waits for the child's end.
    bool sleepInClone(pid_t clone) const;

private:
    bool write(pid_t pid, uint64_t address, const void* bytes, size_t length) const;

    uint64_t m_low { 0 };
    std::vector<uint8_t> m_saved;
    std::vector<uint8_t> m_childSleeps; // the child's frame, calling pause() instead of exit()
    uint64_t m_callStack { 0 };
    uint64_t m_childStack { 0 };
    uint64_t m_childPidSlot { 0 };
    uint64_t m_ownFrame { 0 };
    bool m_forClone { false };
    bool m_inTarget { false };
};

} // namespace Zor::Linux
