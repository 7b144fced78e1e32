// Children for the tests: one that waits to be killed, and a function run in a child for its exit status.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Zor::Mach::Testing {

// A child that sleeps until it is killed; killed and reaped when the owner goes.
class SleepingChild {
public:
    SleepingChild()
        : m_pid(::fork())
    {
        if (m_pid == 0) {
            for (;;)
                ::pause();
        }
    }
    ~SleepingChild() { killAndReap(); }
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;

    pid_t pid() const { return m_pid; }
    bool isValid() const { return m_pid > 0; }

    // Kills the child; with reap false it stays a zombie until killAndReap() or destruction.
    void kill(bool reap)
    {
        if (m_pid <= 0 || m_killed)
            return;
        ::kill(m_pid, SIGKILL);
        m_killed = true;
        if (reap)
            this->reap();
        else {
            siginfo_t info {};
            ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT); // exited, not reaped
        }
    }
    void killAndReap()
    {
        kill(false);
        reap();
    }

private:
    void reap()
    {
        if (m_pid > 0 && !m_reaped) {
            int status;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
            m_reaped = true;
        }
    }

    pid_t m_pid;
    bool m_killed { false };
    bool m_reaped { false };
};

// Runs body in a forked child and returns its exit status, or -1 when it did not exit normally.
// Bodies report through the status (0 for success, a distinct number per failed step), never through
// assertions, which would run in the wrong process.
inline int exitStatusOfChild(const std::function<int()>& body)
{
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The pid of a child that has exited and been reaped.
inline pid_t reapedChildPid()
{
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return pid;
}

} // namespace Zor::Mach::Testing
