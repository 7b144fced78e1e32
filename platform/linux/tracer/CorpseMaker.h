// Makes a corpse of a process: freezes it, clones it without sharing its memory, lets it run on, and keeps the
// clone stopped for as long as the caller reads it.
//
// The clone is made inside the target itself (an injected clone(), no CLONE_VM, exit signal 0), so it is the
// target's child. For another process that child is cloned once more and then killed and reaped by an injected
// wait4(), so that the corpse kept is an orphan that init reaps and the target is left without a child of ours.
// For the caller's own process the caller reaps the one clone itself.
#pragma once

#include "CorpseReport.h"
#include "PageCounter.h"
#include "PtraceSession.h"
#include "SyscallInjector.h"
#include "ThreadFreezer.h"
#include "UniqueFd.h"

namespace Zor::Linux {

class CorpseMaker {
public:
    CorpseMaker(pid_t pid, int pidfd, bool targetIsCaller);
    ~CorpseMaker(); // kills any corpse it still holds
    CorpseMaker(const CorpseMaker&) = delete;
    CorpseMaker& operator=(const CorpseMaker&) = delete;

    // On success the report describes the corpse and memory is its /proc/PID/mem; otherwise report.error says why
    // and nothing of ours is left in the target.
    CorpseReport make(UniqueFd& memory);

    PtraceSession& session() { return m_session; }

private:
    bool checkTarget(CorpseError&);
    bool findSyscallInstruction(CorpseError&);
    bool freezeAndClone(CorpseReport&, std::vector<PresentRun>&);
    bool prepareFirstCorpse(CorpseError&);
    bool cloneSecondCorpse(CorpseError&);
    bool describeCorpse(CorpseReport&, const std::vector<PresentRun>&, UniqueFd& memory);
    bool injectIntoCorpse(pid_t corpse, const SyscallRequest&, long& result, pid_t& newChild, CorpseError&);
    void killAndCollect(pid_t& corpse);
    void reapInTarget(pid_t child);
    FrozenTask* chooseInjectionThread(std::vector<FrozenTask>&, bool& blockSignals) const;

    PtraceSession m_session;
    pid_t m_pid;
    int m_pidfd;
    bool m_targetIsCaller;
    UniqueFd m_targetMemory;
    uint64_t m_syscallInstruction { 0 };
    pid_t m_injectedTid { 0 };
    pid_t m_firstCorpse { 0 };  // the target's own child
    pid_t m_corpse { 0 };       // the one kept
    user_regs_struct m_corpseRegisters {};
};

} // namespace Zor::Linux
