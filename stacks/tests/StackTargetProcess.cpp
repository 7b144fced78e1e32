#include "StackTargetProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace ZorStacksTest {

namespace {

constexpr int readyTimeoutMilliseconds = 10000;

// The state letter of /proc/PID/task/TID/stat, which follows the last ')'.
char stateOf(pid_t pid, const std::string& tid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + tid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

} // namespace

std::string StackTargetProcess::defaultProgram()
{
    return ZOR_STACKS_TEST_TARGET_PATH;
}

StackTargetProcess::StackTargetProcess(const std::vector<std::string>& arguments, const std::string& program)
{
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0)
        return;
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return;
    }
    std::string path = program.empty() ? defaultProgram() : program;
    std::vector<char*> argv { path.data() };
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    m_input = input[1];
    m_output = output[0];

    bool started = false;
    while (m_pid > 0 && !started) {
        std::string line = readLine(readyTimeoutMilliseconds);
        if (line.empty())
            return;
        std::istringstream words(line);
        std::string key, name;
        uint64_t tid = 0;
        words >> key;
        if (key == "ready")
            started = true;
        else if (key == "thread" && words >> name >> tid)
            m_threads[name] = tid;
    }
    // A thread that has said it is about to block is asleep in that call a moment later.
    for (int tries = 0; tries < 1000 && !m_ready; ++tries) {
        m_ready = allThreadsAsleep();
        if (!m_ready)
            usleep(2000);
    }
}

bool StackTargetProcess::allThreadsAsleep() const
{
    std::string directory = "/proc/" + std::to_string(m_pid) + "/task";
    DIR* tasks = opendir(directory.c_str());
    if (!tasks)
        return false;
    bool asleep = true;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        char state = stateOf(m_pid, entry->d_name);
        asleep = asleep && state == 'S';
    }
    closedir(tasks);
    return asleep;
}

std::string StackTargetProcess::readLine(int timeoutMilliseconds)
{
    for (;;) {
        size_t end = m_pending.find('\n');
        if (end != std::string::npos) {
            std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return line;
        }
        pollfd ready { m_output, POLLIN, 0 };
        if (poll(&ready, 1, timeoutMilliseconds) <= 0)
            return {};
        char buffer[512];
        ssize_t got = read(m_output, buffer, sizeof buffer);
        if (got <= 0)
            return {};
        m_pending.append(buffer, static_cast<size_t>(got));
    }
}

std::string StackTargetProcess::command(const std::string& line)
{
    std::string text = line + "\n";
    if (write(m_input, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return {};
    return readLine(readyTimeoutMilliseconds);
}

StackTargetProcess::~StackTargetProcess()
{
    if (m_input >= 0)
        close(m_input);
    if (m_output >= 0)
        close(m_output);
    if (m_pid <= 0)
        return;
    // The end of its input ends it, once its main thread reads it; a hostile thread may keep it up, so kill after a while.
    for (int tries = 0; tries < 100; ++tries) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            return;
        usleep(10000);
    }
    kill(m_pid, SIGKILL);
    while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) { }
}

std::map<std::string, uint32_t> callLines()
{
    std::map<std::string, uint32_t> lines;
    for (const char* source : { "StackTarget.c", "NoFramePointerChain.c", "NoUnwindTablesChain.c" }) {
        std::ifstream file(std::string(ZOR_STACKS_TEST_TARGET_SOURCES) + "/" + source);
        std::string line;
        for (uint32_t number = 1; std::getline(file, line); ++number) {
            size_t marker = line.find("call:");
            if (marker == std::string::npos)
                continue;
            size_t end = line.find(' ', marker);
            lines[line.substr(marker + 5, end - marker - 5)] = number;
        }
    }
    return lines;
}

} // namespace ZorStacksTest
