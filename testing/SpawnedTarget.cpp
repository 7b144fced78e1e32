/*
 * Starts a child on two pipes and reads its lines in the constructor until "ready"; from then on
 * each command is one line out and one line back. The lines before "ready" are kept as words in
 * m_lines, which value() and address() search. Closing m_input is the request to end, so the
 * destructor does that first, gives the child time and kills it if that was not enough. When a
 * step of the start fails, isReady() stays false and the destructor cleans up what there is.
 */
#include "SpawnedTarget.h"

#include "ArgumentVector.h"
#include "ProcFiles.h"
#include "ProcessStat.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace Zor::Testing {

namespace {

constexpr int readyTimeoutMilliseconds = 10000;

std::vector<std::string> wordsOf(const std::string& line)
{
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;)
        words.push_back(word);
    return words;
}

} // namespace

SpawnedTarget::SpawnedTarget(const std::string& program, const std::vector<std::string>& arguments, Ready ready)
{
    int input[2];
    int output[2];
    // Close-on-exec keeps our ends out of the child: if it held the writing end of its own input,
    // it would not see that input end. The copies dup2 makes lack the flag and stay open.
    if (pipe2(input, O_CLOEXEC) != 0)
        return;
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return;
    }
    ArgumentVector argv(program, arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // The pid is unspecified after a failed spawn; -1 is what the loop below and the destructor
    // test for.
    if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    // With our copy of the writing end gone, the child's death shows as the end of the pipe
    // instead of costing the full timeout.
    close(output[1]);
    m_input = input[1];
    m_output = LineReader(output[0]);

    while (m_pid > 0 && !m_ready) {
        // Each line has the timeout to itself. A blank line, a timeout and the end of the pipe
        // look alike here, and each leaves the target not ready.
        std::string line = m_output.readLine(readyTimeoutMilliseconds);
        if (line.empty())
            break;
        std::vector<std::string> words = wordsOf(line);
        m_ready = !words.empty() && words[0] == "ready";
        if (!m_ready)
            m_lines.push_back(std::move(words));
    }
    if (m_ready && ready == Ready::EveryThreadSleeps)
        m_ready = waitUntilEveryThreadSleeps();
}

std::string SpawnedTarget::command(const std::string& line)
{
    std::string text = line + "\n";
    // A command that did not go out whole gets no wait for an answer.
    if (write(m_input, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return {};
    return m_output.readLine(readyTimeoutMilliseconds);
}

SpawnedTarget::~SpawnedTarget()
{
    if (m_input >= 0)
        close(m_input);
    // Closes the reading end as well, so that a child blocked on a full output pipe gets out of
    // its write.
    m_output = LineReader();
    if (m_pid <= 0)
        return;
    // The end of its input ends it once it reads it; a target that is stuck, or whose threads keep it up, gets
    // killed after a while.
    for (int tries = 0; tries < 200; ++tries) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            return;
        // 200 tries of 10 ms give it about two seconds.
        usleep(10000);
    }
    kill(m_pid, SIGKILL);
    while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) { }
}

std::string SpawnedTarget::value(const std::string& key, size_t index) const
{
    for (const std::vector<std::string>& words : m_lines) {
        // The first line with the key decides, even if it is too short. For "map 0x10 0x20", index
        // 1 gives "0x20" and index 2 an empty string.
        if (!words.empty() && words[0] == key)
            return index + 1 < words.size() ? words[index + 1] : std::string();
    }
    return {};
}

uint64_t SpawnedTarget::address(const std::string& key) const
{
    // Base 16 accepts the "0x" prefix, and an empty string yields 0: "0x1f" becomes 31.
    return std::strtoull(value(key).c_str(), nullptr, 16);
}

bool SpawnedTarget::waitUntilEveryThreadSleeps() const
{
    for (int tries = 0; tries < 1000; ++tries) {
        std::optional<std::vector<pid_t>> tids = Linux::ProcFiles::tasks(m_pid);
        bool asleep = tids.has_value();
        for (pid_t tid : tids.value_or(std::vector<pid_t> {})) {
            std::optional<Linux::ProcessStat> stat = Linux::ProcessStat::readTask(m_pid, tid);
            // One thread in another state, or one that cannot be read, spoils the round, and the
            // next round lists the threads again. 1000 rounds with 2 ms between them make at least
            // two seconds.
            asleep = asleep && stat && stat->state == 'S';
        }
        if (asleep)
            return true;
        usleep(2000);
    }
    return false;
}

} // namespace Zor::Testing
