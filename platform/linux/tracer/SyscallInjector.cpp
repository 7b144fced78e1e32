#include "SyscallInjector.h"

#include "InterruptedCall.h"
#include "TimeLimits.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <optional>
#include <sys/syscall.h>
#include <sched.h>

namespace Zor::Linux {

namespace {

CorpseError lostThread(pid_t tid)
{
    return { CorpseFailure::NoSuchProcess, ESRCH, "thread " + std::to_string(tid) + " exited during the snapshot" };
}

} // namespace

SyscallInjector::SyscallInjector(
    PtraceSession& session, uint64_t syscallInstruction, ReturnCode code, std::optional<Deadline> by)
    : m_session(session)
    , m_syscallInstruction(syscallInstruction)
    , m_code(code)
    , m_by(by)
{
}

bool SyscallInjector::placeFrames(ThreadHome& home, bool forClone, bool windBack)
{
    const InjectionSite& site = home.site();
    return m_code.usable() && home.ownMask()
        && home.frames().place(site.tid,
            { m_code, ReturnFrames::resumed(*site.registers, windBack), *home.ownMask(), site.extendedState, forClone });
}

SyscallInjector::Attempt SyscallInjector::attempt(ThreadHome& home, const SyscallRequest& request, bool framed,
    long& result, pid_t& newChild, int& signal, CorpseError& error, const std::function<void()>& atEntry)
{
    const InjectionSite& site = home.site();
    pid_t tid = site.tid;
    user_regs_struct call = *site.registers;
    call.rip = framed ? m_code.syscallReturn : m_syscallInstruction;
    call.rax = uint64_t(request.number);
    call.orig_rax = ~0ull; // not inside a call: the kernel restarts nothing on the way out to our instruction
    call.rdi = request.arguments[0];
    call.rsi = request.arguments[1];
    call.rdx = request.arguments[2];
    call.r10 = request.arguments[3];
    call.r8 = request.arguments[4];
    call.r9 = request.arguments[5];
    if (framed)
        home.frames().aim(call);
    if (::ptrace(PTRACE_SETREGS, tid, nullptr, &call) != 0 || ::ptrace(PTRACE_SYSCALL, tid, nullptr, nullptr) != 0) {
        error = errno == ESRCH ? lostThread(tid) : CorpseError { CorpseFailure::Internal, errno, "ptrace failed" };
        return Attempt::Failed;
    }
    Deadline deadline = Deadline::after(TimeLimits::call, m_by);
    bool interrupted = false;
    std::optional<MonotonicTime> entered;
    for (;;) {
        std::optional<TraceStop> stop = m_session.nextOf(tid, deadline);
        if (!stop && !interrupted) {
            // The call will not return by itself; an interrupt ends any interruptible wait in it.
            interrupted = true;
            ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
            deadline = Deadline::after(TimeLimits::settle);
            continue;
        }
        if (!stop) {
            error = { CorpseFailure::Internal, ETIMEDOUT, "an injected system call did not return" };
            return Attempt::Failed;
        }
        if (stop->exited()) {
            error = lostThread(tid);
            return Attempt::Failed;
        }
        if (stop->isSyscallStop()) {
            __ptrace_syscall_info info {};
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) <= 0) {
                error = { CorpseFailure::Internal, errno, "PTRACE_GET_SYSCALL_INFO failed" };
                return Attempt::Failed;
            }
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                entered = MonotonicTime::now();
                // A call that swapped the thread's mask has put its own back by now: that is the one to go home to.
                uint64_t mask = 0;
                if (framed && !site.blockSignals && ::ptrace(PTRACE_GETSIGMASK, tid, sizeof mask, &mask) == 0)
                    home.frames().setSignalMask(tid, mask);
                if (atEntry)
                    atEntry();
            }
            if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
                result = long(info.exit.rval);
                if (entered)
                    m_callNanoseconds = uint64_t(std::llround(std::max(0.0, MonotonicTime::now() - *entered) * 1e9));
                return Attempt::Finished;
            }
        } else if (stop->isCreationStop()) {
            newChild = stop->createdTask();
        } else if (stop->isSignalDeliveryStop()) {
            signal = stop->signal();
            return Attempt::SignalFirst;
        }
        // Entry to the call, the event of a clone, or a group stop that began meanwhile: on to the call's end.
        ::ptrace(PTRACE_SYSCALL, tid, nullptr, nullptr);
    }
}

