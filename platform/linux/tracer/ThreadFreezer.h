// Stops every thread of a process at one instant with PTRACE_SEIZE and PTRACE_INTERRUPT, and lets them all run
// on again as if nothing happened: the kernel restarts what each thread was doing, a process that job control
// had stopped stays stopped, and calls that fail with EINTR after any stop are wound back to run again.
#pragma once

#include "CorpseRecords.h"
#include "ProcessStat.h"
#include "ProcessStatus.h"
#include "PtraceSession.h"
#include "TargetMemory.h"

#include <functional>
#include <optional>
#include <sys/user.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Zor::Linux {

struct FrozenTask {
    pid_t tid { 0 };
    bool isThread { true }; // false: a vfork child, which runs in the process's address space until it execs
    bool stopped { false };
    bool stopping { false }; // interrupted, or traced since its birth: a stop is on its way
    int stopEvent { 0 }; // PTRACE_EVENT_* of the stop it is held in; PTRACE_EVENT_STOP for an interrupt or group stop
    user_regs_struct registers {};
    std::optional<ProcessStat> before; // read just before it was seized; nothing for a thread born during the freeze
};

class ThreadFreezer {
public:
    ThreadFreezer(PtraceSession&, pid_t pid, const TargetMemory&);
    ~ThreadFreezer(); // whatever is still frozen runs on
    ThreadFreezer(const ThreadFreezer&) = delete;
    ThreadFreezer& operator=(const ThreadFreezer&) = delete;

    // Every thread. Each is traced before the first is stopped, the thread list read again until it shows none
    // new, and what /proc says of each thread read then too; threads born later are traced from their birth.
    // Sleeping threads are stopped first, and waited for while the running ones have a processor each; running
    // ones after them. Once all are stopped, the process's thread count tells whether a rescan could find any.
    bool freezeAll(const Deadline&, CorpseError&);
    // Called for each thread still stopped just before it runs on, those that were running first.
    using LastLook = std::function<void(const FrozenTask&)>;
    void thaw(const LastLook& = {});

    std::vector<FrozenTask>& tasks() { return m_tasks; }
    FrozenTask* find(pid_t tid);
    // Once thawed, the threads as the corpse keeps them: names, CPU times and states as they were just before the
    // freeze.
    std::vector<CorpseThread> record() const;

    // Stopped in a call that fails with EINTR after any stop, which letting it go winds back when no caught signal
    // waits for it.
    bool interruptedForNothingMaybe(const FrozenTask&) const;

    // The tracer that held a thread when the kernel refused us one; 0 if none did by the time we looked.
    pid_t refusedForTracer() const { return m_refusedForTracer; }

    // From the first interrupt to the last detach: how long the process was stopped.
    uint64_t pauseNanoseconds() const;
    // From the first interrupt until every thread was seen stopped.
    uint64_t freezeNanoseconds() const;

private:
    enum class Adoption { Adopted, Gone, Refused };
    // The threads listed that we do not hold yet, with what /proc says of them, sleeping ones first.
    std::vector<std::pair<pid_t, ProcessStat>> readNewThreads(const std::vector<pid_t>& tids);
    // Traced but not yet stopped.
    Adoption seize(pid_t tid, ProcessStat&&, CorpseError&);
    // Whether the tracer a thread's status names is a thread of its real parent.
    static bool tracesAsParent(const ProcessStatus&);
    // Every thread listed and not yet held is seized, with what /proc says of it, until a listing shows none new;
    // the tids seized, sleeping threads first.
    bool seizeListed(std::vector<pid_t>& seized, CorpseError&);
    void interrupt(FrozenTask&);
    bool knowsEveryThread() const;
    FrozenTask& add(FrozenTask&&);
    void forget(pid_t tid);
    bool collectStops(size_t patience, CorpseError&);
    // Until every thread interrupted or born traced is stopped.
    bool settle(const Deadline&, CorpseError&);
    // The same within a bound of the sleeping threads' own, which passing is no failure.
    bool settleSleepers(const Deadline&, CorpseError&);
    bool handle(const TraceStop&, CorpseError&);
    void markStopped(FrozenTask&, int event);
    void addAutoAttached(pid_t tid, bool isThread);
    bool allStopped() const;
    void windBack(const FrozenTask&);
    void rewindIfInterruptedForNothing(FrozenTask&);
    void letGo(FrozenTask&);
    void letGoOnceStopped(std::vector<FrozenTask>& late);

    PtraceSession& m_session;
    pid_t m_pid;
    const TargetMemory& m_targetMemory;
    std::vector<FrozenTask> m_tasks;
    std::vector<FrozenTask> m_thawed; // as they were let go, for the record
    std::unordered_map<pid_t, size_t> m_index; // where each tid is in m_tasks
    size_t m_stoppedCount { 0 };
    size_t m_stoppingCount { 0 }; // stopping and not yet stopped
    std::unordered_set<pid_t> m_skipped; // threads already dead when listed
    std::unordered_map<pid_t, size_t> m_listedAt; // each thread's place in the process's list when first seen
    std::vector<TraceStop> m_unclaimed; // first stops of new processes whose parent's event has not come yet
    pid_t m_refusedForTracer { 0 };
    std::optional<MonotonicTime> m_firstInterrupt;
    std::optional<MonotonicTime> m_lastDetach;
    std::optional<MonotonicTime> m_allStopped;
};

} // namespace Zor::Linux
