/*
 * Starts the sample target with pipes on its standard input and output, and collects the "key
 * value..." lines it prints until "ready" arrives. The write end of the input pipe stays open as
 * long as the object lives, because the target runs until its input ends. The destructor closes
 * that end and reaps the process.
 */
#include "SampleProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace ZorcorpseTest {

namespace {

constexpr int readyTimeoutMilliseconds = 10000;

} // namespace

SampleProcess::SampleProcess(const std::vector<std::string>& arguments)
{
    int input[2];
    int output[2];
    // Close-on-exec keeps the child from inheriting the write end of its own input, which would
    // stop it from ever seeing the end. The copies that dup2 makes do not carry the flag.
    if (pipe2(input, O_CLOEXEC) != 0)
        return;
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return;
    }
    std::vector<char*> argv { const_cast<char*>(ZORCORPSE_SAMPLE_TARGET_PATH) };
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // posix_spawn() returns an error number and may leave the PID unspecified, so -1 marks failure
    // for the loop below and the destructor.
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    // With this copy closed, a target that dies early gives end of file on the pipe instead of a
    // wait for the timeout.
    close(output[1]);
    m_input = input[1];

    std::string pending;
    while (m_pid > 0 && !m_ready) {
        pollfd ready { output[0], POLLIN, 0 };
        // The timeout covers each wait, not the whole start, so it begins anew after every piece
        // of output.
        if (poll(&ready, 1, readyTimeoutMilliseconds) <= 0)
            break;
        char buffer[512];
        ssize_t got = read(output[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        pending.append(buffer, static_cast<size_t>(got));
        // A read may end in the middle of a line. Only whole lines are taken out; "pid 12" waits
        // in pending until "34\n" completes it.
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            std::istringstream line(pending.substr(0, end));
            std::string key, word;
            line >> key;
            m_ready = m_ready || key == "ready";
            while (line >> word)
                m_lines[key].push_back(word);
        }
    }
    close(output[0]);
}

SampleProcess::~SampleProcess()
{
    if (m_input >= 0)
        close(m_input);
    if (m_pid <= 0)
        return;
    // The end of its input ends it; a target that is stuck gets killed after a while.
    for (int tries = 0; tries < 200; ++tries) {
        // 200 tries with 10 ms between them give the target about two seconds to exit by itself.
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            return;
        usleep(10000);
    }
    kill(m_pid, SIGKILL);
    // Waits even after the kill, so that no zombie is left, and tries again if a signal interrupts
    // the wait.
    while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) { }
}

std::string SampleProcess::value(const std::string& key) const
{
    auto found = m_lines.find(key);
    return found == m_lines.end() || found->second.empty() ? std::string() : found->second[0];
}

std::string SampleProcess::secondValue(const std::string& key) const
{
    auto found = m_lines.find(key);
    return found == m_lines.end() || found->second.size() < 2 ? std::string() : found->second[1];
}

uint64_t SampleProcess::address(const std::string& key) const
{
    // Base 16 accepts the "0x" prefix. A key that was never printed gives an empty string and so
    // address 0.
    return std::strtoull(value(key).c_str(), nullptr, 16);
}

} // namespace ZorcorpseTest
