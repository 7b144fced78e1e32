// A thread's own state while calls are injected into it, kept as one value: its registers (the site's, which a
// signal delivered meanwhile replaces, as it would have without us), its ptrace options, its signal mask, and the
// bytes of its stack that lent frames cover. Saved once as an injection begins; put back once as it ends, the
// registers between attempts too, for a signal to be delivered with them.
#pragma once

#include "ReturnFrames.h"

#include <cstdint>
#include <optional>
#include <span>
#include <sys/user.h>

namespace Zor::Linux {

// Where a call is injected: a thread held in a ptrace stop, with its own registers.
struct InjectionSite {
    pid_t tid { 0 };
    long normalOptions { 0 };  // its ptrace options outside the call
    bool blockSignals { false }; // keep signals pending for the length of the call (a clone fails while one is)
    // The thread's own registers, which it goes back to; a signal delivered before the call leaves it others, and
    // they are written back here.
    user_regs_struct* registers { nullptr };
    // Its XSAVE area, for the frame it would go back through without us.
    std::span<const uint8_t> extendedState;
    // It was stopped in a call that fails with EINTR after any stop, and is let go wound back.
    bool windBack { false };
    // A corpse's thread, which blocks every signal: one that comes anyway is one the kernel forced on it (a fault on
    // its way back to user mode), and delivering it would end the process, dumping its memory where the target
    // dumps its own. The call fails instead, the signal never delivered, the thread held where it stopped.
    bool refusesSignals { false };
    // A corpse whose registers lead back into a sleep that needs no tracer (its parking loop, or its frame made to
    // sleep), from the call too: let go mid-call, it sleeps on there, so it needs no PTRACE_O_EXITKILL.
    bool parked { false };
};

class ThreadHome {
public:
    // Nothing saved yet but the site: putting back gives the thread the site's registers and options.
    explicit ThreadHome(const InjectionSite& site)
        : m_site(site)
    {
    }

    // Reads the thread's mask and, when the site asks and the mask is known, blocks every signal.
    void save();
    const InjectionSite& site() const { return m_site; }
    // The mask is what the frames take the thread back to; without it, no frames.
    std::optional<uint64_t> ownMask() const { return m_ownMask; }
    ReturnFrames& frames() { return m_frames; }
    const ReturnFrames& frames() const { return m_frames; }

    // Its registers and options, then its stack's bytes: from then on the frames are only bytes below its stack
    // pointer. False once the thread has gone.
    bool putBack();
    // The mask it had, if it was blocked.
    void putBackMask();

private:
    InjectionSite m_site;
    std::optional<uint64_t> m_ownMask;
    bool m_blocked { false };
    ReturnFrames m_frames;
};

} // namespace Zor::Linux
