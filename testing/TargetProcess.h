// A zor-corpse-test-target that a test starts, talks to over pipes, and ends.
#pragma once

#include "LineReader.h"
#include "UniqueFd.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Zor::Linux::Testing {

struct TargetStats {
    uint64_t heartbeats { 0 };
    uint64_t sleeps { 0 };
    uint64_t failures { 0 };
    int lastErrno { 0 };
    uint64_t longestGapNanoseconds { 0 };
    uint64_t signalsHandled { 0 };
    uint64_t strangersReaped { 0 }; // children its waiter reaped that it never made
    uint64_t interrupted { 0 };     // failures with EINTR
    uint64_t registersChanged { 0 }; // rounds where the --registers thread got back other registers
    uint64_t queuedSignalsSent { 0 }; // --signals: real-time signals queued, one delivery each
    uint64_t queuedSignalsHandled { 0 };
};

class TargetProcess {
public:
    explicit TargetProcess(const std::vector<std::string>& arguments = {});
    // Started through a launcher program (its path looked up in PATH, then its arguments), which runs the target
    // as its child or further down, as unshare --fork does.
    TargetProcess(const std::vector<std::string>& launcher, const std::vector<std::string>& arguments);
    ~TargetProcess(); // ends the target and reaps it
    TargetProcess(const TargetProcess&) = delete;
    TargetProcess& operator=(const TargetProcess&) = delete;

    bool started() const { return m_pid > 0 && m_word != 0; }
    // An argument only this target has, to find processes that carry its memory (its corpses).
    const std::string& tag() const { return m_tag; }
    pid_t pid() const { return m_pid; }
    int pidfd() const { return m_pidfd.get(); }

    uint64_t wordAddress() const { return m_word; }
    uint64_t noAccessAddress() const { return m_noAccess; }
    uint64_t holeAddress() const { return m_hole; }
    uint64_t initialWord() const { return m_initialWord; }

    // One command line, and the one line it answers; empty when no answer came in time.
    std::string command(const std::string& line);
    std::string readLine(int timeoutMilliseconds = 10000);
    TargetStats stats();
    // Waits for it to end; its wait status (0 under a launcher), or -1 when it did not end in time.
    int waitForExit(int timeoutMilliseconds);

private:
    void findUnderLauncher();

    pid_t m_launched { 0 }; // the child we started and reap: the target itself, or its launcher
    pid_t m_pid { 0 };
    std::string m_tag;
    UniqueFd m_pidfd;
    UniqueFd m_input;
    Zor::Testing::LineReader m_output;
    bool m_reaped { false };
    uint64_t m_word { 0 };
    uint64_t m_noAccess { 0 };
    uint64_t m_hole { 0 };
    uint64_t m_initialWord { 0 };
};

} // namespace Zor::Linux::Testing
