#include "StartedPython.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr std::string_view readyLine = "ready\n";

} // namespace

StartedPython::StartedPython(const std::string& lines)
{
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0)
        return;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::string script = "import ssl, sqlite3, decimal, ctypes, zlib, sys\n" + lines + "\nprint('ready', flush=True)\nsys.stdin.read()\n";
    char* arguments[] = { const_cast<char*>("python3"), const_cast<char*>("-c"), script.data(), nullptr };
    if (posix_spawnp(&m_pid, "python3", &actions, nullptr, arguments, environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    m_input = toChild[1];
    char buffer[4096];
    ssize_t got;
    while (m_pid > 0 && (got = read(fromChild[0], buffer, sizeof(buffer))) > 0) {
        m_output.append(buffer, static_cast<size_t>(got));
        if (m_output.size() >= readyLine.size() && m_output.compare(m_output.size() - readyLine.size(), readyLine.size(), readyLine) == 0) {
            m_output.resize(m_output.size() - readyLine.size());
            m_ready = true;
            break;
        }
    }
    close(fromChild[0]);
}

StartedPython::~StartedPython()
{
    close(m_input);
    if (m_pid > 0 && waitpid(m_pid, nullptr, 0) != m_pid)
        kill(m_pid, SIGKILL);
}

size_t StartedPython::mappedObjectCount() const
{
    std::ifstream maps("/proc/" + std::to_string(m_pid) + "/maps");
    std::set<std::string> objects;
    for (std::string line; std::getline(maps, line);) {
        size_t slash = line.find('/');
        if (slash != std::string::npos)
            objects.insert(line.substr(slash));
    }
    return objects.size();
}
