/*
 * Starts the target, directly or under a launcher, and takes its addresses from the first line it
 * writes, before "ready". m_launched is the child to reap and m_pid the target itself; they are
 * the same without a launcher, and where they differ waitForExit and the destructor take another
 * path. Waiting goes through the pidfd, since that can be polled with a time limit. The addresses
 * are stored once the whole greeting has come, so started() stays false after a start that failed
 * halfway.
 */
#include "TargetProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include "Pidfd.h"
#include <sys/wait.h>
#include <unistd.h>

namespace Zor::Linux::Testing {

namespace {

std::string fileText(const std::string& path)
{
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "r")) {
        char chunk[4096];
        for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
            text.append(chunk, got);
        std::fclose(file);
    }
    return text;
}

} // namespace

TargetProcess::TargetProcess(const std::vector<std::string>& arguments)
    : TargetProcess(std::vector<std::string> {}, arguments)
{
}

TargetProcess::TargetProcess(const std::vector<std::string>& launcher, const std::vector<std::string>& arguments)
{
    int toTarget[2], fromTarget[2];
    if (::pipe2(toTarget, O_CLOEXEC) != 0 || ::pipe2(fromTarget, O_CLOEXEC) != 0)
        return;
    m_input.reset(toTarget[1]);
    m_output = Zor::Testing::LineReader(fromTarget[0]);
    UniqueFd theirInput(toTarget[0]), theirOutput(fromTarget[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirInput.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, theirOutput.get(), STDOUT_FILENO);
    static int started = 0;
    // Pid and counter together tell apart the targets of this process and those of other test
    // processes running now: the second target of process 4100 gets --tag=zor-4100-2.
    m_tag = "--tag=zor-" + std::to_string(::getpid()) + "-" + std::to_string(++started);
    std::vector<std::string> all = launcher;
    // The launcher's words come first, so argv[0] is the launcher, or the target's path when there
    // is none.
    all.insert(all.end(), { ZOR_TEST_TARGET_PATH, m_tag });
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of all, which must stay unchanged until the spawn is
    // done.
    for (std::string& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int error = ::posix_spawnp(&m_launched, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        // 0 tells the destructor that there is nothing to end or reap.
        m_launched = 0;
        return;
    }
    m_pid = m_launched;
    // Writing a large memory takes a while on a busy machine.
    std::string first = readLine(60000);
    // Done after the first line was read: by then the target is running its own program, so its
    // command line carries the tag.
    if (!launcher.empty())
        findUnderLauncher();
    m_pidfd.reset(Pidfd::open(m_pid));
    unsigned long long word = 0, none = 0, hole = 0, value = 0;
    // All four numbers and then "ready" must come. They are read into locals, so a partial
    // greeting leaves the members at 0.
    if (std::sscanf(first.c_str(), "word=%llx none=%llx hole=%llx value=%llx", &word, &none, &hole, &value) == 4
        && readLine() == "ready") {
        m_word = word;
        m_noAccess = none;
        m_hole = hole;
        m_initialWord = value;
    }
}

// The first process down the line of first children that is the target itself (not an init that only starts it).
void TargetProcess::findUnderLauncher()
{
    pid_t pid = m_launched;
    for (int depth = 0; depth < 4; ++depth) {
        std::string self = std::to_string(pid);
        // The file lists pids with blanks between; atoi takes the first and gives 0 for an empty
        // file, which ends the search.
        pid_t child = pid_t(std::atoi(fileText("/proc/" + self + "/task/" + self + "/children").c_str()));
        if (child <= 0)
            break;
        std::string commandLine = fileText("/proc/" + std::to_string(child) + "/cmdline");
        pid = child;
        // With launcher 100, an init 101 that has --never-reaps and target 102, the first round
        // passes over 101 and the second takes 102. The search begins below the launcher, whose
        // own command line holds the tag too.
        if (commandLine.find(m_tag) != std::string::npos && commandLine.find("--never-reaps") == std::string::npos) {
            m_pid = pid;
            return;
        }
    }
    // No target found: started() is then false, while m_launched still lets the destructor end the
    // launcher.
    m_pid = 0;
}

TargetProcess::~TargetProcess()
{
    // Once reaped, the pid may belong to another process and must not be signalled.
    if (m_launched <= 0 || m_reaped)
        return;
    // The end of its input asks the target to end by itself, before force is used.
    m_input.reset();
    if (m_launched != m_pid) {
        // Ending the launcher ends its namespace, and everything left in it.
        pollfd ended { m_pidfd.get(), POLLIN, 0 };
        ::poll(&ended, 1, 2000);
        ::kill(m_launched, SIGKILL);
        ::waitpid(m_launched, nullptr, 0);
        return;
    }
    if (waitForExit(2000) == -1) {
        ::kill(m_pid, SIGKILL);
        // This second call is there to reap the killed target.
        waitForExit(10000);
    }
}

std::string TargetProcess::readLine(int timeoutMilliseconds)
{
    return m_output.readLine(timeoutMilliseconds);
}

std::string TargetProcess::command(const std::string& line)
{
    std::string withEnd = line + "\n";
    if (::write(m_input.get(), withEnd.data(), withEnd.size()) != ssize_t(withEnd.size()))
        return {};
    return readLine();
}

TargetStats TargetProcess::stats()
{
    TargetStats stats;
    unsigned long long heartbeats = 0, sleeps = 0, failures = 0, gap = 0, signals = 0, reaped = 0, interrupted = 0,
                       changed = 0, queuedSent = 0, queuedHandled = 0;
    int lastErrno = 0;
    // Unless all eleven numbers are read the result stays all zeros, as when no answer came, so a
    // partial answer is not mixed in.
    if (std::sscanf(command("stats").c_str(),
            "heartbeats=%llu sleeps=%llu failures=%llu errno=%d gap=%llu signals=%llu reaped=%llu interrupted=%llu "
            "changed=%llu queued-sent=%llu queued-handled=%llu",
            &heartbeats, &sleeps, &failures, &lastErrno, &gap, &signals, &reaped, &interrupted, &changed,
            &queuedSent, &queuedHandled)
        == 11) {
        // Filled by position: the order here must match that of the fields in TargetStats.
        stats = { heartbeats, sleeps, failures, lastErrno, gap, signals, reaped, interrupted, changed, queuedSent,
            queuedHandled };
    }
    return stats;
}

int TargetProcess::waitForExit(int timeoutMilliseconds)
{
    // A pidfd becomes readable when its process ends, even for a process that is not our child,
    // where waitpid would fail.
    pollfd ended { m_pidfd.get(), POLLIN, 0 };
    if (::poll(&ended, 1, timeoutMilliseconds) <= 0)
        return -1;
    if (m_launched != m_pid)
        return 0; // not our child to reap
    int status = 0;
    if (::waitpid(m_pid, &status, 0) != m_pid)
        return -1;
    // The status can be collected once: a later call finds no child to wait for and returns -1.
    m_reaped = true;
    // This is the raw wait status, so an exit with code 3 is 768 here and needs WEXITSTATUS.
    return status;
}

} // namespace Zor::Linux::Testing
