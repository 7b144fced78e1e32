// A zor-stacks-test-target that a test starts, waits for until every thread is blocked, and ends.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ZorStacksTest {

class StackTargetProcess {
public:
    explicit StackTargetProcess(const std::vector<std::string>& arguments = {}, const std::string& program = {});
    ~StackTargetProcess(); // closes its input, which ends it; kills it if it lingers; reaps it
    StackTargetProcess(const StackTargetProcess&) = delete;
    StackTargetProcess& operator=(const StackTargetProcess&) = delete;

    // Started, every thread named and asleep in the call it stays in.
    bool isReady() const { return m_ready; }
    pid_t pid() const { return m_pid; }
    // Thread name to thread id, as the target wrote them.
    const std::map<std::string, uint64_t>& threads() const { return m_threads; }
    // One command line, and the line it answers; empty when none came in time.
    std::string command(const std::string& line);

    static std::string defaultProgram();

private:
    std::string readLine(int timeoutMilliseconds);
    bool allThreadsAsleep() const;

    pid_t m_pid { -1 };
    int m_input { -1 };
    int m_output { -1 };
    std::string m_pending;
    bool m_ready { false };
    std::map<std::string, uint64_t> m_threads;
};

// The line numbers of the "call:NAME" markers of the target's sources.
std::map<std::string, uint32_t> callLines();

} // namespace ZorStacksTest
