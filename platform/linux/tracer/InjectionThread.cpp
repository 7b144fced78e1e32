#include "InjectionThread.h"

#include "InterruptedCall.h"
#include "RseqRegistration.h"

namespace Zor::Linux::InjectionThread {

namespace {

// The kernel aborts a restartable sequence that was preempted when the thread returns to it; a thread we send
// to our syscall instruction returns elsewhere first, and the abort would be lost.
bool insideRseqCriticalSection(pid_t tid, const user_regs_struct& registers, const TargetMemory& memory)
{
    std::optional<__ptrace_rseq_configuration> configuration = RseqRegistration::configurationOf(tid);
    if (!configuration)
        return false;
    uint64_t criticalSection = 0;
    if (!memory.readExactly(configuration->rseq_abi_pointer + 8, &criticalSection, sizeof criticalSection)
        || !criticalSection)
        return false;
    struct {
        uint32_t version;
        uint32_t flags;
        uint64_t startIp;
        uint64_t postCommitOffset;
        uint64_t abortIp;
    } section {};
    if (!memory.readExactly(criticalSection, &section, sizeof section))
        return true;
    return registers.rip - section.startIp < section.postCommitOffset;
}

} // namespace

FrozenTask* choose(std::vector<FrozenTask>& tasks, const TargetMemory& memory, bool& blockSignals)
{
    // Best a thread stopped in its own code: it has no call of its own to restart afterwards, so it needs no
    // further stop to run on. Then one in a call that keeps its signal mask as it is.
    FrozenTask* inCall = nullptr;
    FrozenTask* swapsMask = nullptr;
    for (FrozenTask& task : tasks) {
        // A thread held at an event is inside a call of its own that has not finished.
        if (!task.isThread || !task.stopped || task.stopEvent != PTRACE_EVENT_STOP)
            continue;
        bool inOwnCode = !InterruptedCall::insideCall(task.registers);
        bool masks = InterruptedCall::swapsSignalMask(long(task.registers.orig_rax));
        if (!inOwnCode && (masks ? swapsMask != nullptr || inCall != nullptr : inCall != nullptr))
            continue;
        if (insideRseqCriticalSection(task.tid, task.registers, memory))
            continue;
        if (inOwnCode) {
            blockSignals = true;
            return &task;
        }
        (masks ? swapsMask : inCall) = &task;
    }
    blockSignals = inCall != nullptr;
    return inCall ? inCall : swapsMask;
}

} // namespace Zor::Linux::InjectionThread
