// What the helper reaches the target through: the process the pidfd pins, checked to be one a snapshot may touch
// (no seccomp), its memory and pagemap files, and the code of its own that injected calls go through (the vDSO's
// syscall instruction, and the code the lent frames return through). Opened again at release, since the target
// may have run another program since, with another address space.
#pragma once

#include "CorpseRecords.h"
#include "ReturnFrames.h"
#include "TargetMemory.h"
#include "UniqueFd.h"

#include <string>

namespace Zor::Linux {

// What a failure to read a file of the process says, by errno.
CorpseError failureReading(const std::string& what, int error);

class TargetAccess {
public:
    TargetAccess(pid_t pid, int pidfd);

    // False, with error, when the pidfd names no process or another, or the process cannot be snapshotted.
    bool open(CorpseError&);
    // The same for a process only read and never injected into: seccomp does not matter, and no code is looked for.
    bool openToRead(CorpseError&);

    pid_t pid() const { return m_pid; }
    int pidfd() const { return m_pidfd; }
    pid_t liveThread() const { return m_liveThread; } // one that has not exited (a leader may have)
    const TargetMemory& memory() const { return m_memory; }
    int pagemap() const { return m_pagemap.get(); }
    uint64_t syscallInstruction() const { return m_syscallInstruction; }
    bool syscallInstructionHolds() const { return m_memory.holdsSyscallInstruction(m_syscallInstruction); }
    const ReturnCode& returnCode() const { return m_returnCode; }
    // Code unmapped since it was found is not used: injections then go without frames.
    void dropReturnCodeIfGone();

private:
    bool findSyscallInstruction(CorpseError&);
    void findReturnCode(const std::string& maps);
    bool returnCodeStillHolds() const;

    pid_t m_pid;
    int m_pidfd;
    pid_t m_liveThread { 0 };
    TargetMemory m_memory;
    UniqueFd m_pagemap;
    uint64_t m_syscallInstruction { 0 };
    bool m_shadowStack { false };
    int m_seccompMode { -1 };
    ReturnCode m_returnCode;
};

} // namespace Zor::Linux
