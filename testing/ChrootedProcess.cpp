/*
 * The constructor forks a child that moves itself into its new root and then sends one byte up a
 * pipe. The parent blocks on that byte, so the process id is kept only for a child already in
 * place, and the destructor has that child to kill and reap.
 */
#include "ChrootedProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Zor::Testing {

namespace {

// In the child, after fork: only calls that are safe there, and _exit on any failure.
[[noreturn]] void enter(const std::filesystem::path& root, int ready)
{
    const std::filesystem::path proc = root / "proc";
    // Making every mount private first keeps the proc mount from spreading back to the namespace
    // the child came from.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || (::mkdir(proc.c_str(), 0555) != 0 && errno != EEXIST) || ::mount("proc", proc.c_str(), "proc", 0, nullptr) != 0
        || ::chroot(root.c_str()) != 0 || ::chdir("/") != 0)
        ::_exit(111);
    char byte = 1;
    if (::write(ready, &byte, 1) != 1)
        ::_exit(112);
    for (;;)
        ::pause();
}

} // namespace

ChrootedProcess::ChrootedProcess(const std::filesystem::path& root)
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        enter(root, pipe[1]);
    }
    ::close(pipe[1]);
    char byte = 0;
    // A child that fails exits, which closes the last write end: read then returns 0 instead of
    // blocking.
    bool inside = child > 0 && ::read(pipe[0], &byte, 1) == 1;
    ::close(pipe[0]);
    if (inside) {
        m_pid = child;
    } else if (child > 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
    }
}

ChrootedProcess::~ChrootedProcess()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
}

} // namespace Zor::Testing
