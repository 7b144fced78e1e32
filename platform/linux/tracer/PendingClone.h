// The thread a clone() was injected into (SyscallInjector::clone), held inside the call once the clone has made a
// child, until it is finished.
#pragma once

#include "CorpseRecords.h"
#include "ThreadHome.h"

#include <sys/types.h>

namespace Zor::Linux {

class SyscallInjector;

// A clone() injected into a thread, as it came back. One that made a child holds the thread inside the call, where
// it would still reap the child without us (README.md: "clone announced"), until finish gives it its registers and
// mask back; only then may the thread settle or run on, and only once the child is held may the child get back the
// bytes of the frames it copied.
class PendingClone {
public:
    PendingClone(PendingClone&&) noexcept;
    PendingClone& operator=(PendingClone&&) = delete;
    ~PendingClone(); // finishes a clone left unfinished

    bool ran() const { return m_ran; }
    long result() const { return m_result; }
    // The child made, if any: made even when the call then failed, for the caller to kill.
    pid_t child() const { return m_child; }

    // The thread out of the call with its own registers and mask; true when nothing was left to finish.
    [[nodiscard]] bool finish(CorpseError&);
    // Once finished, the thread no longer reaps the child should the tracer die: the child, let go, then sleeps in
    // pause() (every signal blocked) instead of ending, for whoever heard of it to kill it while the target is
    // stopped. False when the child has no frame of its own (the clone was made without frames).
    [[nodiscard]] bool letChildSleep() const;
    // The frames' bytes put back in the child, which copied them; once finished and the child held.
    void giveBackInChild() const;

private:
    friend class SyscallInjector;
    PendingClone(SyscallInjector&, const InjectionSite&);

    SyscallInjector* m_injector;
    ThreadHome m_home;
    bool m_ran { false };
    long m_result { 0 };
    pid_t m_child { 0 };
    bool m_inCall { false };
};

} // namespace Zor::Linux
