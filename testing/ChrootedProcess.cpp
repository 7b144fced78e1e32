#include "ChrootedProcess.h"

#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Zor::Testing {

namespace {

bool bindReadOnly(const std::filesystem::path& from, const std::filesystem::path& to)
{
    std::error_code ignored;
    std::filesystem::create_directories(to, ignored);
    return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0
        && ::mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC, nullptr) == 0;
}

// In the child, after fork: only calls that are safe there, and _exit on any failure.
[[noreturn]] void enter(const std::filesystem::path& root, const ChrootedProcess::Setup& setup, int ready)
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        ::_exit(111);
    if (setup.systemFiles) {
        if (!bindReadOnly("/usr", root / "usr"))
            ::_exit(112);
        for (const char* link : { "lib", "lib64", "bin" }) {
            std::error_code ignored;
            std::filesystem::create_symlink(std::string("usr/") + link, root / link, ignored);
        }
    }
    if (setup.procfs) {
        std::error_code ignored;
        std::filesystem::create_directories(root / "proc", ignored);
        if (::mount("proc", (root / "proc").c_str(), "proc", 0, nullptr) != 0)
            ::_exit(113);
    }
    if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0)
        ::_exit(114);
    if (setup.program.empty()) {
        char byte = 1;
        if (::write(ready, &byte, 1) != 1)
            ::_exit(115);
        for (;;)
            ::pause();
    }
    // The byte goes once the program runs: the descriptor closes on exec.
    std::vector<char*> arguments;
    for (const std::string& word : setup.program)
        arguments.push_back(const_cast<char*>(word.c_str()));
    arguments.push_back(nullptr);
    ::execv(arguments[0], arguments.data());
    char failed = 0;
    (void)!::write(ready, &failed, 1);
    ::_exit(116);
}

} // namespace

ChrootedProcess::ChrootedProcess(const std::filesystem::path& root, const Setup& setup)
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        enter(root, setup, pipe[1]);
    }
    ::close(pipe[1]);
    char byte = 0;
    ssize_t got = child > 0 ? ::read(pipe[0], &byte, 1) : -1;
    ::close(pipe[0]);
    if (child <= 0)
        return;
    m_pid = child;
    // A child that waits says so; a program that ran closed the pipe without a word.
    bool inside = setup.program.empty() ? got == 1 && byte == 1 : got == 0;
    int status = 0;
    if (!inside) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        m_pid = -1;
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
