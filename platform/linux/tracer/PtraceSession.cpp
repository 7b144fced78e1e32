/*
 * Turns the kernel's reports into a queue of stops: collectReady drains waitpid into m_pending,
 * from which next and nextOf take, while consumeIfReleased keeps back the reports of tasks in
 * m_released. SIGCHLD only wakes a poll through the signalfd. Several reports can merge into one
 * signal, so the stops are read from waitpid until it has no more, never counted from the signals.
 */
#include "PtraceSession.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/signalfd.h>

namespace Zor::Linux {

pid_t TraceStop::createdTask() const
{
    unsigned long child = 0;
    ::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &child);
    return pid_t(child);
}

PtraceSession::PtraceSession()
{
    // Every ptrace stop and every exit of a tracee sends the tracer SIGCHLD; blocked, it wakes a poll.
    ::signal(SIGCHLD, SIG_DFL);
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    if (::sigprocmask(SIG_BLOCK, &childSignal, nullptr) == 0)
        m_childSignals.reset(::signalfd(-1, &childSignal, SFD_CLOEXEC | SFD_NONBLOCK));
}

bool PtraceSession::collectReady()
{
    bool any = false;
    for (;;) {
        int status = 0;
        // __WALL includes clone children that end without SIGCHLD, which a plain wait would pass
        // over.
        pid_t tid = ::waitpid(-1, &status, __WALL | WNOHANG);
        if (tid < 0 && errno == EINTR)
            continue;
        if (tid <= 0)
            return any;
        any = true;
        TraceStop stop { tid, status };
        if (!consumeIfReleased(stop))
            m_pending.push_back(stop);
    }
}

bool PtraceSession::consumeIfReleased(const TraceStop& stop)
{
    if (!m_released.count(stop.tid))
        return false;
    if (stop.exited()) {
        m_released.erase(stop.tid);
    } else if (::ptrace(PTRACE_DETACH, stop.tid, nullptr, stop.isSignalDeliveryStop() ? stop.signal() : 0) == 0
        || errno == ESRCH) {
        m_released.erase(stop.tid);
    }
    return true;
}

bool PtraceSession::waitForChildSignal(const Deadline& deadline)
{
    pollfd wanted { m_childSignals.get(), POLLIN, 0 };
    int ready = ::poll(&wanted, 1, deadline.remainingMilliseconds());
    if (ready > 0) {
        signalfd_siginfo drained[16];
        // The descriptor is non-blocking, so the loop ends once it is empty. Left unread, it would
        // make each later poll return at once.
        while (::read(m_childSignals.get(), drained, sizeof drained) > 0) { }
    }
    return ready > 0 || (ready < 0 && errno == EINTR);
}

std::optional<TraceStop> PtraceSession::next(const Deadline& deadline)
{
    for (;;) {
        if (m_pending.empty())
            collectReady();
        if (!m_pending.empty()) {
            TraceStop stop = m_pending.front();
            m_pending.pop_front();
            return stop;
        }
        if (deadline.passed() || !waitForChildSignal(deadline)) {
            // One last look, so that a stop that raced the deadline is not lost.
            if (collectReady())
                continue;
            errno = ETIMEDOUT;
            return std::nullopt;
        }
    }
}

std::optional<TraceStop> PtraceSession::nextOf(pid_t tid, const Deadline& deadline)
{
    for (;;) {
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            if (it->tid == tid) {
                TraceStop stop = *it;
                m_pending.erase(it);
                return stop;
            }
        }
        // collectReady is also true when it only consumed reports of released tasks, so a longer
        // queue is what shows there is something new to search.
        size_t queued = m_pending.size();
        if (collectReady() && m_pending.size() > queued)
            continue;
        if (deadline.passed() || !waitForChildSignal(deadline)) {
            if (collectReady() && m_pending.size() > queued)
                continue;
            errno = ETIMEDOUT;
            return std::nullopt;
        }
    }
}

std::optional<TraceStop> PtraceSession::readyOf(pid_t tid)
{
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->tid == tid) {
            TraceStop stop = *it;
            m_pending.erase(it);
            return stop;
        }
    }
    int status = 0;
    pid_t found = 0;
    while ((found = ::waitpid(tid, &status, __WALL | WNOHANG)) < 0 && errno == EINTR) { }
    if (found != tid)
        return std::nullopt;
    return TraceStop { tid, status };
}

bool PtraceSession::stillTraces(pid_t tid) const
{
    if (std::any_of(m_pending.begin(), m_pending.end(), [tid](const TraceStop& stop) { return stop.tid == tid; }))
        return true;
    siginfo_t report {};
    int result = 0;
    // WNOWAIT leaves the report for a later waitpid. With WNOHANG the result is 0 even when
    // nothing is ready, so only an error such as ECHILD means the task is no longer ours.
    while ((result = ::waitid(P_PID, id_t(tid), &report, WEXITED | WSTOPPED | WNOHANG | WNOWAIT | __WALL)) < 0
        && errno == EINTR) { }
    return result == 0;
}

void PtraceSession::releaseOnStop(pid_t tid)
{
    m_released.insert(tid);
    // A queued stop has already been taken from the kernel, which will not report it again: the
    // task has to be detached from it here.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (consumeIfReleased(*it))
            it = m_pending.erase(it);
        else
            ++it;
    }
}

void PtraceSession::serviceReleased()
{
    signalfd_siginfo drained[16];
    // Drained before collecting: a report that comes in between leaves the descriptor readable and
    // wakes the next poll.
    while (::read(m_childSignals.get(), drained, sizeof drained) > 0) { }
    collectReady();
}

void PtraceSession::serviceReleasedFor(const Deadline& deadline)
{
    do {
        serviceReleased();
    } while (!deadline.passed() && waitForChildSignal(deadline));
    serviceReleased();
}

} // namespace Zor::Linux