bool SyscallInjector::putBack(ThreadHome& home, CorpseError& error)
{
    if (home.putBack())
        return true;
    error = lostThread(home.site().tid);
    return false;
}

bool SyscallInjector::settle(const InjectionSite& site, CorpseError& error)
{
    ThreadHome home(site);
    return settle(home, 0, error);
}

bool SyscallInjector::settle(ThreadHome& home, int deliver, CorpseError& error)
{
    const InjectionSite& site = home.site();
    if (!putBack(home, error))
        return false;
    // Stopping it again on its way out lets the kernel restart its own call on detach, from its own registers.
    ::ptrace(PTRACE_INTERRUPT, site.tid, nullptr, nullptr);
    ::ptrace(PTRACE_CONT, site.tid, nullptr, deliver);
    Deadline deadline = Deadline::after(TimeLimits::settle);
    for (;;) {
        std::optional<TraceStop> stop = m_session.nextOf(site.tid, deadline);
        if (!stop) {
            error = { CorpseFailure::Internal, ETIMEDOUT, "thread " + std::to_string(site.tid) + " did not stop again" };
            return false;
        }
        if (stop->exited()) {
            error = lostThread(site.tid);
            return false;
        }
        if (stop->isInterruptStop()) {
            ::ptrace(PTRACE_GETREGS, site.tid, nullptr, site.registers);
            return true;
        }
        ::ptrace(PTRACE_CONT, site.tid, nullptr, stop->isSignalDeliveryStop() ? stop->signal() : 0);
    }
}

bool SyscallInjector::run(const InjectionSite& site, const SyscallRequest& request, long& result, CorpseError& error,
    const std::function<void()>& atEntry)
{
    ThreadHome home(site);
    pid_t none = 0;
    bool stayedInCall = false;
    return call(home, request, false, result, none, stayedInCall, error, atEntry);
}

PendingClone SyscallInjector::clone(const InjectionSite& site, uint64_t flags, CorpseError& error)
{
    PendingClone pending(*this, site);
    pending.m_ran = call(pending.m_home, { SYS_clone, { flags, 0, 0, 0, 0, 0 } }, true, pending.m_result,
        pending.m_child, pending.m_inCall, error);
    return pending;
}

bool SyscallInjector::call(ThreadHome& home, const SyscallRequest& request, bool forClone, long& result,
    pid_t& newChild, bool& stayedInCall, CorpseError& error, const std::function<void()>& atEntry)
{
    const InjectionSite& site = home.site();
    home.save();
    bool windBack = site.windBack;
    bool finished = false;
    bool stillHeld = true;
    for (uint64_t attempts = 0; attempts < TimeLimits::attempts && stillHeld && !finished; ++attempts) {
        bool framed = placeFrames(home, forClone, windBack);
        if (::ptrace(PTRACE_SETOPTIONS, site.tid, nullptr, site.normalOptions | (framed || site.parked ? 0 : PTRACE_O_EXITKILL))
            != 0) {
            home.frames().giveBack(site.tid);
            error = lostThread(site.tid);
            stillHeld = false;
            break;
        }
        int signal = 0;
        switch (attempt(home, request, framed, result, newChild, signal, error, atEntry)) {
        case Attempt::Finished:
            // Held where the call ended, the thread can take another call from there. A call cut short by a
            // signal is tried again, after the signal: it stops the thread on the way out.
            finished = !InterruptedCall::cutShortBySignal(result);
            if (finished && forClone && newChild > 0) {
                stayedInCall = true;
                return true;
            }
            stillHeld = putBack(home, error);
            break;
        case Attempt::SignalFirst:
            if (site.refusesSignals) {
                if (putBack(home, error))
                    error = { CorpseFailure::Internal, EFAULT,
                        "thread " + std::to_string(site.tid) + " took signal " + std::to_string(signal)
                            + " on its way to an injected call" };
                stillHeld = false;
                break;
            }
            stillHeld = settle(home, signal, error);
            windBack = false; // the thread has other registers now, those the signal left it with
            break;
        case Attempt::Failed: {
            // The registers may still be ours: put them back if the thread is still there to take them.
            CorpseError alreadyReported;
            settle(home, 0, alreadyReported);
            stillHeld = false;
            break;
        }
        }
    }
    home.putBackMask();
    if (stillHeld && !finished)
        error = { CorpseFailure::Internal, EINTR, "signals kept interrupting an injected system call" };
    return stillHeld && finished;
}

} // namespace Zor::Linux
