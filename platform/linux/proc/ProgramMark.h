// Whether a process runs a new program (execve) between two moments. A program that execs takes other threads and
// another address space in place of those a caller was working on, and whatever it was doing fails in ways that
// say nothing of the cause; this tells that cause.
#pragma once

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace Zor::Linux {

class ProgramMark {
public:
    // What pid runs now: where its stack begins, which the kernel lays out at random anew for each program.
    static ProgramMark of(pid_t pid);

    // The process runs another program than at the mark (or than the one it was taking on then, its stack not yet
    // laid out), or one of its threads is inside execve now. False when it cannot tell (the process has gone, or
    // its layout is not shown).
    bool changed() const;

private:
    ProgramMark(pid_t pid, std::optional<uint64_t> startStack)
        : m_pid(pid)
        , m_startStack(startStack)
    {
    }

    pid_t m_pid;
    std::optional<uint64_t> m_startStack;
};

} // namespace Zor::Linux
