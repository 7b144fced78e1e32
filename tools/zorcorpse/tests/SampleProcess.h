// A zorcorpse-sample-target that a test starts, reads the "key value" lines of, and ends.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ZorcorpseTest {

class SampleProcess {
public:
    explicit SampleProcess(const std::vector<std::string>& arguments = {});
    ~SampleProcess(); // ends it (closes its input, then kills it if it lingers) and reaps it
    SampleProcess(const SampleProcess&) = delete;
    SampleProcess& operator=(const SampleProcess&) = delete;

    // Up and parked, with every line read up to "ready".
    bool isReady() const { return m_ready; }
    pid_t pid() const { return m_pid; }
    // The first value of a line, as written ("0x55..."); empty when there was no such line.
    std::string value(const std::string& key) const;
    // The second value of a line.
    std::string secondValue(const std::string& key) const;
    uint64_t address(const std::string& key) const;

private:
    pid_t m_pid { -1 };
    int m_input { -1 };
    bool m_ready { false };
    std::map<std::string, std::vector<std::string>> m_lines;
};

} // namespace ZorcorpseTest
