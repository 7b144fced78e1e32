// A target program that a test starts with pipes on its standard input and output. It says what a test needs to
// know in "key value..." lines, then "ready"; it answers each command line with one line; it runs until its input
// ends.
#pragma once

#include "LineReader.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Zor::Testing {

class SpawnedTarget {
public:
    // What ready means: the target said so, or besides every thread of it sleeps (S state), as one that has said
    // it is about to block is asleep in that call a moment later.
    enum class Ready { Said, EveryThreadSleeps };

    SpawnedTarget(const std::string& program, const std::vector<std::string>& arguments, Ready = Ready::Said);
    ~SpawnedTarget(); // closes its input, which ends it; kills it if it lingers; reaps it
    SpawnedTarget(const SpawnedTarget&) = delete;
    SpawnedTarget& operator=(const SpawnedTarget&) = delete;

    // Started, with every line read up to "ready", and ready as asked.
    bool isReady() const { return m_ready; }
    pid_t pid() const { return m_pid; }
    // The lines said before "ready", each as its blank-separated words, the key first.
    const std::vector<std::vector<std::string>>& lines() const { return m_lines; }
    // A value of the first line with that key, as written ("0x55..."); empty when there is none.
    std::string value(const std::string& key, size_t index = 0) const;
    // The same read as a hexadecimal number; 0 when there is none.
    uint64_t address(const std::string& key) const;
    // One command line, and the line it answers; empty when none came in time.
    std::string command(const std::string& line);

private:
    bool waitUntilEveryThreadSleeps() const;

    pid_t m_pid { -1 };
    int m_input { -1 };
    LineReader m_output;
    bool m_ready { false };
    std::vector<std::vector<std::string>> m_lines;
};

} // namespace Zor::Testing
