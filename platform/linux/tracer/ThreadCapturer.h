// Captures a process's threads alone: every thread stopped at one instant as for a corpse, then each thread's
// registers, extended state and stack bytes read, then every thread let go. Nothing is cloned and nothing is
// injected, so a helper killed at any instant leaves only threads that the kernel lets go.
#pragma once

#include "CorpseReport.h"
#include "PtraceSession.h"
#include "UniqueFd.h"

namespace Zor::Linux {

class ThreadCapturer {
public:
    ThreadCapturer(pid_t pid, int pidfd);

    // On success the report holds the threads, the mappings of the instant and the stack segments, and stacks is
    // the memory file that holds their bytes; otherwise report.error says why.
    CorpseReport capture(UniqueFd& stacks);

private:
    PtraceSession m_session;
    pid_t m_pid;
    int m_pidfd;
};

} // namespace Zor::Linux
